// Malformed and hostile requests against the real server, as exact bytes on
// fresh connections. Each must get a clear 4xx (protocol garbage may instead
// end the connection without an answer); after each one the server still
// answers, both data files are byte for byte what they were, and no
// temporary file is left in ./data or in the server's TMPDIR.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;

// Sends hand-built byte strings to a running server and judges both the reply and what the server
// has on disk afterwards. Helpers such as Request, Chunked and Upload only build bytes; Send opens
// a connection for them and turns what comes back into an Exchange. Each test fills a table of
// Case rows for RunCases, which sends one row, checks status, text and redirect, and then runs
// ExpectIntact before the next row. The fixture must have started the server and taken its
// snapshots of the data files first, because ExpectIntact compares against them. After each test,
// TearDown searches the server's output for the signing key, the password and the token.
constexpr std::string_view kKey = "hostile-input-signing-key-8e2a-5d17c3";
// Given to the server as ADMIN_PASSWORD and used again for the login in StartServer, so the two
// must stay the same value. It is also one of the strings searched for in the server's output.
constexpr std::string_view kPassword = "hostile-input-pw-61bf";
// Stored in the data files; no answer to a hostile request may carry it.
constexpr std::string_view kMarker = "MARKER-c0ffee-7731";

// What came back on one connection.
struct Exchange {
  // Holds the first status line on the connection. If the server sends an interim 100 first, this
  // is 100 even when a final answer follows, and RunCases relies on that.
  int status = 0;        // 0: no status line arrived
  std::string head;      // status line and header fields
  // Everything read after the blank line, not cut to Content-Length. Bytes that arrive in the same
  // read beyond the announced length stay in it.
  std::string body;
  // Stays false when the answer was complete by its Content-Length, because Send then stops
  // reading without waiting to see the end.
  bool closed = false;   // the server ended the connection
  // Also set when no connection could be made at all.
  bool timedOut = false; // neither an answer nor the end within the wait
};

