// The bulk import over HTTP: multipart uploads of CSV files and workbooks.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "http/support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace crm::test {
namespace {

// Each test runs against a server process of its own, started and logged into by SetUp, and talks
// to it through helpers that build a form, post it with the bearer token and hand back the reply.
// Tests then compare three things: the reply, the customer file the server writes, and the
// temporary folder that server and tests share. That folder must hold none of the tests' own files
// when a test checks it for leftovers. Workbooks come from Python scripts run on the spot, so the
// tests need python3 with openpyxl at /usr/bin.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ADMIN_PASSWORD has to equal the password in the login body below, or no token comes back.
    // TMPDIR points the server at the folder SpoolEmpty looks into. The assignment builds the new
    // process before the old one is destroyed, which matters to the test that calls SetUp again.
    srv_ = std::make_unique<ServerProcess>(EnvList{
        {"JWT_SECRET", "import-test-signing-key-2f7c0a9d5e"}, {"ADMIN_PASSWORD", "pw"}, {"TMPDIR", tmp_.string()}});
    auto r = srv_->Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
    // A failed login shows up here as an exception from the JSON access, which fails the test
    // before its body runs.
    token_ = std::string(boost::json::parse(r.body).as_object()["token"].as_string());
  }
  void TearDown() override { srv_.reset(); }

  HttpResponse Upload(const std::vector<FormPart>& parts) {
    FormBody form = BuildMultipartForm(parts);
    return srv_->Request("POST", "/api/customers/import",
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", form.contentType}},
                         form.body);
  }
  HttpResponse UploadFile(const std::string& name, const std::string& content) {
    // The part's content type is the same for a CSV and a workbook, so the file name is what tells
    // the server which one it gets.
    return Upload({{"file", content, name, "application/octet-stream"}});
  }
  // The value goes into the query as it is, so a caller must percent-encode it: "1%201" reaches
  // the server as "1 1".
  HttpResponse Preview(const std::string& name, const std::string& content, const std::string& value = "1") {
    FormBody form = BuildMultipartForm({{"file", content, name, "application/octet-stream"}});
    return srv_->Request("POST", "/api/customers/import?preview=" + value,
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", form.contentType}}, form.body);
  }
  // An upload to the import with a query of choices ("match=name&preview=1").
  HttpResponse UploadWith(const std::string& query, const std::string& name, const std::string& content) {
    FormBody form = BuildMultipartForm({{"file", content, name, "application/octet-stream"}});
    return srv_->Request("POST", "/api/customers/import?" + query,
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", form.contentType}}, form.body);
  }
  // The preview's reply, checked to be a 200 JSON object.
  boost::json::object PreviewJson(const std::string& name, const std::string& content,
                                  const std::string& choices = "") {
    // The choices are appended after preview=1, so they are written as further parameters without
    // a leading "&" ("match=name").
    auto r = choices.empty() ? Preview(name, content) : UploadWith("preview=1&" + choices, name, content);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), std::optional<std::string>("application/json"));
    auto v = boost::json::parse(r.body);
    // The checks above do not stop the test. A body that is JSON but no object becomes an empty
    // object, so later lookups find missing keys, while a body that is no JSON makes the parse
    // throw.
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // Descriptions in the order of the stored array, which lets tests check both which rows were
  // saved and in what order.
  std::vector<std::string> StoredDescriptions() {
    std::vector<std::string> out;
    auto text = srv_->ReadFile("data/customers.json");
    // No file gives an empty list, the same as an empty store. A test that must tell the two apart
    // reads the file itself.
    if (!text) return out;
    const boost::json::value doc = boost::json::parse(*text);
    for (const auto& v : doc.as_array()) {
      out.emplace_back(v.as_object().at("description").as_string());
    }
    return out;
  }
  // ASSERT_EQ can only be used in a function returning void. When it fails it leaves this helper,
  // not the calling test, which carries on.
  static void ExpectCounts(const HttpResponse& r, int imported, int duplicates) {
    ASSERT_EQ(r.status, 200) << r.raw;
    // The reply is compared as text, so key order and the final newline count too. A reply with
    // extra keys, such as the one for skipped short rows, does not match and needs its own
    // comparison.
    EXPECT_EQ(r.body, "{\"duplicateCount\":" + std::to_string(duplicates) +
                          ",\"importedCount\":" + std::to_string(imported) +
                          ",\"message\":\"Customers imported successfully\"}\n");
  }
  // A workbook written by openpyxl, an independent writer.
  std::string Workbook(const std::string& pythonRows) {
    // The workbook stays in the shared folder after the call. A test that later expects SpoolEmpty
    // must remove book.xlsx first, and a second call overwrites it.
    const auto path = tmp_ / "book.xlsx";
    // pythonRows is pasted in as Python source, a list of lists. An empty list still takes up a
    // sheet row, and None leaves a cell empty: in [['h'], [], ['A']] the A lands in row 3.
    const std::string script =
        "import openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n"
        "for row in " + pythonRows + ":\n    ws.append(row)\nwb.save(r'" + path.string() + "')\n";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(tmp_ / "make.py") << script;
    const std::string cmd = "/usr/bin/python3 " + (tmp_ / "make.py").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::remove(tmp_ / "make.py");
    // If the script failed there may be no file, and the result is an empty string. The exit
    // status check above records the failure but does not stop the test.
    return ReadWholeFile(path).value_or("");
  }
  // The same, carrying `padding` bytes of random data stored uncompressed,
  // so that the upload is as large as that on the wire.
  std::string PaddedWorkbook(const std::string& pythonRows, size_t padding) {
    const std::string book = Workbook(pythonRows);
    // Removes what Workbook left behind. The padded copy is deleted as well, so the folder is as
    // it was before the call.
    std::filesystem::remove(tmp_ / "book.xlsx");
    const auto path = tmp_ / "padded.xlsx";
    std::ofstream(path, std::ios::binary) << book;
    // Mode 'a' adds an entry to the existing archive and keeps the workbook's own entries. Random
    // bytes stored without compression make the file grow by at least the padding asked for.
    const std::string script = "import os, zipfile\nwith zipfile.ZipFile(r'" + path.string() +
                               "', 'a', zipfile.ZIP_STORED) as z:\n    z.writestr('xl/media/padding.bin', os.urandom(" +
                               std::to_string(padding) + "))\n";
    std::ofstream(tmp_ / "pad.py") << script;
    EXPECT_EQ(std::system(("/usr/bin/python3 " + (tmp_ / "pad.py").string()).c_str()), 0);
    std::filesystem::remove(tmp_ / "pad.py");
    // The bytes must be read before the file is removed on the next line.
    auto padded = ReadWholeFile(path);
    std::filesystem::remove(path);
    return padded.value_or("");
  }
  // Counts any entry in the folder, the tests' own scripts and workbooks included, not just what
  // the server spooled.
  bool SpoolEmpty() { return std::filesystem::is_empty(tmp_); }

  // Declared before srv_ because members are destroyed in reverse order: the folder outlives the
  // server that writes to it. tmp_ below is initialised from it and must follow it.
  testing::TempDir spoolDir_{"crm-import-spool"};  // the server's TMPDIR and the tests' workbooks
  std::filesystem::path tmp_{spoolDir_.Path()};
  std::unique_ptr<ServerProcess> srv_;
  std::string token_;
};

