/*
 * Serves a small front-end tree from disk through a local HTTP server and compares the status,
 * headers and body of the replies with exact expected values. The fixture writes the tree,
 * registers the handlers on a router and starts the server; tests then send requests to it, often
 * from a table of cases. Some tests fill in a Request by hand and call a Handler directly, which
 * bypasses the router and leaves the Response open to inspection before anything is sent. Tests
 * add or remove files after the server has started, so they rely on the handlers looking at the
 * disk when a request arrives.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http_date.hpp"
#include "http/router.hpp"
#include "local_server.hpp"
#include "support/temp_dir.hpp"

namespace crm::http {
namespace {

namespace fs = std::filesystem;
using crm::test::HttpResponse;
using testing::LocalServer;

// The range tests count on these offsets: "hello" is 0-4, a space is 5, "world" is 6-10, another
// space is 11 and the digits are 12-21.
constexpr char kData[] = "hello world 0123456789";  // 22 bytes

// Creates missing parent folders first, because opening a stream does not. The temporary stream is
// closed at the end of its statement, so the content has reached the file before the next line
// runs. Binary mode and the explicit size let content hold arbitrary bytes.
void Write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A front-end tree on disk, served like the service does: "/static/" from
// the tree, every other path the tree's index.html.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged thread in UnreadableFileIsForbidden has to pass through this folder, so
    // other users need the execute bit. Without it, even the readable file there would be refused.
    fs::permissions(base_.Path(), fs::perms(0755));
    root_ = fs::path(base_.Path()) / "frontend";
    Write(root_ / "index.html", "<h1>index</h1>");
    Write(root_ / "app.css", "body{}");
    Write(root_ / "sub" / "data.txt", kData);
    Write(root_ / "sub" / "noext", "<!DOCTYPE html><p>sniffed");
    // The explicit length gives six bytes, three control bytes and "zzz". The file has no
    // extension, and its content must come out as application/octet-stream where "noext" comes out
    // as HTML.
    Write(root_ / "sub" / "blob", std::string("\x01\x02\x03zzz", 6));
    Write(root_ / "withindex" / "index.html", "<p>inner index");
    // The names under "list" each break a naive listing in their own way: markup characters, both
    // kinds of quotes, the URL delimiters "?" and "#", and a colon that could pass for a URL
    // scheme.
    Write(root_ / "list" / "<b>&x.txt", "");
    Write(root_ / "list" / "a\"q'.txt", "");
    Write(root_ / "list" / "sp ace?#.txt", "");
    Write(root_ / "list" / "c:d", "");
    fs::create_directories(root_ / "list" / "dir");
    // A sibling of root_, one ".." away from it. Its text is the marker that later tests search
    // for in replies.
    Write(base_ / "secret.txt", "outside the root");

    router_.Handle("/static/", ServeStaticDir(root_.string(), "/static/"));
    router_.Handle("/", ServeFile((root_ / "index.html").string()));
    // The routes above are registered before the server starts, so no request can meet a
    // half-filled router. The callback uses router_ through this, which means the fixture has to
    // outlive the server.
    server_ = std::make_unique<LocalServer>([this](Request& req, Response& res) { router_.Serve(req, res); });
  }
  // Destroys the server while the router and the files it uses still exist.
  void TearDown() override { server_.reset(); }

  HttpResponse Get(std::string_view target, const crm::test::HeaderList& headers = {}) {
    return server_->Get(target, headers);
  }

  // Member order matters: members are destroyed in reverse, so the folder outlives the router and
  // the server even if TearDown is not reached.
  crm::testing::TempDir base_{"crm-static-test"};
  fs::path root_;
  Router router_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(StaticFiles, FilesWithTypeAndLastModified) {
  struct Case {
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"/static/app.css", "text/css; charset=utf-8", "body{}"},
      {"/static/sub/data.txt", "text/plain; charset=utf-8", kData},
      {"/static/sub/noext", "text/html; charset=utf-8", "<!DOCTYPE html><p>sniffed"},
      {"/static/sub/blob", "application/octet-stream", std::string("\x01\x02\x03zzz", 6)},
      {"/static/", "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/static/withindex/", "text/html; charset=utf-8", "<p>inner index"},
      {"/", "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/any/deeper/path?x=1", "text/html; charset=utf-8", "<h1>index</h1>"},
  };
  // The expected date comes from the file system itself, not from another reply, so a wrong date
  // cannot confirm itself.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "app.css").c_str(), &st), 0);
  const std::string mtime = FormatHttpDate(st.st_mtime);
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_TRUE(r.HasHeader("Last-Modified")) << c.target;
  }
  EXPECT_EQ(Get("/static/app.css").Header("Last-Modified").value_or(""), mtime);
}

TEST_F(StaticFiles, Redirects) {
  // The locations are relative and resolve against the requested URL: "sub/" from "/static/sub"
  // gives "/static/sub/", and "../data.txt" from "/static/sub/data.txt/" gives
  // "/static/sub/data.txt". A query string is carried over, because a relative reference would
  // otherwise drop it.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/static/sub", "sub/"},
      {"/static/sub?v=2", "sub/?v=2"},
      {"/static/sub/data.txt/", "../data.txt"},
      {"/static/withindex/index.html", "./"},
      {"/static/index.html?a=b", "./?a=b"},
      {"/index.html", "./"},
      {"/deep/index.html", "./"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location").value_or("<none>"), c.location) << c.target;
  }
}

TEST_F(StaticFiles, DirectoryListEscapesNames) {
  auto r = Get("/static/list/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // A name is escaped twice over in the href, first for the URL and then for HTML: "<b>&x.txt"
  // becomes "%3Cb%3E&x.txt" and then "%3Cb%3E&amp;x.txt". The visible text gets the HTML step
  // alone. "./" before "c:d" stops a browser from reading "c" as a scheme. Entries are in byte
  // order, so "<" (0x3C) comes before the letters, and a folder gets a trailing slash.
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"%3Cb%3E&amp;x.txt\">&lt;b&gt;&amp;x.txt</a>\n"
            "<a href=\"a%22q%27.txt\">a&#34;q&#39;.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"sp%20ace%3F%23.txt\">sp ace?#.txt</a>\n"
            "</pre>\n");
}

TEST_F(StaticFiles, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/22", "hello"},
      {"bytes=6-", 206, "bytes 6-21/22", "world 0123456789"},
      {"bytes=-3", 206, "bytes 19-21/22", "789"},
      {"bytes=20-100", 206, "bytes 20-21/22", "89"},
      {"bytes=-100", 206, "bytes 0-21/22", kData},
      {"bytes=22-", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"lines=1-2", 416, "", "invalid range\n"},
      {"bytes=0-21,0-21", 200, "", kData},  // more than the file: sent whole
      {"bytes=0-0", 206, "bytes 0-0/22", "h"},
      {"bytes=-0", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=-0,0-0", 206, "bytes 0-0/22", "h"},
      // Numbers beyond 64 bits lie past the end of any file.
      {"bytes=0-18446744073709551616", 206, "bytes 0-21/22", kData},
      {"bytes=20-99999999999999999999999999", 206, "bytes 20-21/22", "89"},
      {"bytes=-18446744073709551616", 206, "bytes 0-21/22", kData},
      {"bytes=18446744073709551616-", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=18446744073709551615-18446744073709551616", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=5-18446744073709551616,30-", 206, "bytes 5-21/22", " world 0123456789"},
      // Overlapping and adjacent ranges are merged into one part.
      {"bytes=0-4,3-8", 206, "bytes 0-8/22", "hello wor"},
      {"bytes=6-10,0-4,5-5", 206, "bytes 0-10/22", "hello world"},
      {"bytes=0-1,0-1,0-1", 206, "bytes 0-1/22", "he"},
      {"bytes=-2,20-", 206, "bytes 20-21/22", "89"},
  };
  for (const auto& c : cases) {
    auto r = Get("/static/sub/data.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // The length has to describe the slice sent, not the 22 bytes of the file.
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(r.body.size())) << c.range;
  }
}

TEST_F(StaticFiles, SeveralRangesAreMultipart) {
  // The space after the comma is part of the test: blanks between ranges are accepted.
  auto r = Get("/static/sub/data.txt", {{"Range", "bytes=0-1, 6-10"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The server picks the boundary, so it has to be read from the header before the expected body
  // can be built.
  std::string b = type.substr(prefix.size());
  // Spelled out in full instead of built by Multipart below, so the wire format is pinned down
  // independently of that helper.
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-1/22\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 6-10/22\r\nContent-Type: text/plain; charset=utf-8" +
                        "\r\n\r\nworld\r\n--" + b + "--\r\n");
}

// The multipart reply a request for `ranges` of `content` should get, with
// the boundary the server chose.
std::string Multipart(const std::string& boundary, const std::string& type, const std::string& content,
                      const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [first, last] = ranges[i];
    // The first delimiter has no CRLF before it, as nothing precedes it in the body. Both ends are
    // inclusive, hence the + 1: {95, 199} takes 105 bytes.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(last) + "/" + std::to_string(content.size()) + "\r\nContent-Type: " + type +
            "\r\n\r\n" + content.substr(first, last - first + 1);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

// Yields an empty string when the reply is not multipart, where a bare substr could throw on a
// short header. The body comparison that follows then fails as an ordinary expectation.
std::string BoundaryOf(const HttpResponse& r) {
  const std::string type = r.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  return type.starts_with(prefix) ? type.substr(prefix.size()) : std::string();
}

TEST_F(StaticFiles, ManyRangesAreBounded) {
  std::string content;
  // Neighbouring bytes differ, so a slice that is off by one shows up in the comparison.
  for (int i = 0; i < 16384; ++i) content += static_cast<char>('a' + i % 26);
  Write(root_ / "big.txt", content);
  const std::string type = "text/plain; charset=utf-8";
  // spaced(3) gives "bytes=0-0,10-10,20-20". The nine bytes between ranges keep them from being
  // merged, so n ranges stay n parts. Even spaced(800) ends at offset 7990, well inside the file.
  auto spaced = [](int n) {  // n one-byte ranges with gaps between them
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    return h;
  };
  // These 12000 ranges add up to 12000 bytes, less than the file's 16384, so they are not answered
  // with the whole file for asking too much. They collapse into the single part 0-0.
  std::string repeated = "bytes=0-0";
  for (int i = 1; i < 12000; ++i) repeated += ",0-0";  // a 48 KB head

  // Sixteen parts are answered part by part, in file order.
  auto r = Get("/static/big.txt", {{"Range", spaced(16)}});
  ASSERT_EQ(r.status, 206);
  std::vector<std::pair<size_t, size_t>> parts;
  for (size_t i = 0; i < 16; ++i) parts.push_back({i * 10, i * 10});
  EXPECT_EQ(r.body, Multipart(BoundaryOf(r), type, content, parts));
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(r.body.size()));
  // 100-199 and 95-120 overlap and become 95-199, which is sent after 0-9 although it was asked
  // for first.
  r = Get("/static/big.txt", {{"Range", "bytes=100-199,0-9,95-120"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body, Multipart(BoundaryOf(r), type, content, {{0, 9}, {95, 199}}));

  // An empty body means the content is not compared: the last row gets a multipart reply whose
  // boundary is not known when the table is written. That row also shows that the limit of sixteen
  // counts parts after merging, since it sends nineteen ranges.
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"seventeen parts: the whole file", spaced(17), 200, content},
      {"hundreds of parts: the whole file", spaced(800), 200, content},
      {"one byte twelve thousand times: one part", repeated, 206, "a"},
      {"merged down to sixteen parts", spaced(16) + ",0-0,10-10,150-150", 206, ""},
  };
  for (const auto& c : cases) {
    r = Get("/static/big.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      // EXPECT_TRUE with the sizes keeps a failure readable, where EXPECT_EQ would print both 16
      // KB strings.
      EXPECT_TRUE(r.body == c.body) << c.what << ": " << r.body.size() << " bytes";
    }
    // Allows 128 bytes of part header for sixteen parts on top of the file: 16384 + 2048 = 18432
    // bytes at most, however many ranges were sent.
    EXPECT_LE(r.body.size(), content.size() + 16 * 128) << c.what;
  }
}

TEST_F(StaticFiles, SeveralRangesAreSentFromTheFile) {
  // Not assembled in memory: the reply names the file and its slices, so a
  // large file's ranges cost no more memory than a small one's.
  Write(root_ / "sparse.bin", "");
  const uint64_t size = 100ull << 20;
  // Grows the empty file to 104857600 bytes without writing them. The added bytes read as zeros,
  // and on file systems with sparse files they take up next to no disk space.
  fs::resize_file(root_ / "sparse.bin", size);
  Handler handler = ServeStaticDir(root_.string(), "/static/");
  Request req;
  req.method = "GET";
  // No parser has run on this request, so both forms of the path are filled in by hand.
  req.path = req.rawPath = "/static/sparse.bin";
  req.headers.Add("Range", "bytes=0-9,-10");
  Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 206);
  ASSERT_TRUE(res.file.has_value());
  EXPECT_TRUE(res.body.empty());
  ASSERT_EQ(res.file->parts.size(), 2u);
  // The suffix "-10" has been resolved to an absolute offset, 104857600 - 10 = 104857590.
  EXPECT_EQ(res.file->parts[1].offset, size - 10);
  EXPECT_EQ(res.file->parts[1].length, 10u);

  // And over the wire, the slices arrive between their heads.
  auto r = Get("/static/sparse.bin", {{"Range", "bytes=0-9,-10"}});
  ASSERT_EQ(r.status, 206);
  // Built from a count because a literal of NUL bytes would end at the first one when converted to
  // a string.
  const std::string zeros(10, '\0');
  std::string sizeText = std::to_string(size);
  const std::string b = BoundaryOf(r);
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-9/" + sizeText +
                        "\r\nContent-Type: application/octet-stream\r\n\r\n" + zeros + "\r\n--" + b +
                        "\r\nContent-Range: bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) +
                        "/" + sizeText + "\r\nContent-Type: application/octet-stream\r\n\r\n" + zeros + "\r\n--" + b +
                        "--\r\n");
}

TEST_F(StaticFiles, ConditionalRequests) {
  const std::string lastModified = Get("/static/app.css").Header("Last-Modified").value_or("");
  ASSERT_FALSE(lastModified.empty());
  // Predates the files that SetUp has just written, so they count as modified since then.
  const std::string older = "Mon, 02 Jan 2006 15:04:05 GMT";
  // A date equal to Last-Modified counts as unchanged: If-Modified-Since gives 304 and
  // If-Unmodified-Since lets the request through. A date that cannot be parsed is ignored. "*"
  // matches because the file exists, whereas the tag "abc" does not match, which means a normal
  // reply for If-None-Match but 412 for If-Match.
  struct Case {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"If-Modified-Since", lastModified, 304},
      {"If-Modified-Since", older, 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", older, 412},
      {"If-Unmodified-Since", lastModified, 200},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"abc\"", 200},
      {"If-Match", "\"abc\"", 412},
  };
  for (const auto& c : cases) {
    auto r = Get("/static/app.css", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.HasHeader("Content-Type"));
    }
  }
  // If-Range: ranges only while the file is unchanged since the date given.
  EXPECT_EQ(Get("/static/sub/data.txt", {{"Range", "bytes=0-4"}, {"If-Range", older}}).status, 200);
  // Taken from data.txt itself, since app.css is a separate file and may carry another date.
  const std::string dataModified = Get("/static/sub/data.txt").Header("Last-Modified").value_or("");
  EXPECT_EQ(Get("/static/sub/data.txt", {{"Range", "bytes=0-4"}, {"If-Range", dataModified}}).status, 206);
}

TEST_F(StaticFiles, HeadSendsHeadersOnly) {
  // One client for both requests, because the check below depends on them sharing a connection.
  auto client = server_->Client();
  auto head = client.Request("HEAD", "/static/sub/data.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that a GET would send, although no body follows.
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "22");
  EXPECT_EQ(head.body, "");
  // Had any body bytes followed, this response on the same connection would be garbled.
  auto next = client.Request("GET", "/static/app.css");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "body{}");
}

TEST_F(StaticFiles, MissingAndStrayPaths) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/static/nope.js", 404},
      {"/static/sub/data.txt/more", 404},  // a file used as a directory
      {"/%73tatic/app.css", 404},          // the prefix was only there after decoding
      {"/static/app.css%00", 404},         // no file name holds a NUL
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, "404 page not found\n") << c.target;
  }
  // The "/" route was registered while this file existed. The 404 shows that the file is looked up
  // for each request and that its absence is reported like that of other paths.
  fs::remove(root_ / "index.html");
  auto r = Get("/whatever");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(StaticFiles, NamesNeverLeaveTheRoot) {
  // Straight to the handler, without the router's cleaning redirects.
  Handler handler = ServeStaticDir(root_.string(), "/static/");
  // Followed literally, "/static/../secret.txt" would reach the real file beside the root. The 404
  // therefore comes from refusing the path, not from the file being absent.
  for (const char* path : {"/static/../secret.txt", "/static/../../secret.txt", "/static/sub/../../secret.txt",
                           "/static//../secret.txt"}) {
    Request req;
    req.method = "GET";
    req.path = req.rawPath = path;
    Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_FALSE(res.file.has_value()) << path;
  }
  // Through the server, the unclean path is redirected, never served.
  auto client = server_->Client();
  // The request line is written out by hand so that ".." reaches the server as it stands, with no
  // client code tidying the target first.
  ASSERT_TRUE(client.SendRaw("GET /static/../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = client.ReadResponse();
  EXPECT_EQ(r.status, 301);
  // Cleaning lets ".." cancel "static", so the new path falls under the "/" route, which answers
  // with the index page and not with the file of that name.
  EXPECT_EQ(r.Header("Location").value_or(""), "/secret.txt");
  EXPECT_EQ(r.body.find("outside the root"), std::string::npos);
}

TEST_F(StaticFiles, SymlinksOutOfTheRootAndDotFilesAreNotServed) {
  const fs::path outside = fs::path(base_.Path()) / "outside";
  // Like the text of secret.txt, this content contains "outside", so the single search in the loop
  // below covers both files.
  Write(outside / "hostname", "outside-host");
  fs::create_directory_symlink(outside, root_ / "etc");
  fs::create_symlink(fs::path(base_.Path()) / "secret.txt", root_ / "out.txt");
  // A relative link target is resolved from the folder holding the link, here root_/list, so it
  // ends at root_/sub.
  fs::create_directory_symlink("../sub", root_ / "list" / "up");  // inside the root, through ".."
  fs::create_directory_symlink(root_ / "sub", root_ / "inner");
  Write(root_ / ".env", "JWT_SECRET=x");
  Write(root_ / ".git" / "config", "[core]");
  Write(root_ / "sub" / ".hidden", "h");
  // The folder itself may be reached through a symlink and is listed as ever.
  fs::create_directory_symlink(root_, fs::path(base_.Path()) / "linked-frontend");
  // This route is added while the server is already running, and before the test sends its first
  // request.
  router_.Handle("/linked/", ServeStaticDir((fs::path(base_.Path()) / "linked-frontend").string(), "/linked/"));

  struct Case {
    const char* path;
    int status;
    const char* body;  // the whole body, when it matters
  } cases[] = {
      {"/static/etc/hostname", 404, "404 page not found\n"},
      {"/static/etc/", 404, "404 page not found\n"},
      {"/static/out.txt", 404, "404 page not found\n"},
      {"/static/.env", 404, "404 page not found\n"},
      {"/static/.git/config", 404, "404 page not found\n"},
      {"/static/.git/", 404, "404 page not found\n"},
      {"/static/sub/.hidden", 404, "404 page not found\n"},
      // A symlink that stays inside serves its files, but its folder is not listed.
      {"/static/inner/data.txt", 200, kData},
      {"/static/list/up/data.txt", 200, kData},
      {"/static/inner/", 404, "404 page not found\n"},
      {"/static/list/up/", 404, "404 page not found\n"},
      // Real folders are listed, the folder itself through its symlink too.
      {"/static/list/", 200, nullptr},
      {"/linked/list/", 200, nullptr},
      {"/linked/sub/data.txt", 200, kData},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    // Checked for the listings too, where the null body skips the exact comparison.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find("JWT_SECRET"), std::string::npos) << c.path;
  }
  EXPECT_NE(Get("/static/list/").body.find("dir/"), std::string::npos);
}

TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  Write(root_ / "locked.txt", "x");
  // Removing the owner's bits as well matters when the tests run as an ordinary user, who owns the
  // file.
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  Handler handler = ServeStaticDir(root_.string(), "/static/");
  // Runs the handler on a thread of its own and joins it before returning, so res is complete when
  // it is handed back and the captured references stay valid throughout.
  auto serve = [&](const char* path) {
    Response res;
    // Served as an unprivileged user: the file system's own permission check
    // must refuse, even when the tests run as root.
    std::thread([&] {
      // On Linux setfsuid affects the calling thread alone, and moving from root to another user
      // also drops the capabilities that bypass file permissions. The change ends with the thread,
      // so the test can still clean up as root.
      if (::geteuid() == 0) ::setfsuid(65534);
      Request req;
      req.method = "GET";
      req.path = req.rawPath = path;
      handler(req, res);
    }).join();
    return res;
  };
  EXPECT_EQ(serve("/static/app.css").status, 200);  // the tree itself is readable
  Response locked = serve("/static/locked.txt");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, "403 Forbidden\n");
  EXPECT_EQ(locked.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST_F(StaticFiles, IndexRouteRefusesDotDotElements) {
  // Called directly because the router would redirect the unclean path before the handler saw it.
  // ServeFile serves one fixed file whatever the path is, yet it refuses a ".." element with 400,
  // where ServeStaticDir answers 404.
  Handler handler = ServeFile((root_ / "index.html").string());
  Request req;
  req.method = "GET";
  req.path = req.rawPath = "/a/../b";
  Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 400);
}

}  // namespace
}  // namespace crm::http