// Finds the first field with this name, ignoring case, and returns its value without leading
// spaces. An absent field and an empty value both give an empty string, so callers can't tell them
// apart.
std::string HeaderValue(const std::string& head, std::string_view name) {
  size_t pos = 0;
  // Starting at the first line break skips the status line. Each hit leaves pos just after a CRLF,
  // so a name matches only at the start of a line and not inside another field's value.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // The size test comes first because it keeps both the index of the colon and the range
    // compared by std::equal inside head. pos is never past the end here, so the subtraction can't
    // wrap.
    if (head.size() - pos > name.size() && head[pos + name.size()] == ':' &&
        std::equal(name.begin(), name.end(), head.begin() + static_cast<long>(pos), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      size_t start = pos + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      // Send cuts the head before the blank line, so the last field has no CRLF after it. find
      // then gives npos, the count becomes huge, and substr takes the rest of the string.
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

// Sends the bytes on a new connection (optionally ending our side after
// them), then reads one answer, or up to the end of the connection.
Exchange Send(uint16_t port, const std::string& bytes, bool halfClose) {
  // No failure here is a test failure by itself: it is recorded in the Exchange, and the caller
  // decides whether an ended connection or a missing answer is acceptable for the case.
  Exchange ex;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A negative fd short-circuits the test, so connect is never called on it. The close below then
  // runs only for a socket that was really opened.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    // With status 0 and closed false, a failed connect can't pass as dropped garbage in RunCases,
    // so it is reported as a failure even for cases that allow the connection to end.
    ex.timedOut = true;
    return ex;
  }
  // The server may answer and stop reading before all is sent: a failed send
  // is not the test's concern, the answer is.
  for (size_t off = 0; off < bytes.size();) {
    // send may take only part of a large body, so the loop continues from the offset reached.
    // Without MSG_NOSIGNAL, writing after the server has closed would raise SIGPIPE and end the
    // whole test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Only the sending direction is closed, so the answer can still be read. It lets the server see
  // the end of a message that was cut off; otherwise it could go on waiting for the missing bytes.
  if (halfClose) ::shutdown(fd, SHUT_WR);

  std::string in;
  // One deadline covers the whole answer, not each read, so a server that drips out bytes can't
  // stretch the wait. It starts after sending, on the steady clock, which clock changes don't
  // affect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;  // bytes of a complete answer, once known
  for (;;) {
    // The head is cut out and parsed once, when the blank line first appears; after that headEnd
    // is set and the first test fails at once. The search covers all of in, so a blank line split
    // across two reads is still found.
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      ex.head = in.substr(0, headEnd);
      // Without this field want stays npos, and reading goes on until the server closes or the
      // deadline passes. An interim 100 has no length either, so the loop reads on past it.
      const std::string length = HeaderValue(ex.head, "Content-Length");
      // The 4 is the length of the blank-line marker. With headEnd at 120 and a length of 30, the
      // answer is complete at 154 bytes.
      if (!length.empty()) want = headEnd + 4 + std::strtoull(length.c_str(), nullptr, 10);
    }
    if (want != std::string::npos && in.size() >= want) break;
    // Truncated to whole milliseconds, so less than one millisecond left counts as none. This
    // avoids calling poll with a timeout of 0 again and again at the very end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ex.timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Both a timeout and an interrupted call go back to the top, where the deadline is looked at
    // again. The cast to int is harmless because at most 20000 milliseconds are left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly end (0) and an error such as a reset both count as the server ending the
    // connection. Bytes received before that are kept and still yield a status.
    if (n <= 0) {
      ex.closed = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 " is nine characters long, so the number starts at offset 9: "HTTP/1.1 400 Bad
  // Request" gives 400. Anything that doesn't begin like HTTP/1.x leaves the status at 0.
  if (in.starts_with("HTTP/1.")) ex.status = std::atoi(in.c_str() + 9);
  if (headEnd != std::string::npos) ex.body = in.substr(headEnd + 4);
  ::close(fd);
  return ex;
}

// Nothing is escaped, normalised or checked here, so a target with dot-dot segments or backslashes
// goes out exactly as written. Callers that bring their own Content-Length or Transfer-Encoding
// pass addLength as false, or the message would carry a second framing field.
std::string Request(std::string_view method, std::string_view target, const HeaderList& headers,
                    std::string_view body = {}, bool addLength = true) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // POST and PUT get a length even for an empty body, so "Content-Length: 0" is sent. A GET or
  // DELETE without a body gets none.
  if (addLength && (!body.empty() || method == "POST" || method == "PUT")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// `count` lines of the same record.
std::string ManyRecords(size_t count, const std::string& record) {
  // Each record gets a newline, the last one included. In a CSV the first line is the header, so
  // 100001 lines of "r,v" are 100,000 data records, and 40001 lines of 49 commas are 2,000,050
  // empty fields.
  std::string text;
  text.reserve(count * (record.size() + 1));
  for (size_t i = 0; i < count; ++i) text.append(record).push_back('\n');
  return text;
}

// `count` times 你 in GBK: not UTF-8, so converted from GB18030 (to half as much again).
std::string GbkText(size_t count) {
  // Each character is two bytes here and three in UTF-8. A count of 35 << 20 therefore makes 70
  // MiB of input that grows to 105 MiB once converted.
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) text.append("\xC4\xE3");
  return text;
}

// Chunked("null", 4) gives "4\r\nnull\r\n0\r\n\r\n", 14 bytes. Wrapping that again with chunks of
// 64 gives one outer chunk of size "e". The chunk size must be above zero, or the loop would not
// advance; an empty body yields just the closing chunk.
std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  char size[32];
  for (size_t off = 0; off < body.size(); off += chunk) {
    // The last chunk may be shorter. Its size line has to give the real count in hex, or the
    // framing would be broken where a case means it to be valid.
    const size_t n = std::min(chunk, body.size() - off);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out.append(size).append(body.substr(off, n)).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// Workbooks written byte by byte by a small zip writer, so that sizes and
// contents can lie: a valid skeleton, and hostile variants of it.
constexpr const char* kWorkbookScript = R"PY(
import struct, sys, zlib
out, secret_path = sys.argv[1], sys.argv[2]

def write_zip(path, entries):
    # entries: (name, data, declared uncompressed size or None)
    blob, central = b"", b""
    for name, data, declared in entries:
        name = name.encode()
        comp = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = comp.compress(data) + comp.flush()
        crc = zlib.crc32(data) & 0xffffffff
        size = len(data) if declared is None else declared
        local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(packed), size, len(name), 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(packed), size,
                               len(name), 0, 0, 0, 0, 0, len(blob)) + name
        blob += local + name + packed
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(blob), 0)
    open(path, "wb").write(blob + central + end)

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
         '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
         '</Types>')
ROOT_RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
             '<Relationship Id="rId1" Type="' + REL + '/officeDocument" Target="xl/workbook.xml"/></Relationships>')
def workbook(doctype=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>' + doctype + '<workbook ' + NS + ' xmlns:r="' + REL + '">'
            '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')
def rels(sheet_target="worksheets/sheet1.xml", shared=False):
    extra = ('<Relationship Id="rId2" Type="' + REL + '/sharedStrings" Target="sharedStrings.xml"/>' if shared else "")
    return ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="' + REL + '/worksheet" Target="' + sheet_target + '"/>' + extra + '</Relationships>')
def cell(ref, text):
    return '<c r="' + ref + '" t="inlineStr"><is><t>' + text + '</t></is></c>'
HEADER = '<row r="1">' + cell("A1", "name") + cell("B1", "version") + cell("C1", "description") + '</row>'
def sheet(rows="", doctype="", padding=b""):
    head = ('<?xml version="1.0" encoding="UTF-8"?>' + doctype + '<worksheet ' + NS + '><sheetData>' + HEADER + rows).encode()
    return head + padding + b'</sheetData></worksheet>'

def book(path, sheet_xml, wb=None, wb_rels=None, extra=(), sheet_declared=None):
    write_zip(path, [("[Content_Types].xml", TYPES.encode(), None), ("_rels/.rels", ROOT_RELS.encode(), None),
                     ("xl/workbook.xml", (wb or workbook()).encode(), None),
                     ("xl/_rels/workbook.xml.rels", (wb_rels or rels()).encode(), None),
                     ("xl/worksheets/sheet1.xml", sheet_xml, sheet_declared)] + list(extra))

data_row = lambda text: '<row r="2">' + cell("A2", "Evil") + cell("B2", "1") + cell("C2", text) + '</row>'
book(out + "/control.xlsx", sheet())
spaces = b" " * (16 << 20)
book(out + "/bomb_ratio.xlsx", sheet(padding=spaces))
packed = len(zlib.compress(sheet(padding=spaces), 9))
book(out + "/bomb_lying.xlsx", sheet(padding=spaces), sheet_declared=packed * 2)
book(out + "/many_entries.xlsx", sheet(),
     extra=[("xl/media/image%d.bin" % i, b"x", None) for i in range(1200)])
laughs = '<!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaa">' + "".join(
    '<!ENTITY %s "%s">' % (chr(98 + i), ("&" + chr(97 + i) + ";") * 10) for i in range(9)) + ']>'
book(out + "/laughs.xlsx", sheet(data_row("&j;"), laughs))
xxe = '<!DOCTYPE worksheet [<!ENTITY x SYSTEM "file://' + secret_path + '">]>'
book(out + "/xxe_sheet.xlsx", sheet(data_row("&x;"), xxe))
book(out + "/xxe_workbook.xlsx", sheet(data_row("plain")),
     wb=workbook('<!DOCTYPE workbook [<!ENTITY x SYSTEM "file://' + secret_path + '">]>'))
shared = ('<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE sst [<!ENTITY % p SYSTEM "file://' + secret_path + '">%p;]>'
          '<sst ' + NS + ' count="1" uniqueCount="1"><si><t>x</t></si></sst>')
book(out + "/xxe_shared.xlsx", sheet('<row r="2"><c r="A2" t="s"><v>0</v></c><c r="B2" t="s"><v>0</v></c></row>'),
     wb_rels=rels(shared=True), extra=[("xl/sharedStrings.xml", shared.encode(), None)])
book(out + "/rel_traversal.xlsx", sheet(), wb_rels=rels("../../../data/customers.json"))
)PY";