TEST_F(ImportTest, CsvRowsColumnOrderAndDuplicates) {
  // Ten header fields, of which the ninth ends up as intendedProduct and the tenth is dropped. The
  // blank line is no record, the quoted field spans two lines, and Gamma repeats Acme's
  // description.
  const std::string csv =
      "name,version,description,solution,type,module,status,reporter,product,extra\r\n"
      "Acme,v2,needs crm,offer,lead,sales,open,ann,CRM Pro,ignored\r\n"
      "\r\n"
      "Beta,v1,\" quoted, with\r\nline break\",s,t,m,st,r,p,x\r\n"
      "Gamma,v3,needs crm,s,t,m,st,r,p,x\r\n";
  // Acme and Beta are new and Gamma has the description "needs crm" again, so three rows give 2
  // imported and 1 duplicate.
  ExpectCounts(UploadFile("customers.csv", csv), 2, 1);
  auto text = srv_->ReadFile("data/customers.json").value_or("");
  auto first = boost::json::parse(text).as_array()[0].as_object();
  EXPECT_EQ(first["customerName"].as_string(), "Acme");
  EXPECT_EQ(first["version"].as_string(), "v2");
  EXPECT_EQ(first["intendedProduct"].as_string(), "CRM Pro");
  EXPECT_EQ(first["reporter"].as_string(), "ann");
  // The CRLF inside the quotes is stored as a single LF, while the leading blank is kept.
  EXPECT_EQ(StoredDescriptions()[1], " quoted, with\nline break");
  // The same file again: every row is a duplicate now.
  ExpectCounts(UploadFile("customers.csv", csv), 0, 3);
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(ImportTest, RefusedUploadsChangeNothing) {
  // A part named "file" without a file name counts as no file at all. The two CSV cases break on a
  // third field under a two-field header and on a quote left open. The last two are no zip
  // archives despite their .xlsx names.
  struct Case {
    std::vector<FormPart> parts;
    std::string text;
    const char* code;
  } cases[] = {
      {{{"other", "a,b\n1,2\n", "x.csv", ""}}, "Unable to get file", "fileMissing"},
      {{{"file", "just a value", std::nullopt, ""}}, "Unable to get file", "fileMissing"},
      {{{"file", "a,b\n1,2,3\n", "bad.csv", ""}}, "Unable to parse CSV file", "invalidCSV"},
      {{{"file", "a,b\n\"open,2\n", "bad.csv", ""}}, "Unable to parse CSV file", "invalidCSV"},
      {{{"file", "not a zip at all", "book.xlsx", ""}}, "Unable to open Excel file", "invalidWorkbook"},
      {{{"file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'), "old.xlsx", ""}},
       "Unable to open Excel file", "invalidWorkbook"},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.parts);
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << c.text;
  }
  // A body that is not a multipart form fails earlier than a form without a file, and with a
  // different code.
  auto json = srv_->Request("POST", "/api/customers/import",
                            {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                            R"({"file":"x"})");
  EXPECT_EQ(json.body, "Unable to parse form\n");
  EXPECT_EQ(json.Header("X-Error-Code").value_or(""), "invalidForm");
  // The server starts without a customer file, so its absence shows that none of the refusals
  // above wrote to the store.
  EXPECT_FALSE(srv_->ReadFile("data/customers.json").has_value());
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(ImportTest, UploadWithoutADataRowNeverTouchesTheStore) {
  // A data file that cannot be decoded fails every store call, so only an
  // import that makes none can succeed.
  const std::string broken = "[{\"id\":";
  // An array cut off in its first object. It also serves as the reference value: the file must
  // still hold exactly these bytes after every upload below.
  srv_->WriteFile("data/customers.json", broken);
  // None of these has a row with two filled cells. In one-field.csv the header has a single field,
  // so the rows agree with it and the file is valid, yet no row is imported and none counts as a
  // duplicate.
  struct Case {
    std::string name, content;
  } cases[] = {
      {"header.csv", "name,version,description\n"},
      {"empty.csv", ""},
      {"one-field.csv", "name\nAcme\nBeta\n"},
      {"header.xlsx", Workbook("[['name', 'version'], [], ['only column A'], ['A again']]")},
  };
  for (const auto& c : cases) {
    ExpectCounts(UploadFile(c.name, c.content), 0, 0);
    EXPECT_EQ(srv_->ReadFile("data/customers.json").value_or(""), broken) << c.name;
  }
  // One data row: the store is asked, and fails.
  auto r = UploadFile("row.csv", "name,version\nAcme,v1\n");
  // This is the counterpart that gives the cases above their meaning: with one real row the same
  // broken store does produce an error, raised by the duplicate check before anything is saved.
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.body, "Error checking for duplicate customer\n");
  EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "duplicateCheckFailed");
  EXPECT_EQ(srv_->ReadFile("data/customers.json").value_or(""), broken);
}

TEST_F(ImportTest, BomAndGb18030CsvFiles) {
  // Excel's "CSV UTF-8" writes a byte-order mark, also before a quoted header.
  ExpectCounts(UploadFile("bom.csv", "\xEF\xBB\xBF\"name\",v,d\nA,1,first\n"), 1, 0);
  // Excel in Chinese locales writes GB18030: 客户 is "\xBF\xCD\xBB\xA7".
  ExpectCounts(UploadFile("gbk.csv", "name,v,d\n\xBF\xCD\xBB\xA7,1,\xD0\xE8\xC7\xF3\n"), 1, 0);
  // The three files use different descriptions, so each import counts as new even though they
  // share one store.
  auto text = srv_->ReadFile("data/customers.json").value_or("");
  EXPECT_NE(text.find("\"customerName\": \"客户\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"description\": \"需求\""), std::string::npos) << text;
  // Excel's "Unicode text" and other tools write UTF-16 with its mark: 名单 is 0x540D 0x5355.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character becomes itself followed by a zero byte, the little-endian order the mark
  // FF FE announces: "n" is 6E 00.
  for (char c : std::string("name,v,d\nX,1,")) utf16 += std::string{c, '\0'};
  // Low byte first, so 0x540D is written 0D 54. Read byte by byte, that 0D would look like a
  // carriage return.
  utf16 += "\x0D\x54\x55\x53";
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and lose half of the line feed.
  utf16 += std::string("\n\0", 2);
  ExpectCounts(UploadFile("utf16.csv", utf16), 1, 0);
  text = srv_->ReadFile("data/customers.json").value_or("");
  EXPECT_NE(text.find("\"description\": \"名单\""), std::string::npos) << text;
}

// The character set a CSV file is read in: told from its bytes and named in
// the preview, or chosen with the `encoding` form field.
TEST_F(ImportTest, CsvEncodingIsNamedAndMayBeChosen) {
  // Sends the file with the encoding as a second part. That part has no file name, which makes it
  // a plain form field.
  auto send = [&](const std::string& query, const std::string& content, const std::string& encoding) {
    std::vector<FormPart> parts{{"file", content, "e.csv", "application/octet-stream"}};
    parts.push_back({"encoding", encoding, std::nullopt, ""});
    FormBody form = BuildMultipartForm(parts);
    return srv_->Request("POST", "/api/customers/import" + query,
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", form.contentType}}, form.body);
  };
  // The customer name in the first previewed row. at() throws on a missing key, so a preview
  // without rows fails the test instead of comparing an empty string.
  auto cell = [](const boost::json::object& preview) {
    return std::string(preview.at("rows").as_array().at(0).as_object().at("customer").as_object().at("customerName")
                           .as_string());
  };
  // GBK surnames whose bytes are also valid UTF-8 (谢石, 叶莫): UTF-8 would store Cyrillic.
  const std::string gbk = "name,v,d\n\xD0\xBB\xCA\xAF,1,a\n\xD2\xB6\xC4\xAA,1,b\n";
  // No encoding is sent here, so the name in the reply is the server's own conclusion from the
  // bytes.
  auto told = PreviewJson("g.csv", gbk);
  EXPECT_EQ(told["encoding"], "gb18030");
  EXPECT_EQ(cell(told), "谢石");
  // Big5 (客戶 is AB C8 A4 E1), which decodes as GB18030 too; a few lines tell it.
  told = PreviewJson("b.csv",
                     "\xAB\xC8\xA4\xE1\xA6\x57\xBA\xD9,\xB9\x71\xB8\xDC,\xA6\x61\xA7\x7D\n"
                     "\xA5\x78\xA5\x5F\xB6\x54\xA9\xF6\xA4\xBD\xA5\x71,02-2345-6789,\xA5\x78\xA5\x5F\xA5\xAB\xAB\x48\xB8\x71\xB0\xCF\n"
                     "\xB3\xAF\xA5\xFD\xA5\xCD,0912-345-678,\xB0\xAA\xB6\xAF\xA5\xAB\n");
  EXPECT_EQ(told["encoding"], "big5");
  EXPECT_EQ(cell(told), "台北貿易公司");
  EXPECT_EQ(PreviewJson("u.csv", "name,v,d\n客户,1,a\n")["encoding"], "utf-8");

  // The person's choice wins over what the bytes suggest, on the preview and the import.
  auto chosen = send("?preview=1", gbk, "latin1");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto preview = boost::json::parse(chosen.body).as_object();
  EXPECT_EQ(preview["encoding"], "latin1");
  // Latin-1 turns every byte into the character of the same number, so the four bytes D0 BB CA AF
  // become four characters instead of two.
  EXPECT_EQ(cell(preview), "Ð»Ê¯");
  // The name is accepted in upper case, although the preview reports it in lower case. The import
  // is sent the same bytes as the preview, but with another choice.
  auto imported = send("", gbk, "GB18030");
  ExpectCounts(imported, 2, 0);
  // Kept as the baseline for the last check of this test, after all the refusals.
  const auto text = srv_->ReadFile("data/customers.json").value_or("");
  EXPECT_NE(text.find("\"customerName\": \"叶莫\""), std::string::npos) << text;

  const std::string accepted = "utf-8, gb18030, big5, shift_jis, latin1 or utf-16";
  // An encoding that is sent but empty is refused, while one that is not sent leaves the choice to
  // the server; hence the null pointer beside the empty string. FF cannot occur in UTF-8, so the
  // third file contradicts the encoding chosen for it.
  struct Refused {
    const char* query;
    std::string content;
    const char* encoding;  // nullptr: not sent
    std::string text;
    const char* code;
  } refused[] = {
      {"", "n,v,d\nA,1,x\n", "ebcdic", "Invalid encoding \"ebcdic\": use " + accepted, "invalidEncoding"},
      {"?preview=1", "n,v,d\nA,1,x\n", "", "Invalid encoding \"\": use " + accepted, "invalidEncoding"},
      {"", "n,v,d\nA,1,\xFF\n", "utf-8", "The file does not read as utf-8: choose another of " + accepted,
       "unreadableEncoding"},
      {"", std::string("n,v,d\nA,1,\x01\x81\xFF\x02\n"), nullptr,
       "Unable to tell the file's character set: save it as " + accepted + " or choose one", "unreadableEncoding"},
  };
  for (const auto& c : refused) {
    std::vector<FormPart> parts{{"file", c.content, "r.csv", "application/octet-stream"}};
    if (c.encoding != nullptr) parts.push_back({"encoding", c.encoding, std::nullopt, ""});
    FormBody form = BuildMultipartForm(parts);
    auto r = srv_->Request("POST", std::string("/api/customers/import") + c.query,
                           {{"Authorization", "Bearer " + token_}, {"Content-Type", form.contentType}}, form.body);
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code);
  }
  // The preview explains a file nothing reads as it explains other refusals.
  auto junk = Preview("j.csv", std::string("n,v,d\nA,1,\x01\x81\xFF\x02\n"));
  // A file that cannot be read is a result of the preview and comes with status 200, the code
  // still in the header. An invalid encoding name is a bad request and stays 400 with preview=1
  // too, as the second case above shows.
  ASSERT_EQ(junk.status, 200) << junk.body;
  EXPECT_EQ(junk.Header("X-Error-Code").value_or(""), "unreadableEncoding");
  auto problem = boost::json::parse(junk.body).as_object();
  EXPECT_EQ(problem["problem"].as_object()["code"], "encoding");
  EXPECT_EQ(srv_->ReadFile("data/customers.json").value_or(""), text) << "refusals save nothing";
}

TEST_F(ImportTest, WorkbookChosenByNameNotContent) {
  // Solo has only column A filled and is left out, as is the empty row. Beta lacks its version but
  // has two filled cells, so it is imported. The number 2.5 must arrive as the text "2.5".
  const std::string book = Workbook(
      "[['name','version','description'], ['Acme', 2.5, 'big need'], ['Solo'], [], ['Beta', None, 'other']]");
  // Workbook returns an empty string when Python fails. Stopping here keeps that from looking like
  // a fault of the import.
  ASSERT_FALSE(book.empty());
  // The extension is recognised in upper case as well.
  ExpectCounts(UploadFile("DATA.XLSX", book), 2, 0);
  auto descriptions = StoredDescriptions();
  EXPECT_EQ(descriptions, (std::vector<std::string>{"big need", "other"}));
  auto text = srv_->ReadFile("data/customers.json").value_or("");
  EXPECT_NE(text.find("\"version\": \"2.5\""), std::string::npos) << text;
  // The same bytes named .xls are read as CSV text, which they are not: no
  // character set the import takes reads them.
  auto asCsv = UploadFile("data.xls", book);
  EXPECT_EQ(asCsv.status, 400);
  EXPECT_EQ(asCsv.body,
            "Unable to tell the file's character set: save it as utf-8, gb18030, big5, shift_jis, latin1 or utf-16 "
            "or choose one\n");
}

// A workbook over the form's memory budget is read where it lies in the
// spooled body; the reply is the same as for a small one, and nothing is left.
TEST_F(ImportTest, WorkbookOverTheMemoryBudgetImportsFromTheSpooledBody) {
  const std::string book =
      PaddedWorkbook("[['name','version','description'], ['Acme', 'v1', 'large upload'], ['Beta', 2, 'second']]",
                     11u << 20);
  // Guards the premise: with a smaller file the test would still pass but no longer reach the
  // spooled path.
  ASSERT_GT(book.size(), 11u << 20);
  ExpectCounts(UploadFile("big.xlsx", book), 2, 0);
  EXPECT_EQ(StoredDescriptions(), (std::vector<std::string>{"large upload", "second"}));
  // The second upload of the same bytes finds both descriptions in the store.
  ExpectCounts(UploadFile("big.xlsx", book), 0, 2);

  // The same size of bytes that are no workbook: refused as a small one is.
  std::string junk = book;
  // Overwrites the signature of the first zip entry, so the file no longer starts like an archive.
  junk.replace(0, 4, "JUNK");
  // The end of central directory record is 22 bytes long when the archive has no comment, so this
  // cuts off exactly that record, from which a zip reader finds the entries.
  junk.resize(junk.size() - 22);  // no end record either
  auto refused = UploadFile("junk.xlsx", junk);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Unable to open Excel file\n");
  // Covers the two accepted uploads and the refused one. It works because PaddedWorkbook deletes
  // its own files.
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(ImportTest, UploadOverTheMemoryBudgetIsSpooledAndCleanedUp) {
  std::string csv = "name,version,description\n";
  int rows = 0;
  // Grows the file to 11 MiB, at about 240 bytes a row. That gives some 47,600 rows, which stays
  // below the 100,000 records a CSV may have.
  while (csv.size() < (11u << 20)) {
    // The running number makes every description different. With equal ones the rows would count
    // as duplicates and the expected total would be wrong.
    csv += "Customer " + std::to_string(rows) + ",v1,description number " + std::to_string(rows) +
           std::string(200, 'x') + "\n";
    ++rows;
  }
  ExpectCounts(UploadFile("big.csv", csv), rows, 0);
  EXPECT_EQ(StoredDescriptions().size(), static_cast<size_t>(rows));
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(ImportTest, ChunkedUploadPastTheBodyLimitIsRefused) {
  // Chunked framing states no length up front: the limit (a 256 MiB file
  // and 1 MiB of form around it) is found while the body arrives.
  constexpr size_t kChunk = 1 << 20;
  // The chunk size is written in hexadecimal: 100000 is 1,048,576 bytes, the same as kChunk. The
  // two must be changed together.
  const std::string chunk = "100000\r\n" + std::string(kChunk, 'x') + "\r\n";
  HttpClient client = srv_->Client();
  // Sending this much data and waiting for the reply can take a while, so the client gets 30
  // seconds.
  client.SetTimeout(std::chrono::milliseconds(30000));
  ASSERT_TRUE(client.SendRaw("POST /api/customers/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"));
  bool sent = true;
  // 258 chunks of 1 MiB exceed the limit of 257 MiB by one. The loop ends at the first failed
  // send, but the test goes on to read whatever reply there is.
  for (int i = 0; i < 258 && sent; ++i) sent = client.SendRaw(chunk);
  // A chunk of size zero ends a chunked body.
  sent = sent && client.SendRaw("0\r\n\r\n");
  EXPECT_TRUE(sent) << "the upload was cut off before its answer could be read";
  HttpResponse r = client.ReadResponse();
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(r.body, "413 Request Entity Too Large\n");
  // The server must close the connection after this refusal instead of waiting for another request
  // on it.
  EXPECT_TRUE(r.closed);

  // The partial upload is gone and nothing was imported.
  for (int i = 0; i < 300 && !SpoolEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(SpoolEmpty());
  EXPECT_FALSE(srv_->ReadFile("data/customers.json").has_value());
  // A normal upload afterwards shows that the refusal did not harm the server.
  ExpectCounts(UploadFile("after.csv", "name,v,d\nA,1,after the refusal\n"), 1, 0);
}

// ---- The preview: the import's reading of the upload, its verdicts and
// counts, with nothing saved.

int64_t Int(const boost::json::object& o, const char* key) {
  // Gives -1 for a key that is missing or not an integer. No count is negative, so comparing with
  // an expected number also proves that the key is there.
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : -1;
}

TEST_F(ImportTest, PreviewCountsAreTheImportsAndNothingIsSaved) {
  // In rows.csv Acme, Beta and Delta are new, Gamma repeats "need a" and Eta repeats Delta's blank
  // description: 3 and 2. In book.xlsx Acme and Gamma are new, Beta repeats "wb need", and the
  // empty row and "only A" are skipped: 2, 1 and 2 of 5 rows.
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"rows.csv",
       "name,version,description\r\nAcme,1,need a\r\n\r\nBeta,2,\"need\r\nb\"\r\nGamma,3,need a\r\nDelta,4,\r\nEta,5,\r\n"},
      {"one-field.csv", "name\nAcme\nBeta\n"},
      {"empty.csv", ""},
      {"book.xlsx", Workbook("[['h1','h2','h3'], ['Acme','1','wb need'], [], ['only A'], ['Beta',None,'wb need'], "
                             "['Gamma','3','other']]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional, so the comparison after the preview also notices a customer file that did not
    // exist before and was created by it.
    const auto before = srv_->ReadFile("data/customers.json");
    auto preview = PreviewJson(c.name, c.file);
    EXPECT_EQ(srv_->ReadFile("data/customers.json"), before) << "a preview saves nothing";
    auto imported = UploadFile(c.name, c.file);
    ASSERT_EQ(imported.status, 200) << imported.body;
    auto counts = boost::json::parse(imported.body).as_object();
    EXPECT_EQ(Int(preview, "importedCount"), Int(counts, "importedCount"));
    EXPECT_EQ(Int(preview, "duplicateCount"), Int(counts, "duplicateCount"));
    // Every row has exactly one fate, so the three counts add up to the number of rows. The header
    // is not among them.
    EXPECT_EQ(Int(preview, "importedCount") + Int(preview, "duplicateCount") + Int(preview, "skippedCount"),
              Int(preview, "rowCount"));
    // Once imported, the same file previews as all duplicates, still saving nothing.
    const auto after = srv_->ReadFile("data/customers.json");
    auto again = PreviewJson(c.name, c.file);
    EXPECT_EQ(Int(again, "importedCount"), 0);
    // Rows that were new before now match the stored ones, and the duplicates remain duplicates.
    // Skipped rows belong to neither count.
    EXPECT_EQ(Int(again, "duplicateCount"), Int(counts, "importedCount") + Int(counts, "duplicateCount"));
    EXPECT_EQ(srv_->ReadFile("data/customers.json"), after);
  }
  std::filesystem::remove(tmp_ / "book.xlsx");  // the workbook helper's own file
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(ImportTest, PreviewShowsTheFirstRowsWithTheirFateAndFields) {
  // Puts one description into the store, so that a duplicate of a stored customer can be told from
  // a duplicate within the file.
  ExpectCounts(UploadFile("seed.csv", "n,v,d\nStored,1,stored need\n"), 1, 0);
  std::string csv = "name,version,description,solution,type,module,status,reporter,product\r\n";
  csv += "Acme,v2,\"two\r\nlines\",sol,lead,sales,open,ann,CRM Pro\r\n";  // row 2, lines 2-3
  csv += "Again,v3,stored need,,,,,,\r\n";                                 // row 3, line 4
  csv += "Copy,v4,\"two\r\nlines\",,,,,,\r\n";                            // row 4, lines 5-6
  // Adds 26 rows with descriptions of their own. With the three above that makes 29 rows: Acme and
  // these 26 are new, the other two are duplicates.
  for (int i = 5; i <= 30; ++i) csv += "C" + std::to_string(i) + ",,need " + std::to_string(i) + ",,,,,,\r\n";
  auto preview = PreviewJson("many.csv", csv);
  EXPECT_EQ(Int(preview, "rowCount"), 29);
  EXPECT_EQ(Int(preview, "importedCount"), 27);
  EXPECT_EQ(Int(preview, "duplicateCount"), 2);
  EXPECT_EQ(boost::json::serialize(preview["header"]),
            R"j(["name","version","description","solution","type","module","status","reporter","product"])j");
  const auto& rows = preview["rows"].as_array();
  // The preview lists at most 20 rows, while the counts above cover the whole file.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(boost::json::serialize(rows[0]),
            R"j({"customer":{"customerName":"Acme","intendedProduct":"CRM Pro","version":"v2","description":"two\nlines",)j"
            R"j("solution":"sol","type":"lead","module":"sales","statusProgress":"open","reporter":"ann"},)j"
            R"j("fate":"new","line":2,"row":2})j");
  EXPECT_EQ(rows[1].at("fate"), "duplicate");
  EXPECT_EQ(rows[1].as_object().if_contains("duplicateOfRow"), nullptr) << "a stored customer, not a row";
  EXPECT_EQ(rows[2].at("fate"), "duplicate");
  // Names the earlier row by its row number, in which the header is row 1, not by its position in
  // the list.
  EXPECT_EQ(rows[2].at("duplicateOfRow"), 2);
  EXPECT_EQ(rows[2].at("line"), 5);
  EXPECT_EQ(rows[19].at("row"), 21);
  // Index 19 is row 21. Rows 2 and 4 each take one extra line, so every row from 5 on starts two
  // lines further down: 21 + 2 = 23.
  EXPECT_EQ(rows[19].at("line"), 23);

  // A workbook's rows are its sheet rows; a row with one cell is skipped.
  auto book = PreviewJson("b.xlsx", Workbook("[['h1','h2','h3'], [], ['only A'], ['Beta',None,'x']]"));
  // The empty row and the one with a single cell.
  EXPECT_EQ(Int(book, "skippedCount"), 2);
  const auto& bookRows = book["rows"].as_array();
  ASSERT_EQ(bookRows.size(), 3u);
  // A skipped row still shows what was read from it. Unlike a CSV row it has no line, because a
  // sheet row is identified by its number alone.
  EXPECT_EQ(boost::json::serialize(bookRows[1]),
            R"j({"customer":{"customerName":"only A","intendedProduct":"","version":"","description":"","solution":"",)j"
            R"j("type":"","module":"","statusProgress":"","reporter":""},"fate":"skipped","row":3})j");
  EXPECT_EQ(bookRows[2].at("row"), 4);
  EXPECT_EQ(bookRows[2].at("customer").at("description"), "x");
}

TEST_F(ImportTest, PreviewOfARefusedFileSaysWhereAndWhy) {
  struct Case {
    const char* name;
    std::string file;
    const char* error;
    const char* code;  // the import's X-Error-Code, also the preview's
    const char* problem;
  } cases[] = {
      {"count.csv", "a,b,c\n1,2,3\n\"x\ny\",2,3\n4,5,6\n7,8\n", "Unable to parse CSV file", "invalidCSV",
       R"j({"code":"fieldCount","expected":3,"field":2,"fields":2,"line":6,)j"
       R"j("reason":"record 5 has 2 fields, the header has 3 (line 6)","record":5})j"},
      {"quote.csv", "a,b\r\n1,2\r\n\r\n3,\"open\r\n4,5\r\n", "Unable to parse CSV file", "invalidCSV",
       R"j({"code":"unclosedQuote","field":2,"line":4,"reason":"unclosed quote starting on line 4 (record 3, field 2)",)j"
       R"j("record":3})j"},
      {"bare.csv", "a,b\n1,2\"x\n", "Unable to parse CSV file", "invalidCSV",
       R"j({"code":"quoteInField","field":2,"line":2,)j"
       R"j("reason":"a quote inside a field that does not start with one on line 2, record 2, field 2","record":2})j"},
      {"book.xlsx", "not a zip at all", "Unable to open Excel file", "invalidWorkbook",
       R"j({"code":"workbook","reason":"not a zip package: too short"})j"},
      // A CSV is held to the rows a sheet may have: the header and 99,999 more.
      {"records.csv", [] {
         std::string text;
         // Counts from 0 to 100000 inclusive, so there are 100,001 records: one more than allowed,
         // which is where the reported line and record come from.
         for (int i = 0; i <= 100000; ++i) text += "r" + std::to_string(i) + ",v\n";
         return text;
       }(),
       "Unable to parse CSV file", "invalidCSV",
       R"j({"code":"tooManyRecords","field":1,"line":100001,)j"
       R"j("reason":"more records than the import takes in one file, reached on line 100001 (record 100001)",)j"
       R"j("record":100001})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Preview(c.name, c.file);
    // The preview answers 200 and describes the problem in its body; the import of the same file
    // below answers 400 with the short text. The code in the header is the same for both.
    ASSERT_EQ(r.status, 200) << r.body;
    auto reply = boost::json::parse(r.body).as_object();
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(boost::json::serialize(reply["problem"]), c.problem);
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code);
    // The import itself answers as it always has.
    auto imported = UploadFile(c.name, c.file);
    EXPECT_EQ(imported.status, 400);
    EXPECT_EQ(imported.body, std::string(c.error) + "\n");
    EXPECT_EQ(imported.Header("X-Error-Code").value_or(""), c.code);
  }
  // A sheet the reader refuses names the row it stopped in.
  const std::string book = Workbook("[['h1','h2'], ['a','b'], ['c','d']]");
  // Copies the archive entry by entry and changes only the cell reference B3 to 3B in the sheet.
  // The zip and the workbook around it stay intact, so it opens, and reading fails in row 3, the
  // one with 'c' and 'd'.
  const std::string patch =
      "import zipfile, sys\nsrc = zipfile.ZipFile(sys.argv[1])\nout = zipfile.ZipFile(sys.argv[2], 'w')\n"
      "for i in src.infolist():\n    d = src.read(i.filename)\n"
      "    if i.filename.startswith('xl/worksheets/'): d = d.replace(b'r=\"B3\"', b'r=\"3B\"')\n"
      "    out.writestr(i, d)\nout.close()\n";
  std::ofstream(tmp_ / "in.xlsx", std::ios::binary) << book;
  std::ofstream(tmp_ / "patch.py") << patch;
  // If the patch did not run, the rest would judge a missing file, so the test stops here.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (tmp_ / "patch.py").string() + " " + (tmp_ / "in.xlsx").string() + " " +
                         (tmp_ / "out.xlsx").string()).c_str()), 0);
  const std::string broken = ReadWholeFile(tmp_ / "out.xlsx").value_or("");
  for (const char* f : {"in.xlsx", "out.xlsx", "patch.py"}) std::filesystem::remove(tmp_ / f);
  auto sheet = PreviewJson("broken.xlsx", broken);
  EXPECT_EQ(sheet["error"], "Unable to read Excel file");
  EXPECT_EQ(sheet["problem"].at("code"), "sheet");
  EXPECT_EQ(sheet["problem"].at("row"), 3);
  auto refused = UploadFile("broken.xlsx", broken);
  EXPECT_EQ(refused.body, "Unable to read Excel file\n");
  // A different code from invalidWorkbook, which is for a file that does not open as a workbook at
  // all.
  EXPECT_EQ(refused.Header("X-Error-Code").value_or(""), "invalidSheet");
  EXPECT_FALSE(srv_->ReadFile("data/customers.json").has_value());
}

TEST_F(ImportTest, PreviewTakesOnlyOneAndKeepsTheFormsOwnErrors) {
  const std::string csv = "n,v,d\nAcme,1,need\n";
  // Only the exact text 1 switches the preview on. Any other value is refused, the empty one
  // included, since treating it as "no preview" would save data the sender wanted only to look at.
  for (const char* value : {"0", "true", "", "yes", "1%201"}) {
    auto r = Preview("a.csv", csv, value);
    EXPECT_EQ(r.status, 400) << value;
    EXPECT_EQ(r.Header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));
    // The message quotes the decoded value, so the encoded one is expected with its blank.
    // Comparing against a std::string compares the text and not two pointers.
    EXPECT_EQ(r.body, "Invalid preview \"" + std::string(value == std::string("1%201") ? "1 1" : value) + "\": use 1\n");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "invalidPreview");
  }
  EXPECT_FALSE(srv_->ReadFile("data/customers.json").has_value()) << "a refused preview never imports";
  FormBody other = BuildMultipartForm({{"other", csv, "a.csv", ""}});
  auto r = srv_->Request("POST", "/api/customers/import?preview=1",
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", other.contentType}}, other.body);
  // A form without the file part is a fault of the request, not of a file, so it stays 400 even
  // with a valid preview=1.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Unable to get file\n");
}

TEST_F(ImportTest, BlankDescriptionDuplicatesAreMarkedWhileTheImportAnswersAsBefore) {
  // Stores a customer with a blank description, which every row of the next file then matches
  // under the default rule.
  ExpectCounts(UploadFile("seed.csv", "n,v,d\nStored,1,\n"), 1, 0);
  const std::string companies = "n,v,d\nAcme,1,\nBeta,1,\nGamma,1,\nDelta,1,\nEta,1,\n";

  auto preview = PreviewJson("c.csv", companies);
  EXPECT_EQ(Int(preview, "duplicateCount"), 5);
  // Tells how many of the duplicates match only because both descriptions are blank; here that is
  // all five.
  EXPECT_EQ(Int(preview, "emptyDescriptionCount"), 5);
  for (const auto& row : preview["rows"].as_array()) {
    EXPECT_EQ(row.at("fate"), "duplicate");
    EXPECT_EQ(row.at("emptyDescription"), true) << boost::json::serialize(row);
  }
  // By name they are new, and nothing is marked.
  auto byName = PreviewJson("c.csv", companies, "match=name");
  EXPECT_EQ(Int(byName, "importedCount"), 5);
  // The key is left out when there is nothing to report, so the test asks for its absence and not
  // for zero.
  EXPECT_EQ(byName.if_contains("emptyDescriptionCount"), nullptr);
  EXPECT_EQ(byName["rows"].as_array()[0].as_object().if_contains("emptyDescription"), nullptr);
  // Duplicates of a written description are not marked either.
  auto written = PreviewJson("w.csv", "n,v,d\nA,1,same\nB,1,same\n");
  EXPECT_EQ(Int(written, "duplicateCount"), 1);
  EXPECT_EQ(written.if_contains("emptyDescriptionCount"), nullptr);
  EXPECT_EQ(written["rows"].as_array()[1].as_object().if_contains("emptyDescription"), nullptr);

  // The import without a choice keeps its documented rule and reply, byte for byte.
  ExpectCounts(UploadFile("c.csv", companies), 0, 5);
  ExpectCounts(UploadWith("match=description", "c.csv", companies), 0, 5);
  ExpectCounts(UploadWith("match=name", "c.csv", companies), 5, 0);
  // The seed and the five rows imported by name. The two imports before that saved nothing.
  EXPECT_EQ(StoredDescriptions().size(), 6u);
}

TEST_F(ImportTest, EachMatchRuleJudgesTheStoredAndTheEarlierRows) {
  // Columns A-I, the owner (J, not read), contact (K), phone (L), e-mail (M).
  const std::string header = "n,v,d,s,t,m,st,r,p,o,c,phone,email\n";
  // The two stored customers supply one match for each rule: the name Acme, two descriptions, the
  // phone digits 86101234 and an address in mixed case.
  const std::string seed = header + "Acme,1,d-acme,,,,,,,,,+86 10 1234,ACME@x.cn\nOther,1,stored d,,,,,,,,,,\n";
  // Row 2 has Acme's phone with other separators, and row 3 has no phone, so the phone rule treats
  // them differently. Rows 4 and 5 have no name or description but share the digits 55501 and an
  // address that differs only in case. Row 6 shares just a description with the store.
  const std::string file = header +
                           " acme ,1,d-acme,,,,,,,,,86-10-1234,acme@X.cn \n"  // row 2
                           "ACME,1,d-acme,,,,,,,,,,acme@x.cn\n"              // row 3
                           ",1,,,,,,,,,,555 01,new@x.cn\n"                  // row 4
                           ",1,,,,,,,,,,(555) 01,NEW@x.cn\n"                // row 5
                           "Zed,1,stored d,,,,,,,,,,\n";                      // row 6
  // One letter or digit per row from row 2 on. In "ddn4d" rows 2, 3 and 6 match stored customers,
  // row 4 is new and row 5 repeats row 4, which gives 1 imported and 4 duplicates.
  struct Case {
    const char* match;  // empty: no parameter
    const char* fates;  // per row: n new, d a stored customer's duplicate, a digit: that row's
    int imported;
    int duplicates;
  } cases[] = {
      // By description: "d-acme" and "stored d" are stored, the second blank one repeats the first.
      {"", "ddn4d", 1, 4},
      {"description", "ddn4d", 1, 4},
      // By name " acme " and "ACME" are the stored "Acme"; rows without a name never match.
      {"name", "ddnnn", 3, 2},
      // By the phone's digits; a row without a phone is new.
      {"phone", "dnn4n", 3, 2},
      // By the e-mail, letter case and spaces aside.
      {"email", "ddn4n", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    // Without this the customers imported by one case would be in the store for the next and
    // change its fates.
    SetUp();  // a new server on an empty data folder
    ExpectCounts(UploadFile("seed.csv", seed), 2, 0);
    const std::string choice = *c.match == '\0' ? "" : std::string("match=") + c.match;
    auto preview = PreviewJson("f.csv", file, choice);
    std::string fates;
    for (const auto& row : preview["rows"].as_array()) {
      const auto& o = row.as_object();
      if (o.at("fate") == "new") {
        fates += 'n';
      } else if (const auto* earlier = o.if_contains("duplicateOfRow")) {
        // Row numbers here have one digit, so each row adds exactly one character to the string.
        fates += std::to_string(earlier->to_number<int>());
      } else {
        fates += 'd';
      }
    }
    EXPECT_EQ(fates, c.fates);
    EXPECT_EQ(Int(preview, "importedCount"), c.imported);
    EXPECT_EQ(Int(preview, "duplicateCount"), c.duplicates);
    auto r = choice.empty() ? UploadFile("f.csv", file) : UploadWith(choice, "f.csv", file);
    // The import must reach the same counts as the preview just made under the same rule.
    ExpectCounts(r, c.imported, c.duplicates);
  }
}

TEST_F(ImportTest, AnUnknownMatchOrShortRowsValueIsRefusedBeforeReading) {
  // Values must match exactly: "Name" is refused for its capital, and an empty value is not the
  // same as leaving the parameter out. With preview=1 the answer is 400 as well, because the
  // request is wrong and not the file.
  struct Case {
    const char* query;
    const char* text;
    const char* code;
  } cases[] = {
      {"match=title", "Invalid match \"title\": use description, name, phone or email", "invalidMatch"},
      {"match=", "Invalid match \"\": use description, name, phone or email", "invalidMatch"},
      {"match=Name", "Invalid match \"Name\": use description, name, phone or email", "invalidMatch"},
      {"preview=1&match=x", "Invalid match \"x\": use description, name, phone or email", "invalidMatch"},
      {"shortRows=drop", "Invalid shortRows \"drop\": use skip or refuse", "invalidShortRows"},
      {"preview=1&shortRows=", "Invalid shortRows \"\": use skip or refuse", "invalidShortRows"},
  };
  for (const auto& c : cases) {
    auto r = UploadWith(c.query, "a.csv", "n,v,d\nAcme,1,need\n");
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code);
  }
  // The file sent with each case is valid and has one new row, so it would have been saved if a
  // bad choice had been ignored.
  EXPECT_FALSE(srv_->ReadFile("data/customers.json").has_value());
}

TEST_F(ImportTest, ShortRowsAreRefusedByDefaultAndSetAsideOnRequest) {
  const std::string csv =
      "name,version,description,solution\r\n"
      "Acme,1,need a,s\r\n"
      "Short,1,need b\r\n"           // row 3, three fields of four
      "Beta,1,\"two\r\nlines\",s\r\n"  // row 4, lines 4-5
      "Lone\r\n"                      // row 5, line 6
      "Gamma,1,need c,s\r\n";
  EXPECT_EQ(UploadFile("s.csv", csv).status, 400) << "the documented refusal stays the default";
  // Naming the default explicitly gives the same refusal.
  EXPECT_EQ(UploadWith("shortRows=refuse", "s.csv", csv).status, 400);

  auto preview = PreviewJson("s.csv", csv, "shortRows=skip");
  EXPECT_EQ(Int(preview, "importedCount"), 3);
  EXPECT_EQ(Int(preview, "skippedCount"), 2);
  // The short rows are part of skippedCount and not an addition to it: 3 imported and 2 skipped
  // make the 5 rows.
  EXPECT_EQ(Int(preview, "shortRowCount"), 2);
  const auto& rows = preview["rows"].as_array();
  ASSERT_EQ(rows.size(), 5u);
  // The fields that are present are still shown, and "fields" gives their number: 3 where the
  // header has 4.
  EXPECT_EQ(boost::json::serialize(rows[1]),
            R"j({"customer":{"customerName":"Short","intendedProduct":"","version":"1","description":"need b",)j"
            R"j("solution":"","type":"","module":"","statusProgress":"","reporter":""},"fate":"skipped","fields":3,)j"
            R"j("line":3,"row":3,"shortRow":true})j");
  EXPECT_EQ(rows[3].at("line"), 6);
  EXPECT_EQ(rows[3].at("fields"), 1);
  EXPECT_EQ(rows[2].at("fate"), "new");
  EXPECT_EQ(rows[2].as_object().if_contains("shortRow"), nullptr);

  auto imported = UploadWith("shortRows=skip", "s.csv", csv);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // With shortRows=skip the reply has two more keys, which list where the rows left out are, so
  // ExpectCounts cannot be used here.
  EXPECT_EQ(imported.body,
            "{\"duplicateCount\":0,\"importedCount\":3,\"message\":\"Customers imported successfully\","
            "\"shortRowCount\":2,\"shortRows\":[{\"fields\":3,\"line\":3,\"row\":3},"
            "{\"fields\":1,\"line\":6,\"row\":5}]}\n");
  EXPECT_EQ(StoredDescriptions(), (std::vector<std::string>{"need a", "two\nlines", "need c"}));

  // A row longer than the header is still a broken file.
  auto longer = UploadWith("shortRows=skip", "l.csv", "a,b\n1,2\n1,2,3\n");
  EXPECT_EQ(longer.status, 400);
  EXPECT_EQ(longer.Header("X-Error-Code").value_or(""), "invalidCSV");
  // A workbook has no short rows: its rows end at their last filled cell.
  auto book = PreviewJson("b.xlsx", Workbook("[['h1','h2','h3'], ['A','1'], ['B','2','x']]"), "shortRows=skip");
  std::filesystem::remove(tmp_ / "book.xlsx");
  EXPECT_EQ(Int(book, "importedCount"), 2);
  // The key is present with the value 0 because skipping was asked for. Were it missing, Int would
  // give -1.
  EXPECT_EQ(Int(book, "shortRowCount"), 0);
}

}  // namespace
}  // namespace crm::test
