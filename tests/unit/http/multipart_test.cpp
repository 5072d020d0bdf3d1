/*
 * Checks how ParseMultipartForm turns a request body into values and files, and where it keeps the
 * content. Body frames the parts and FormRequest wraps them in a request; the tests then look
 * fields up by name in the parsed form. Tests about temporary files point the limits at a private
 * directory and count its entries, so a leftover file shows. Pattern makes large content that can
 * be built again from its size and seed.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/temp_dir.hpp"

namespace crm::http {
namespace {

namespace fs = std::filesystem;

// Body and FormRequest both default to this boundary, so a test that changes one of them must
// change the other unless it wants a mismatch.
constexpr char kBoundary[] = "XyZ-boundary-42";

// A part with a fileName is sent as a file, even if the name is empty; without one it is a plain
// value.
struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> fileName;
};

// Nothing is escaped, so names must not contain quotes. The CRLF after each content belongs to the
// framing: {"v", "x"} gives the boundary line, its header, an empty line, then "x\r\n". An empty
// list gives the closing line alone.
std::string Body(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.fileName) b += "; filename=\"" + *p.fileName + "\"";
    b += "\r\n";
    if (p.fileName) b += "Content-Type: application/octet-stream\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

// Sets the Content-Type and an in-memory body. For a body on disk, pass an empty string and set
// bodyFile afterwards.
Request FormRequest(std::string body, std::string contentType = std::string("multipart/form-data; boundary=") +
                                                                kBoundary) {
  Request req;
  req.method = "POST";
  req.path = "/upload";
  req.headers.Add("Content-Type", contentType);
  req.body = std::move(body);
  return req;
}

// A private temporary directory, removed with the test.
size_t Entries(const std::string& dir) {
  // Counts the directory's direct entries and does not look into subdirectories.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// The same size and seed give the same bytes each time, so a test can rebuild the content for
// comparison.
std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Many CR, LF and dashes, so boundary look-alikes occur in the content.
  const char alphabet[] = "\r\n-XyZab";
  // The alphabet has 8 characters before its terminator, so % 8 does not pick the zero byte.
  for (auto& c : s) c = alphabet[rng() % 8];
  return s;
}

TEST(Multipart, ValuesAndFilesWithBaseNames) {
  auto req = FormRequest(Body({
      {"note", "hello world", std::nullopt},
      {"file", "a,b\r\n1,2\r\n", "../../data/customers.json"},
      {"file", "second", "second.csv"},
      {"empty", "", std::nullopt},
  }));
  auto form = ParseMultipartForm(req);
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->FirstValue("note").value_or("<none>"), "hello world");
  EXPECT_EQ(form->FirstValue("empty").value_or("<none>"), "");
  // Two parts are called "file"; the lookup must give the earlier one.
  const MultipartFile* file = form->FirstFile("file");
  ASSERT_NE(file, nullptr);
  // Just the last path element is kept, so a name sent with "../" does not carry its directories
  // along.
  EXPECT_EQ(file->fileName, "customers.json");
  // Two lines of 3 characters and a CRLF each: 2 * 5 = 10. The CRLF that ends the content is kept
  // and the one before the boundary is not counted.
  EXPECT_EQ(file->size, 10u);
  EXPECT_TRUE(file->InMemory());
  EXPECT_EQ(*file->ReadAll(), "a,b\r\n1,2\r\n");
  EXPECT_EQ(file->headers.Get("content-type").value_or(""), "application/octet-stream");
  EXPECT_EQ(form->Files().size(), 2u);
}

// Forward slashes cut the name and backslashes do not, so "a/b/c.csv" becomes "c.csv" while a
// Windows path stays whole.
TEST(Multipart, FileNameForms) {
  struct Case {
    std::string disposition;
    std::string wantName;  // "" means: not a file
  } cases[] = {
      {R"(form-data; name="file"; filename="data.xlsx")", "data.xlsx"},
      {R"(form-data; name="file"; filename="a/b/c.csv")", "c.csv"},
      {R"(form-data; name="file"; filename="dir/")", "dir"},
      {R"(form-data; name="file"; filename="C:\Users\x\y.csv")", "C:\\Users\\x\\y.csv"},
      {R"(form-data; name="file"; filename="q\"uote.csv")", "q\"uote.csv"},
      {R"(form-data; name=file; filename=plain.txt)", "plain.txt"},
      {R"(FORM-DATA; NAME="file"; FILENAME="upper.csv")", "upper.csv"},
      {R"(form-data; name="file"; filename*=UTF-8''%E5%AE%A2%E6%88%B7.csv)", "\xE5\xAE\xA2\xE6\x88\xB7.csv"},
      {R"(form-data; name="file"; filename="")", ""},
      {R"(form-data; name="file")", ""},
      {R"(attachment; name="file"; filename="x.csv")", ""},
      {R"(form-data; name="file"; filename="x.csv"; filename="y.csv")", ""},
  };
  for (const auto& c : cases) {
    // Written by hand because Body would fix the form of the disposition header, which is what
    // varies here.
    std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: " + c.disposition +
                       "\r\n\r\ncontent\r\n--" + kBoundary + "--\r\n";
    auto form = ParseMultipartForm(FormRequest(body));
    // An odd disposition does not fail the form; the part is just not offered as a file.
    ASSERT_TRUE(form.ok()) << c.disposition << ": " << form.error().message;
    const MultipartFile* f = form->FirstFile("file");
    if (c.wantName.empty()) {
      EXPECT_EQ(f, nullptr) << c.disposition;
    } else {
      ASSERT_NE(f, nullptr) << c.disposition;
      EXPECT_EQ(f->fileName, c.wantName) << c.disposition;
    }
  }
}

// Values and files are looked up apart: a value called "file" does not answer for a file of that
// name, and a file is found under its own field.
TEST(Multipart, FileUnderAnotherFieldIsNotTheFile) {
  auto form = ParseMultipartForm(FormRequest(Body({{"upload", "x", "a.csv"}, {"file", "plain value", std::nullopt}})));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->FirstFile("file"), nullptr);
  ASSERT_NE(form->FirstFile("upload"), nullptr);
  EXPECT_EQ(form->FirstValue("file").value_or(""), "plain value");
}

TEST(Multipart, MalformedInputIsAnError) {
  // The "unterminated body" row cuts 15 + 8 = 23 bytes from this: the closing line takes 2 + 15 +
  // 2 + 2 = 21 and the CRLF before it 2, so the rest ends with the content "x".
  const std::string ok = Body({{"file", "x", "a.csv"}});
  const std::string ct = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"JSON body", "application/json", R"({"file":"x"})"},
      {"url-encoded body", "application/x-www-form-urlencoded", "file=x"},
      {"no Content-Type", "", ok},
      {"no boundary parameter", "multipart/form-data", ok},
      {"empty boundary", "multipart/form-data; boundary=\"\"", ok},
      {"other multipart type", std::string("multipart/mixed; boundary=") + kBoundary, ok},
      {"boundary not in body", "multipart/form-data; boundary=other", ok},
      {"empty body", ct, ""},
      {"unterminated body", ct, ok.substr(0, ok.size() - (std::string(kBoundary).size() + 8))},
      {"cut inside part headers", ct, std::string("--") + kBoundary + "\r\nContent-Disposition: form-da"},
      {"header line without colon", ct,
       std::string("--") + kBoundary + "\r\nno colon here\r\n\r\nx\r\n--" + kBoundary + "--\r\n"},
      {"text after a boundary", ct,
       std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--" + kBoundary +
           " junk\r\n\r\ny\r\n--" + kBoundary + "--\r\n"},
  };
  for (const auto& c : cases) {
    Request req = FormRequest(c.body, c.contentType);
    // FormRequest has added the header with an empty value; removing it tests a header that is
    // absent.
    if (c.contentType.empty()) req.headers.Remove("Content-Type");
    EXPECT_FALSE(ParseMultipartForm(req).ok()) << c.what;
  }
}

// The query is read along with the body, so a broken escape in it fails a form whose body is well
// formed.
TEST(Multipart, MalformedQueryIsAnError) {
  Request req = FormRequest(Body({{"file", "x", "a.csv"}}));
  req.rawQuery = "a=%zz";
  EXPECT_FALSE(ParseMultipartForm(req).ok());
  req.rawQuery = "a=1&b=two+words";
  EXPECT_TRUE(ParseMultipartForm(req).ok());
}

TEST(Multipart, TolerantFraming) {
  // Preamble and epilogue, bare-LF lines, spaces after the boundary, a quoted
  // boundary, an empty part with the boundary right after its headers.
  std::string b = "preamble line\r\n--B \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                  "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n--B--\r\nepilogue";
  auto form = ParseMultipartForm(FormRequest(b, "multipart/form-data; boundary=\"B\""));
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->FirstValue("a").value_or("?"), "1");
  // The closing boundary follows the empty line after the headers directly, with no line break of
  // its own, and the value is empty.
  EXPECT_EQ(form->FirstValue("e").value_or("?"), "");

  std::string lf = "--B\nContent-Disposition: form-data; name=\"file\"; filename=\"x.csv\"\n\na\nb\n--B--\n";
  form = ParseMultipartForm(FormRequest(lf, "multipart/form-data; boundary=B"));
  ASSERT_TRUE(form.ok()) << form.error().message;
  // The line feed between "a" and "b" is content; the one before the boundary is framing and is
  // dropped.
  EXPECT_EQ(form->FirstFile("file")->data, "a\nb");

  // A closing boundary with nothing before it, not even a line end after it, is an empty form and
  // no error.
  auto closingOnly = ParseMultipartForm(FormRequest("--B--", "multipart/form-data; boundary=B"));
  ASSERT_TRUE(closingOnly.ok());
  EXPECT_TRUE(closingOnly->Files().empty());
}

TEST(Multipart, ContentIsKeptByteForByte) {
  // Boundary look-alikes inside the content end nothing.
  using namespace std::string_literals;
  const std::string b = kBoundary;
  // Each look-alike starts as a real delimiter does and then goes wrong: a further letter, a
  // single dash, or a boundary cut to 5 characters. The s suffix matters on the last literal,
  // since without it the string would stop at the zero byte.
  const std::string tricky = "\r\n--"s + b + "X\r\n--" + b + "-x\r\n--" + b.substr(0, 5) + "\r\r\n\0bin\r\n"s;
  auto form = ParseMultipartForm(FormRequest(Body({{"file", tricky, "t.bin"}, {"v", tricky, std::nullopt}})));
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->FirstFile("file")->data, tricky);
  EXPECT_EQ(form->FirstValue("v").value_or(""), tricky);
}

TEST(Multipart, PartLimit) {
  std::vector<Part> parts(1000, Part{"v", "x", std::nullopt});
  EXPECT_TRUE(ParseMultipartForm(FormRequest(Body(parts))).ok());
  // The 1001st part is one too many; the 1000 before it were accepted.
  parts.push_back({"v", "x", std::nullopt});
  EXPECT_FALSE(ParseMultipartForm(FormRequest(Body(parts))).ok());
  // Parts without a name count too.
  std::string unnamed;
  for (int i = 0; i < 1001; ++i) unnamed += std::string("--") + kBoundary + "\r\n\r\nx\r\n";
  unnamed += std::string("--") + kBoundary + "--\r\n";
  EXPECT_FALSE(ParseMultipartForm(FormRequest(unnamed)).ok());
}

TEST(Multipart, MemoryLimitCountsValuesAndHeaders) {
  const std::string mib(1 << 20, 'v');
  // 19 values of 1 MiB pass and the 21 reached below are refused; this test does not fix the exact
  // edge between them.
  std::vector<Part> parts(19, Part{"v", mib, std::nullopt});
  EXPECT_TRUE(ParseMultipartForm(FormRequest(Body(parts))).ok());
  parts.push_back({"v", mib, std::nullopt});
  parts.push_back({"v", mib, std::nullopt});
  EXPECT_FALSE(ParseMultipartForm(FormRequest(Body(parts))).ok());

  // In-memory files count against the same total: 10 MiB of files kept in
  // memory plus 10.5 MiB of values is too much.
  std::vector<Part> mixed{{"file", std::string(10 << 20, 'f'), "f.bin"}};
  // 21 values of 512 KiB make 10.5 MiB, for a total of 20.5 MiB with the file.
  for (int i = 0; i < 21; ++i) mixed.push_back({"v", std::string(512 << 10, 'v'), std::nullopt});
  EXPECT_FALSE(ParseMultipartForm(FormRequest(Body(mixed))).ok());
}

TEST(Multipart, LargeFilesGoToTemporaryFilesRemovedWithTheForm) {
  testing::TempDir tmp("crm-mp-test");
  MultipartLimits limits;
  limits.tempDir = tmp.Path();
  const std::string six = Pattern(6 << 20, 1), alsoSix = Pattern(6 << 20, 2),
                    big = Pattern((10 << 20) + 1, 3);
  // Declared outside the block so that the path can still be checked after the form is gone.
  std::string path;
  {
    auto form = ParseMultipartForm(
        FormRequest(Body({{"a", six, "a.bin"}, {"b", alsoSix, "b.bin"}, {"file", big, "big.csv"}})), limits);
    ASSERT_TRUE(form.ok()) << form.error().message;
    // The budget is shared: the first 6 MiB file fits, the second does not.
    EXPECT_TRUE(form->FirstFile("a")->InMemory());
    // 6 MiB are already in use, and 6 + 6 = 12 MiB would pass the budget of 10, so this file goes
    // to disk whole.
    EXPECT_FALSE(form->FirstFile("b")->InMemory());
    const MultipartFile* f = form->FirstFile("file");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->InMemory());
    EXPECT_EQ(f->size, big.size());
    EXPECT_EQ(*f->ReadAll(), big);
    EXPECT_EQ(*form->FirstFile("b")->ReadAll(), alsoSix);
    path = f->path;
    EXPECT_TRUE(fs::exists(path));
    // One temporary file each for "b" and "file"; "a" has none.
    EXPECT_EQ(Entries(tmp.Path()), 2u);

    // The end of the block destroys both the new form and the moved-from one. The files must go
    // with the new owner, and the old one must not remove them at the move.
    MultipartForm moved = std::move(*form);  // ownership moves, files stay
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Entries(tmp.Path()), 0u);

  // A file exactly as large as the budget stays in memory.
  auto exact = ParseMultipartForm(FormRequest(Body({{"file", std::string(10 << 20, 'x'), "x"}})), limits);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->FirstFile("file")->InMemory());
}

TEST(Multipart, ErrorsLeaveNoTemporaryFiles) {
  testing::TempDir tmp("crm-mp-test");
  MultipartLimits limits;
  limits.tempDir = tmp.Path();
  std::string body = Body({{"file", std::string(11 << 20, 'x'), "big.bin"}, {"v", "y", std::nullopt}});
  // The closing line takes 21 of the 30 bytes. The other 9 are the last value with its line breaks
  // (7) and the end of name="v" (2), so parsing fails in the second part's header, after the 11
  // MiB file has been read in full.
  body.resize(body.size() - 30);  // cut before the closing boundary
  EXPECT_FALSE(ParseMultipartForm(FormRequest(body), limits).ok());
  EXPECT_EQ(Entries(tmp.Path()), 0u);
}

TEST(Multipart, SpooledBodyParsesLikeAnInMemoryOne) {
  testing::TempDir tmp("crm-mp-test");
  // Sizes around the reader's chunk size put boundaries across chunk edges.
  std::vector<Part> parts;
  // 262144 is 256 KiB; the sizes just below and above it shift the following boundary by a few
  // bytes, and 524285 does the same near twice that size. The one of 11 MiB is too large for the
  // memory budget.
  const size_t sizes[] = {0, 1, 2, 262140, 262143, 262144, 262145, 300000, 17, (11 << 20) + 5, 524285, 3};
  unsigned seed = 10;
  for (size_t n : sizes) {
    // The seed also numbers the part, so a part's name tells how to rebuild its content.
    parts.push_back({"f" + std::to_string(seed), Pattern(n, seed), "n" + std::to_string(seed)});
    ++seed;
  }
  const std::string body = Body(parts);
  const fs::path spooled = fs::path(tmp.Path()) / "body";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is parsed.
  std::ofstream(spooled, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));

  MultipartLimits limits;
  limits.tempDir = tmp.Path();
  Request req = FormRequest("");
  // The in-memory body is empty, so whatever is parsed must come from this file.
  req.bodyFile = spooled.string();
  auto fromFile = ParseMultipartForm(req, limits);
  auto fromMemory = ParseMultipartForm(FormRequest(body), limits);
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().message;
  ASSERT_TRUE(fromMemory.ok()) << fromMemory.error().message;
  for (const auto& p : parts) {
    const MultipartFile* a = fromFile->FirstFile(p.name);
    const MultipartFile* b = fromMemory->FirstFile(p.name);
    ASSERT_TRUE(a && b) << p.name;
    EXPECT_EQ(a->size, p.content.size()) << p.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(*a->ReadAll() == p.content) << p.name;
    EXPECT_TRUE(*b->ReadAll() == p.content) << p.name;
  }
  // A file beyond the budget is read where it lies in the spooled body, not
  // copied; the body itself belongs to the server and outlives the form.
  const MultipartFile* big = fromFile->FirstFile("f19");
  // Seeds start at 10, so the tenth size, 11 MiB and 5 bytes, has seed 19 and the name "f19".
  ASSERT_TRUE(big != nullptr);
  EXPECT_EQ(big->path, spooled.string());
  // The offset counts from the start of the whole body, so the same position in the in-memory copy
  // must hold the content.
  EXPECT_EQ(body.compare(big->offset, big->size, Pattern((11 << 20) + 5, 19)), 0);
  *fromMemory = MultipartForm();  // its own temporary file goes
  // The entry left is the spooled body, which lies in the same directory: the form parsed from it
  // made no temporary file.
  EXPECT_EQ(Entries(tmp.Path()), 1u);
  *fromFile = MultipartForm();
  // Dropping the form must not remove a file whose path it merely refers to.
  EXPECT_TRUE(fs::exists(spooled));
}

}  // namespace
}  // namespace crm::http