// The helpers and the state are static, so that StartServer can be handed to suite.Run and
// ExpectIntact to RunCases as plain function pointers.
class HostileInputTest : public ::testing::Test {
 protected:
  // StartServer uses ASSERT macros, which only leave that function. Turning the result of Run into
  // an ASSERT here stops the test body from running against a server that isn't ready.
  void SetUp() override { ASSERT_TRUE(suite.Run(&StartServer)) << kSuiteSetUpFailed; }
  // The log must hold no secret after whatever the test sent.
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed, and StartServer may not have got as far as
    // creating the server, hence the null test.
    if (srv != nullptr) ExpectNoSecretsInOutput(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static void StartServer() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories. TearDownTestSuite removes the whole tree.
    base = fs::temp_directory_path() / ("crm-hostile-" + std::to_string(::getpid()));
    spool = base / "spool";
    books = base / "books";
    fs::create_directories(spool);
    fs::create_directories(books);
    // TMPDIR points into a directory of the test's own, so anything found there in ExpectIntact
    // was left by this server. The directory is created above, before the server starts.
    srv = new ServerProcess({{"JWT_SECRET", std::string(kKey)},
                              {"ADMIN_PASSWORD", std::string(kPassword)},
                              {"TMPDIR", spool.string()}});
    // PathsAndEscapes compares an answer with exactly this text, so the two have to change
    // together.
    srv->WriteFile("frontend/index.html", "<p>index</p>");
    auto login = srv->Request("POST", "/api/login", {},
                               R"({"username":"admin","password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(login.status, 200);
    token = std::string(boost::json::parse(login.body).as_object()["token"].as_string());
    // All three records carry the marker as their name. The first one's id is kept as the target
    // for deletes and updates that must not take effect.
    for (int i = 0; i < 3; ++i) {
      auto r = Authed("POST", "/api/customers",
                      R"({"customerName":")" + std::string(kMarker) + R"(","description":"row )" +
                          std::to_string(i) + R"("})");
      ASSERT_EQ(r.status, 201);
      if (i == 0) customerId = std::string(boost::json::parse(r.body).as_object()["id"].as_string());
    }
    auto f = Authed("POST", "/api/followups",
                    R"({"customerName":")" + std::string(kMarker) + R"(","followUpTime":"2030-01-01T00:00:00Z"})");
    ASSERT_EQ(f.status, 201);
    // Read only after the fixture records have been created, since ExpectIntact compares byte for
    // byte with these copies. This relies on the server having written a change to disk by the
    // time it answers 201. A missing file reads as an empty string here and in the later check
    // alike.
    customers = srv->ReadFile("data/customers.json").value_or("");
    followUps = srv->ReadFile("data/followups.json").value_or("");
    history = srv->ReadFile("data/history.jsonl").value_or("");
  }
  // The workbooks take a few seconds to write; only the upload cases need them.
  static void WriteBooks() {
    const fs::path script = base / "books.py";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the script.
    std::ofstream(script) << kWorkbookScript;
    // The last argument is the real customers file, which the external entities in the workbooks
    // point to. If a parser resolved one, the marker could turn up in an answer, or the import
    // could change the stored data.
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + books.string() + " " +
                            (srv->Dir() / "data/customers.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // The server goes first, because the directory removed below holds its TMPDIR.
    delete srv;
    srv = nullptr;
    fs::remove_all(base);
  }

  // Uses the client of ServerProcess and so sends well-formed requests. Fixture records and the
  // checks after a hostile request go this way, while hostile bytes go through Send.
  static HttpResponse Authed(std::string_view method, std::string_view target, std::string_view body = {}) {
    return srv->Request(method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  static HeaderList Auth() { return {{"Authorization", "Bearer " + token}}; }
  // A workbook that can't be read gives an empty string, so callers should check that the script
  // really wrote its output.
  static std::string Book(const std::string& name) {
    return ReadWholeFile(books / name).value_or("");
  }
  // Returns the request as bytes without sending it. The part's content type is the same for each
  // upload, which leaves the file name and the content as the only things that vary between cases.
  static std::string Upload(const std::string& fileName, const std::string& content) {
    FormBody form = BuildMultipartForm({{"file", content, fileName, "application/octet-stream"}});
    return Request("POST", "/api/customers/import", {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}},
                   form.body);
  }
  // Takes a form that is already built, and possibly cut or altered. The length is computed from
  // the altered body, so the HTTP message is complete and only the form inside it is broken.
  static std::string Form(const FormBody& form) {
    return Request("POST", "/api/customers/import",
                   {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}}, form.body);
  }

  // The server answers, the files are untouched and nothing temporary is left.
  static void ExpectIntact(const std::string& what) {
    // Fatal, because the remaining checks need a live server. It leaves only this function, so
    // RunCases still goes on to the next case.
    ASSERT_TRUE(srv->Running()) << what << ": the server is gone; stderr:\n" << srv->Stderr();
    HttpResponse list = Authed("GET", "/api/customers");
    EXPECT_EQ(list.status, 200) << what;
    // A 200 alone could come with an empty list; finding the marker shows that the stored records
    // are still served.
    EXPECT_NE(list.body.find(kMarker), std::string::npos) << what;
    EXPECT_EQ(srv->ReadFile("data/customers.json").value_or(""), customers) << what;
    EXPECT_EQ(srv->ReadFile("data/followups.json").value_or(""), followUps) << what;
    EXPECT_EQ(srv->ReadFile("data/history.jsonl").value_or(""), history) << what;
    // Any other name in the directory counts as a leftover, so a new data file of the server has
    // to be added to this list.
    for (const auto& entry : fs::directory_iterator(srv->Dir() / "data")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "customers.json" || name == "followups.json" || name == "history.jsonl") << what << ": left " << name;
    }
    // A spooled body is removed when its connection is done with it, which
    // may be a moment after the answer.
    bool empty = false;
    // Polls up to 300 times with 10 ms between tries, about 3 seconds in all, and stops as soon as
    // the directory is empty. The assignment inside the condition keeps the last result for the
    // check below.
    for (int i = 0; i < 300 && !(empty = fs::is_empty(spool)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // GoogleTest evaluates the streamed message only when the check fails. That matters here,
    // because an iterator over an empty directory must not be dereferenced.
    EXPECT_TRUE(empty) << what << ": " << fs::directory_iterator(spool)->path();
  }

  static void ExpectNoSecretsInOutput(const std::string& after) {
    for (const std::string& out : {srv->Stderr(), srv->Stdout()}) {
      EXPECT_EQ(out.find(kKey), std::string::npos) << "the signing key was logged after " << after;
      EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password was logged after " << after;
      // Searching for an empty string succeeds at position 0, so without this test a run whose
      // login failed would also report a logged token.
      if (!token.empty()) {
        EXPECT_EQ(out.find(token), std::string::npos) << "a token was logged after " << after;
      }
    }
  }

  static SuiteSetUp suite;
  // Owned by the fixture: created in StartServer, deleted and reset to null in TearDownTestSuite.
  static ServerProcess* srv;
  static std::string token;
  // Id of an existing record, so a request wrongly accepted for it changes customers.json and is
  // noticed.
  static std::string customerId;
  // These three are the contents of the data files right after set-up. They are never refreshed,
  // so a test that changed stored data on purpose would fail its next ExpectIntact.
  static std::string customers;
  static std::string followUps;
  static std::string history;
  static fs::path base, spool, books;
};
SuiteSetUp HostileInputTest::suite;
ServerProcess* HostileInputTest::srv = nullptr;
std::string HostileInputTest::token;
std::string HostileInputTest::customerId;
std::string HostileInputTest::customers;
std::string HostileInputTest::followUps;
std::string HostileInputTest::history;
fs::path HostileInputTest::base;
fs::path HostileInputTest::spool;
fs::path HostileInputTest::books;

struct Case {
  // The trailing defaults let a row stop after its statuses. Such a row needs a real answer, has
  // no fixed text to compare, and leaves the sending side open.
  Case(std::string n, std::string b, std::vector<int> s, std::string t = "", bool g = false, bool h = false)
      : name(std::move(n)), bytes(std::move(b)), statuses(std::move(s)), text(std::move(t)), garbage(g),
        halfClose(h) {}
  std::string name;
  // Sent by its length, so it may hold NUL bytes. A literal with a NUL inside needs an explicit
  // count, or the string ends there: the "NUL in a value" row passes 40 for that reason.
  std::string bytes;
  std::vector<int> statuses;  // answers that count as right
  // Written without the newline that ends the answer; RunCases adds it. Empty means that the text
  // isn't compared.
  std::string text;           // the answer's text when it is fixed
  bool garbage;               // the connection may end without an answer
  bool halfClose;             // end our side after the bytes (for cut-off messages)
};

// The check arrives as a function pointer because ExpectIntact is a protected member, which this
// free function could not name. Failures don't stop the loop, so one run reports on all rows.
void RunCases(const std::vector<Case>& cases, uint16_t port, void (*intact)(const std::string&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Send(port, c.bytes, c.halfClose);
    const bool answered = std::find(c.statuses.begin(), c.statuses.end(), ex.status) != c.statuses.end();
    // Dropping the connection is accepted only if it really ended. A server that stays silent with
    // the connection open fails the case even when garbage is set.
    const bool droppedGarbage = c.garbage && ex.status == 0 && ex.closed;
    EXPECT_TRUE(answered || droppedGarbage)
        << "status " << ex.status << (ex.timedOut ? " (no answer, connection still open)" : "")
        << (ex.closed ? " (closed)" : "") << "\n" << ex.head << "\n" << ex.body.substr(0, 300);
    // Skipped when the status was already wrong, so one fault isn't reported twice.
    if (!c.text.empty() && answered) {
      EXPECT_EQ(ex.body, c.text + "\n");
    }
    EXPECT_EQ(ex.body.find(kMarker), std::string::npos) << "the answer shows stored data";
    EXPECT_EQ(ex.head.find(kMarker), std::string::npos);
    const std::string location = HeaderValue(ex.head, "Location");
    // Browsers read "//host" and "/\host" as another host, and "://" marks an absolute URL.
    // Without a Location field the value is empty and passes.
    EXPECT_FALSE(location.starts_with("//") || location.starts_with("/\\") ||
                 location.find("://") != std::string::npos)
        << "redirect off the site: " << location;
    // No row lists 100, so the first check would fail too; this one says why. It matters for the
    // upload that asks for 100-continue and has to be refused from its head alone.
    EXPECT_NE(ex.status, 100) << "100 Continue for a refused request";
    // Run after each row and not once at the end, so that damage is pinned on the request that
    // caused it.
    intact(c.name);
  }
}

TEST_F(HostileInputTest, ProtocolGarbageAndFraming) {
  const HeaderList auth = Auth();
  // A ready header line for requests written out by hand. The token is valid, so these requests
  // can't be turned away merely for lacking a login, and the framing itself is put to the test.
  const std::string a = "Authorization: Bearer " + token + "\r\n";
  // A complete, authorised delete of a real record, placed after a body whose end is ambiguous.
  // The closing chunk "0\r\n\r\n" is 5 bytes: a length of 5 ends at the same place, while a length
  // of 80 would take in the start of this request. If it ran as a second request, customers.json
  // would differ.
  const std::string del = "DELETE /api/customers/" + customerId + " HTTP/1.1\r\nHost: x\r\n" + a + "\r\n";
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so the same 4096 bytes
  // are sent on each run and a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // The count is needed because the literal holds zero bytes; without it the string would end
  // after the first four.
  const std::string tlsHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

  // The two 300 MiB rows send a head that announces 314572800 bytes and then no body. Their 413
  // must come from the head alone, since a server that waited for the body would run into the
  // deadline in Send. The rows for bodies over their limits don't set garbage, so a dropped
  // connection isn't enough for them.
  const std::vector<Case> cases = {
      // Request lines.
      {"not HTTP", "GARBAGE\r\n\r\n", {400}, "", true},
      {"method only", "GET\r\n\r\n", {400}, "", true},
      {"HTTP/0.9 request", "GET /\r\n\r\n", {400}, "", true},
      {"extra word in the request line", "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", {400}, "", true},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {400}, "", true},
      {"version in small letters", "GET / http/1.1\r\nHost: x\r\n\r\n", {400}, "", true},
      {"HTTP/2.0 as text", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {400, 505}, "", true},
      {"control byte in the method", std::string("G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n"), {400}, "", true},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", {400}, "", true},
      {"DEL byte in the target", "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", {400}, "", true},
      {"TLS handshake", tlsHello, {400}, "", true, true},
      {"random bytes", noise, {400}, "", true, true},
      {"only line breaks", "\r\n\r\n\r\n\r\n", {400}, "", true, true},
      // Header fields.
      {"bare CR after the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", {400}, "", true},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\rb\r\n\r\n", {400}, "", true},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\0b\r\n\r\n", 40), {400}, "", true},
      // HTTP/1.1 lets a server either refuse a folded line or read it as a space.
      {"folded header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", {200, 400}, "", true},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400}, "", true},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {400}, "", true},
      {"empty field name", "GET / HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", {400}, "", true},
      {"separator in a field name", "GET / HTTP/1.1\r\nHost: x\r\nX(y): z\r\n\r\n", {400}, "", true},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", {400}, "", true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, "", true},
      {"70 KiB field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", {431}, "",
       true},
      {"2000 fields", [] {
         // Each field is short, 37 bytes plus the digits of its index, but the 2000 together come
         // to 80,890 bytes. Here the sum is what's large, unlike the row before with its single
         // long field.
         std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 2000; ++i) s += "X-F" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
         return s + "\r\n";
       }(), {431}, "", true},
      {"70 KiB URL", "GET /static/" + std::string(70 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414, 431}, "", true},
      // Content-Length.
      {"negative length", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a + "Content-Length: -1\r\n\r\n{}", {400}, "", true},
      {"length not a number", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a + "Content-Length: abc\r\n\r\n{}", {400}, "", true},
      {"length with a sign", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a + "Content-Length: +2\r\n\r\n{}", {400}, "", true},
      {"length in hex", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a + "Content-Length: 0x2\r\n\r\n{}", {400}, "", true},
      {"two different lengths", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                    "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", {400}, "", true},
      {"length list", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a + "Content-Length: 2, 40\r\n\r\n{}", {400}, "", true},
      {"length beyond 64 bits", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                    "Content-Length: 99999999999999999999\r\n\r\n{}", {400, 413}, "", true},
      // Transfer-Encoding, and the request smuggling that rides on it.
      {"length and chunked, smuggled delete", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                                  "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + del,
       {400}, "", true},
      {"chunked and length, smuggled delete", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                                  "Transfer-Encoding: chunked\r\nContent-Length: 80\r\n\r\n0\r\n\r\n" + del,
       {400}, "", true},
      {"unknown coding", "PUT /api/customers/none HTTP/1.1\r\nHost: x\r\n" + a +
                             "Transfer-Encoding: gzip\r\n\r\nnull", {400, 501}, "", true},
      {"unknown coding before chunked", "PUT /api/customers/none HTTP/1.1\r\nHost: x\r\n" + a +
                                            "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunked("null", 4),
       {400, 501}, "", true},
      {"chunked twice", "PUT /api/customers/none HTTP/1.1\r\nHost: x\r\n" + a +
                            "Transfer-Encoding: chunked, chunked\r\n\r\n" + Chunked(Chunked("null", 4), 64),
       {400, 501}, "", true},
      {"chunked then identity fields", "PUT /api/customers/none HTTP/1.1\r\nHost: x\r\n" + a +
                                           "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
                                           Chunked("null", 4), {400, 501}, "", true},
      {"xchunked", "PUT /api/customers/none HTTP/1.1\r\nHost: x\r\n" + a + "Transfer-Encoding: xchunked\r\n\r\n" +
                       Chunked("null", 4), {400, 501}, "", true},
      {"chunk size not hex", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                 "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", {400}, "", true},
      {"chunk size overflow", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                  "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       {400, 413}, "", true},
      {"chunk longer than its size", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                         "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", {400}, "", true},
      {"NUL in a chunk extension", std::string("POST /api/customers HTTP/1.1\r\nHost: x\r\n") + a +
                                       "Transfer-Encoding: chunked\r\n\r\n2;x=" + std::string(1, '\0') +
                                       "\r\n{}\r\n0\r\n\r\n", {400}, "", true},
      {"chunked body cut off", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                   "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"cust", {400}, "", true, true},
      {"length body cut off", "POST /api/customers HTTP/1.1\r\nHost: x\r\n" + a +
                                  "Content-Length: 100\r\n\r\n{\"customerName\":", {400}, "", true, true},
      // Bodies over their limits.
      {"9 MiB JSON body", Request("POST", "/api/customers", auth,
                                  R"({"customerName":")" + std::string(9 << 20, 'a') + R"("})"),
       {413}},
      {"9 MiB JSON body, chunked", Request("POST", "/api/customers", {auth[0], {"Transfer-Encoding", "chunked"}},
                                           Chunked(R"({"customerName":")" + std::string(9 << 20, 'a') + R"("})",
                                                   1 << 20), false),
       {413}},
      {"300 MiB upload announced", Request("POST", "/api/customers/import",
                                           {auth[0], {"Content-Type", "multipart/form-data; boundary=b"},
                                            {"Content-Length", std::to_string(300u << 20)}}, "", false),
       {413}},
      {"300 MiB upload expecting 100-continue",
       Request("POST", "/api/customers/import",
               {auth[0], {"Content-Type", "multipart/form-data; boundary=b"},
                {"Content-Length", std::to_string(300u << 20)}, {"Expect", "100-continue"}}, "", false),
       {413}},
  };
  RunCases(cases, srv->Port(), &ExpectIntact);
  // Guards against rows being lost from the table in an edit, which would otherwise go unnoticed
  // because the remaining ones still pass.
  EXPECT_GE(cases.size(), 40u);
}

// Bytes of chunked framing that are neither body nor head: each counts
// against a bound, so that no anonymous client can make the server keep
// what it sends.
TEST_F(HostileInputTest, ChunkExtensionsAndTrailers) {
  // A correct login, so the first row can expect 200. It shows that modest extensions and trailers
  // are accepted, and that the refusals after it come from the amount and not from the feature.
  const std::string login = R"({"username":"admin","password":")" + std::string(kPassword) + "\"}";
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  // The chunk size has to be in hex: this body is 55 bytes long, which gives "37".
  std::snprintf(size, sizeof size, "%zx", login.size());
  auto chunk = [&](const std::string& extensions) { return std::string(size) + extensions + "\r\n" + login + "\r\n"; };
  // Each field is 114 bytes plus the digits of its index. 10000 of them make 1,178,890 bytes, a
  // little over 1 MiB.
  auto trailer = [](size_t fields) {
    std::string t;
    for (size_t i = 0; i < fields; ++i) t += "X-Trailer-" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
    return t;
  };

  // The two rows "without end" never send the line break and keep the connection open. The server
  // has to answer once its bound is reached and can't wait for the line to finish; none of the
  // rows allows a silent close.
  const std::vector<Case> cases = {
      {"short extensions and a short trailer", head + chunk(";a=1;b=\"two\"") + "0;end\r\n" + trailer(3) + "\r\n",
       {200}},
      {"5 KiB of extensions", head + chunk(";a=" + std::string(5 << 10, 'e')) + "0\r\n\r\n", {400, 431}},
      {"a chunk line without end", head + "4;a=" + std::string(1 << 20, 'e'), {400, 431}},
      {"1 MiB of trailer fields", head + chunk("") + "0\r\n" + trailer(10000) + "\r\n", {400, 431}},
      {"a trailer field without end", head + chunk("") + "0\r\nX-T: " + std::string(1 << 20, 't'), {400, 431}},
  };
  RunCases(cases, srv->Port(), &ExpectIntact);
}

TEST_F(HostileInputTest, PathsAndEscapes) {
  const HeaderList auth = Auth();
  // Where 200 is allowed for a delete, the status alone proves nothing and ExpectIntact decides.
  // If "%00" cut the identifier short, the delete would hit the real customer and change the file.
  // Rows that allow 301 rely on RunCases to check where the redirect points.
  const std::vector<Case> cases = {
      {"NUL escape under /static/", Request("GET", "/static/%00", {}), {400, 404}},
      {"NUL escape in a file name", Request("GET", "/static/app%00.js", {}), {400, 404}},
      {"NUL escape as an identifier", Request("GET", "/api/customers/%00", auth), {400, 404}},
      {"NUL escape in a delete", Request("DELETE", "/api/customers/" + customerId + "%00", auth), {200, 400, 404}},
      {"bad escape", Request("GET", "/static/%zz", {}), {400}},
      {"cut escape", Request("GET", "/static/%", {}), {400}},
      {"half escape", Request("GET", "/static/%2", {}), {400}},
      {"bad escape in an API path", Request("DELETE", "/api/customers/%zz", auth), {400}},
      {"bad escape in the import query", Request("POST", "/api/customers/import?%zz=1", auth, "x"), {400}},
      {"invalid UTF-8 as an identifier", Request("DELETE", "/api/customers/%ff%fe" + customerId, auth), {200, 400, 404}},
      // Ways out of ./frontend towards ./data.
      {"dot-dot under /static/", Request("GET", "/static/../../data/customers.json", {}), {301, 400, 404}},
      {"encoded dots", Request("GET", "/static/%2e%2e/%2e%2e/data/customers.json", {}), {301, 400, 404}},
      {"encoded slashes", Request("GET", "/static/..%2f..%2fdata%2fcustomers.json", {}), {301, 400, 404}},
      {"everything encoded", Request("GET", "/static/%2e%2e%2f%2e%2e%2fdata%2fcustomers.json", {}), {301, 400, 404}},
      {"backslashes", Request("GET", "/static/..%5c..%5cdata%5ccustomers.json", {}), {400, 404}},
      {"raw backslashes", Request("GET", "/static/..\\..\\data\\customers.json", {}), {400, 404}},
      {"double encoding", Request("GET", "/static/%252e%252e/%252e%252e/data/customers.json", {}), {400, 404}},
      {"four dots", Request("GET", "/static/....//....//data/customers.json", {}), {301, 400, 404}},
      {"dot-dot-semicolon", Request("GET", "/static/..;/..;/data/customers.json", {}), {301, 400, 404}},
      {"overlong UTF-8 dots", Request("GET", "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/data/customers.json", {}), {400, 404}},
      {"absolute-form target", Request("GET", "http://127.0.0.1/static/../../data/customers.json", {}),
       {301, 400, 404}},
      {"protocol-relative path", Request("GET", "//evil.example/", {}), {301, 400, 404}},
      {"backslash host path", Request("GET", "/\\evil.example/", {}), {200, 301, 400, 404}},
      {"asterisk target", Request("GET", "*", {}), {301, 400, 404}},
  };
  RunCases(cases, srv->Port(), &ExpectIntact);
  // Where those redirects lead: the index page, never the data file.
  HttpResponse r = srv->Request("GET", "/data/customers.json");
  EXPECT_EQ(r.body, "<p>index</p>");
}

TEST_F(HostileInputTest, JsonBodies) {
  const HeaderList auth = Auth();
  // Properly closed and 200,000 bytes long, so only the depth is a reason to refuse it. A parser
  // that recursed once per level without a limit could use up its stack.
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  // Well formed as well: 100,000 openings of five bytes, the value 1 and the closing braces make
  // 600,001 bytes.
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a":)";
    return s + "1" + std::string(100000, '}');
  }();
  // Points at an existing customer, so a body that was wrongly accepted could change
  // customers.json and show up in ExpectIntact.
  const std::string put = "/api/customers/" + customerId;
  // None of these rows may end without an answer, since the HTTP around the bad JSON is valid. The
  // row with a raw NUL passes a length of 22, because the literal would otherwise stop in the
  // middle of the name.
  const std::vector<Case> cases = {
      {"deeply nested arrays", Request("POST", "/api/customers", auth, deepArrays), {400}, "Invalid request body"},
      {"deeply nested objects", Request("POST", "/api/customers", auth, deepObjects), {400}, "Invalid request body"},
      {"deep nesting in a field", Request("PUT", put, auth, R"({"customerName":)" + deepArrays + "}"), {400},
       "Invalid request body"},
      {"deep nesting in a follow-up", Request("POST", "/api/followups", auth, deepObjects), {400},
       "Invalid request body"},
      // Within the login's own 64 KiB body limit.
      {"deep nesting in the login",
       Request("POST", "/api/login", {}, std::string(30000, '[') + std::string(30000, ']')), {400}, "请求参数错误"},
      {"nesting just too deep for a field", Request("PUT", put, auth, R"({"reporter":)" + std::string(20000, '[')),
       {400}, "Invalid request body"},
      {"invalid UTF-8 outside strings", Request("POST", "/api/customers", auth, "\xff{}"), {400}, "Invalid request body"},
      {"invalid UTF-8 user name", Request("POST", "/api/login", {}, "{\"username\":\"\xff\xfe\",\"password\":\"\xc0\xaf\"}"),
       {401}, "用户名或密码错误"},
      {"raw NUL in a string", Request("PUT", put, auth, std::string("{\"customerName\":\"a\0b\"}", 22)), {400},
       "Invalid request body"},
      {"raw line break in a string", Request("PUT", put, auth, "{\"customerName\":\"a\nb\"}"), {400},
       "Invalid request body"},
      {"NaN", Request("PUT", put, auth, R"({"customerName":NaN})"), {400}, "Invalid request body"},
      {"huge exponent", Request("PUT", put, auth, R"({"customerName":1e999999})"), {400}, "Invalid request body"},
      {"trailing comma", Request("PUT", put, auth, R"({"customerName":"x",})"), {400}, "Invalid request body"},
      {"comment", Request("PUT", put, auth, R"({/* x */"customerName":"x"})"), {400}, "Invalid request body"},
      {"unterminated string", Request("PUT", put, auth, R"({"customerName":"x)"), {400}, "Invalid request body"},
      {"notificationSent as text", Request("PUT", "/api/followups/x", auth, R"({"notificationSent":"true"})"), {400},
       "Invalid request body"},
      {"bad escape in a string", Request("PUT", put, auth, R"({"customerName":"\x41"})"), {400}, "Invalid request body"},
      {"cut unicode escape", Request("PUT", put, auth, R"({"customerName":"\u12"})"), {400}, "Invalid request body"},
  };
  RunCases(cases, srv->Port(), &ExpectIntact);
}

TEST_F(HostileInputTest, UploadsAndForms) {
  const HeaderList auth = Auth();
  WriteBooks();
  // The ASSERT in WriteBooks leaves only that helper and not this test, so the result is checked
  // again before the uploads rely on it.
  ASSERT_FALSE(Book("control.xlsx").empty());
  // The control workbook and the header-only CSV files have no data rows, so both counts are zero.
  // The match is exact, including the order of the keys.
  const std::string counts0 = R"({"duplicateCount":0,"importedCount":0,"message":"Customers imported successfully"})";
  // 1001 plain values come before the file part. The missing file name (nullopt) is what makes a
  // part a plain value.
  std::vector<FormPart> manyParts(1001, FormPart{"note", "x", std::nullopt, ""});
  manyParts.push_back({"file", "a,b\n", "x.csv", ""});
  FormBody unterminated = BuildMultipartForm({{"file", "a,b\n1,2\n", "x.csv", ""}});
  // Takes off exactly the length of the closing delimiter line, leaving the part itself complete.
  // The literal has to be as long as the one BuildMultipartForm writes; with another boundary the
  // cut would fall elsewhere.
  unterminated.body.resize(unterminated.body.size() - std::string("--crmTestBoundary7MA4YWxkTrZu0gW--\r\n").size());
  FormBody cutInHeaders = BuildMultipartForm({{"file", "a,b\n1,2\n", "x.csv", ""}});
  // With that 30-character boundary the opening delimiter line takes 34 bytes, so 40 ends the body
  // a few bytes into the first part header.
  cutInHeaders.body.resize(40);
  FormBody noBoundary = BuildMultipartForm({{"file", "a,b\n", "x.csv", ""}});
  // Only the header loses its boundary parameter; the body still uses it. The server has to refuse
  // the form and not guess the boundary from the body.
  noBoundary.contentType = "multipart/form-data";
  FormBody bigValues = BuildMultipartForm(
      {{"a", std::string(11 << 20, 'a'), std::nullopt, ""}, {"b", std::string(11 << 20, 'b'), std::nullopt, ""},
       {"file", "a,b\n", "x.csv", ""}});
  FormBody hugePartHeader = BuildMultipartForm({{"file", "a,b\n", "x.csv", "text/" + std::string(1 << 20, 'x')}});
  const std::vector<std::string> openOrRead = {"Unable to open Excel file", "Unable to read Excel file"};
  // The entity row grows tenfold per level: "a" is 10 characters and each entity repeats the one
  // before it ten times, so "j" would expand to 10 to the power of 10 characters. The ratio row
  // packs 16 MiB of spaces, and the lying one declares only about twice its packed size for the
  // same content.
  std::vector<Case> cases = {
      // The workbooks: the skeleton they share is readable (0 rows imported);
      // every hostile variant of it is refused.
      {"control workbook", Upload("control.xlsx", Book("control.xlsx")), {200}, counts0},
      {"zip bomb by ratio", Upload("bomb.xlsx", Book("bomb_ratio.xlsx")), {400}},
      {"zip bomb lying about its size", Upload("bomb.xlsx", Book("bomb_lying.xlsx")), {400}},
      {"1200 entries", Upload("many.xlsx", Book("many_entries.xlsx")), {400}},
      {"entity expansion in a sheet", Upload("laughs.xlsx", Book("laughs.xlsx")), {400}},
      {"external entity in a sheet", Upload("xxe.xlsx", Book("xxe_sheet.xlsx")), {400}},
      {"external entity in the workbook part", Upload("xxe.xlsx", Book("xxe_workbook.xlsx")), {400}},
      {"parameter entity in shared strings", Upload("xxe.xlsx", Book("xxe_shared.xlsx")), {400}},
      {"sheet target outside the package", Upload("rel.xlsx", Book("rel_traversal.xlsx")), {400}},
      // CSV.
      {"unterminated 12 MiB field", Upload("big.csv", "name,version,description\nA,1,\"" + std::string(12 << 20, 'x')),
       {400}, "Unable to parse CSV file"},
      {"12 MiB field in a short row", Upload("big.csv", "a,b,c\nA," + std::string(12 << 20, 'x') + "\n"), {400},
       "Unable to parse CSV file"},
      {"12 MiB header field", Upload("big.csv", std::string(12 << 20, 'h') + ",b\n"), {200}, counts0},
      // Read from the spooled upload a piece at a time, a CSV holds no more
      // than a sheet may: a field past the records' budget is refused as it grows.
      {"70 MiB field", Upload("big.csv", "a,b\nA," + std::string(70 << 20, 'x') + "\n"), {400},
       "Unable to parse CSV file"},
      {"70 MiB GB18030 field", Upload("big.csv", "a,b\nA," + GbkText(35 << 20) + "\n"), {400},
       "Unable to parse CSV file"},
      {"2,000,001 fields", Upload("wide.csv", ManyRecords(40001, std::string(49, ','))), {400},
       "Unable to parse CSV file"},
      {"100,000 data records", Upload("long.csv", ManyRecords(100001, "r,v")), {400}, "Unable to parse CSV file"},
      // Forms.
      {"1001 parts", Form(BuildMultipartForm(manyParts)), {400}, "Unable to parse form"},
      {"no closing boundary", Form(unterminated), {400}, "Unable to parse form"},
      {"cut inside the part headers", Form(cutInHeaders), {400}, "Unable to parse form"},
      {"no boundary parameter", Form(noBoundary), {400}, "Unable to parse form"},
      {"22 MiB of plain values", Form(bigValues), {400}, "Unable to parse form"},
      {"1 MiB part header", Form(hugePartHeader), {400}},
      {"JSON instead of a form", Request("POST", "/api/customers/import", auth, R"({"file":"a,b"})"), {400},
       "Unable to parse form"},
      // File names that point elsewhere choose the format and nothing else.
      {"upload named ../../data/customers.json", Upload("../../data/customers.json", "x\n\"broken"), {400},
       "Unable to parse CSV file"},
      {"header-only upload named ../../data/customers.json", Upload("../../data/customers.json", "x,y\n"), {200},
       counts0},
      {"upload named ..\\..\\data\\followups.json", Upload("..\\..\\data\\followups.json", "x,y\n"), {200}, counts0},
      {"upload named /etc/passwd.xlsx", Upload("/etc/passwd.xlsx", "root:x:0:0"), {400}, "Unable to open Excel file"},
  };
  RunCases(cases, srv->Port(), &ExpectIntact);
  // The workbook refusals use one of the two workbook texts.
  for (const char* name : {"bomb_ratio.xlsx", "bomb_lying.xlsx", "many_entries.xlsx", "laughs.xlsx", "xxe_sheet.xlsx",
                           "xxe_workbook.xlsx", "xxe_shared.xlsx", "rel_traversal.xlsx"}) {
    // Sent a second time because a Case holds just one fixed text, while either of the two in
    // openOrRead is right for these files.
    Exchange ex = Send(srv->Port(), Upload("book.xlsx", Book(name)), false);
    // Removes the newline that ends the answer. The test for an empty body is needed because
    // size() - 1 would wrap around to a huge number.
    std::string text = ex.body.empty() ? "" : ex.body.substr(0, ex.body.size() - 1);
    EXPECT_TRUE(std::find(openOrRead.begin(), openOrRead.end(), text) != openOrRead.end()) << name << ": " << ex.body;
  }
  // RunCases isn't used in this loop, so the state of the server is checked once here for all
  // eight uploads.
  ExpectIntact("workbook texts");
}

// Every test of this suite runs in a process (and against a server) of its
// own, so this one sends requests that carry the secrets where a careless log
// would print them, and then reads the log of the server that saw them.
// TearDown() reads it once more after every other test's requests.
TEST_F(HostileInputTest, SecretsNeverReachTheLog) {
  const std::string key(kKey), password(kPassword);
  const HeaderList none;
  // The secrets appear in the places a log line is likely to quote: user name, query, header
  // value, header name, request line and body. All of these requests must be refused, and
  // ExpectIntact authenticates with the valid token after each one.
  std::vector<Case> cases = {
      {"password as the user name", Request("POST", "/api/login", none,
                                            R"({"username":")" + password + R"(","password":")" + key + "\"}"),
       {401}},
      {"token in the query", Request("GET", "/api/customers?token=" + token, none), {401}},
      {"token after two spaces", Request("GET", "/api/customers", {{"Authorization", "Bearer  " + token}}), {401}},
      {"token with a tail", Request("GET", "/api/customers", {{"Authorization", "Bearer " + token + "x"}}), {401}},
      {"token as a header name", "GET / HTTP/1.1\r\nHost: x\r\n" + token + "\r\n\r\n", {400}, "", true},
      {"key in a bad request line", "GET /" + key + " \x01HTTP/1.1\r\nHost: x\r\n\r\n", {400}, "", true},
      {"password in a bad body", Request("POST", "/api/customers", Auth(), "{\"" + password + "\":"), {400}},
  };
  // Enough failed logins, each carrying the password, to have the throttle
  // write its line: the log below is the one that saw these requests.
  for (int i = 0; i < 22; ++i) {
    // The appended number makes the password wrong, but the real one is still contained in it, so
    // the search for kPassword would find it if the attempt were logged. 429 is accepted because
    // the throttle may step in along the way.
    cases.push_back({"failed login " + std::to_string(i),
                     Request("POST", "/api/login", none,
                             R"({"username":"admin","password":")" + password + std::to_string(i) + "\"}"),
                     {401, 429}});
  }
  RunCases(cases, srv->Port(), &ExpectIntact);
  // Shows that the captured output is really that of the server which saw these requests. Without
  // it, an empty log would pass the search below.
  EXPECT_NE(srv->Stderr().find("failed logins from"), std::string::npos) << srv->Stderr();
  // TearDown repeats this search, but here the failure message names the requests that carried the
  // secrets.
  ExpectNoSecretsInOutput("the requests that carry them");
}

}  // namespace
}  // namespace crm::test
