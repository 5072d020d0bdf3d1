// The mapped import through the real server (on the data files, and again on
// PostgreSQL: tests/support/suite.cmake): the proposed mapping of a header
// row, every match rule with both modes, the record of imports and their
// undo (with a customer changed in between, after a restart, and by whom),
// our own export imported back onto its records, and the import without the
// new choices answering as it always did.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "support/forged_token.hpp"
#include "support/temp_dir.hpp"

namespace crm::test {
namespace {

// Signs the tokens that As builds and is also given to the server as JWT_SECRET through kEnv. The
// two must stay the same, or the server could not verify a request's token.
constexpr std::string_view kKey = "import-mapping-test-key-4c1e9b-77a0d2";
// "boss" is the default user of Call and Upload, so changing ADMIN_USERNAME means changing those
// defaults and the checks of who imported and who undid.
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", "import-pw"}, {"ADMIN_USERNAME", "boss"}};

// Builds the token by hand instead of logging in, so a test can act under another name by passing
// it. It expires an hour from now. The name is put into the JSON unescaped, so it must hold no
// quotes or backslashes.
HeaderList As(const std::string& user) {
  const std::string claims = R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + R"(,"username":")" + user + "\"}";
  return {{"Authorization", "Bearer " + testing::SignedToken(testing::AlgHeader("HS256"), claims, kKey)}};
}

// A body that is not JSON gives a null value instead of throwing here. Callers that go on to use
// at() on it then throw, which fails the test; Imports checks for an object first.
boost::json::value Json(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

// A reply without the header gives an empty string, so a comparison with an expected code fails in
// the ordinary way.
std::string Code(const HttpResponse& r) { return r.Header("X-Error-Code").value_or(""); }

// Gives "<absent>" for a missing key, for a value that is not a string and for a parent that is
// not an object, so a check can tell these from a stored empty string.
std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string("<absent>");
}

// GoogleTest builds a new fixture for each test, so each one runs against its own server process.
// The exact totals and the counts of import records rely on this: nothing created in one test may
// be there in the next.
class ImportMapping : public ::testing::Test {
 protected:
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                    const std::string& user = "boss") {
    return srv_.Request(method, target, As(user), body);
  }
  // An upload with form values beside the file ("mapping", "hasHeader").
  HttpResponse Upload(const std::string& query, const std::string& name, const std::string& content,
                      const std::vector<std::pair<std::string, std::string>>& values = {},
                      const std::string& user = "boss") {
    // The file is the first part and has a file name. The values that follow have none, which is
    // what makes them plain form fields rather than uploads.
    std::vector<FormPart> parts{{"file", content, name, "application/octet-stream"}};
    for (const auto& [k, v] : values) parts.push_back({k, v, std::nullopt, ""});
    FormBody form = BuildMultipartForm(parts);
    HeaderList headers = As(user);
    // Taken from the same form as the body, because it names the boundary that separates the
    // parts.
    headers.push_back({"Content-Type", form.contentType});
    // The query is passed without its question mark; an empty one leaves the bare path.
    return srv_.Request("POST", "/api/customers/import" + (query.empty() ? "" : "?" + query), headers, form.body);
  }
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/api/customers", body);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and would not compile in a
    // function that returns a string. On failure the caller gets an empty id and the test goes on,
    // already marked as failed.
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(Json(r).at("id").as_string()) : std::string();
  }
  // Returns the raw body so that two states can be compared byte for byte; any status but 200
  // gives an empty string.
  std::string Stored(const std::string& id) {
    auto r = Call("GET", "/api/customers/" + id);
    return r.status == 200 ? r.body : std::string();
  }
  // Every stored customer, newest first, as one text.
  std::string AllCustomers() { return Call("GET", "/api/customers?pageSize=1000").body; }
  // The total counts the stored customers and not those on the page, so a page of one is enough:
  // the undo test reads 3 this way.
  int64_t Total() { return Json(Call("GET", "/api/customers?pageSize=1")).at("total").as_int64(); }
  boost::json::array Imports() {
    auto r = Call("GET", "/api/imports");
    EXPECT_EQ(r.status, 200) << r.raw;
    auto v = Json(r);
    return v.is_object() ? v.at("imports").as_array() : boost::json::array();
  }

  // Tests call Restart() on this same object, so what they stored before must still be found
  // afterwards.
  ServerProcess srv_{kEnv};
};

// ---- The proposal: the field table's labels in both languages, our export's
// titles, and the names other tools give their columns.

TEST_F(ImportMapping, ProposesAFieldForEachKnownHeader) {
  struct Case {
    const char* what;
    std::string header;    // a CSV header line
    std::string proposed;  // the reply's proposedMapping
  };
  // A field goes to the first column that names it: in the last case Phone takes "phone", so 电话,
  // which is proposed as "phone" in the case before, becomes "ignore". The owner column 负责人 is
  // ignored too, since the owner cannot be imported.
  const std::vector<Case> cases = {
      {"another tool, in Chinese", "公司名称,联系人,手机,邮箱,客户状态,负责人,备注",
       R"(["customerName","contactName","phone","email","statusProgress","ignore","description"])"},
      {"another tool, in English", "Company Name,Contact,Mobile,E-mail,Status,Notes,Website",
       R"(["customerName","contactName","phone","email","statusProgress","description","website"])"},
      {"our own export's titles, mixed with other names", "编号/ID,客户名称/Customer name,电话,Tags,公司地址",
       R"(["id","customerName","phone","tags","address"])"},
      {"unknown titles, an empty one, and a field named twice", "Foo,,列1,Phone,电话",
       R"(["ignore","ignore","ignore","phone","ignore"])"},
  };
  for (const auto& c : cases) {
    // One data row with as many cells as the header has.
    const std::string row(static_cast<size_t>(std::count(c.header.begin(), c.header.end(), ',')), ',');
    // The last header has four commas, so its row becomes "x,,,,": five cells of which the first
    // is filled.
    auto r = Upload("preview=1", "f.csv", c.header + "\nx" + row + "\n");
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.raw;
    auto reply = Json(r);
    EXPECT_EQ(boost::json::serialize(reply.at("proposedMapping")), c.proposed) << c.what;
  }
  // Without a header the columns are proposed in the fixed order, and the first row is data.
  auto r = Upload("preview=1", "f.csv", "Acme,v1,need\nBeta,v2,more\n", {{"hasHeader", "0"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  auto reply = Json(r);
  EXPECT_EQ(boost::json::serialize(reply.at("proposedMapping")), R"(["customerName","version","description"])");
  // Both lines count as data. Were the first taken for a header, this would be 1.
  EXPECT_EQ(reply.at("rowCount").as_int64(), 2);
  // In a preview this is the number that would be imported. The default rule compares
  // descriptions, and "need" and "more" differ, so neither row is a duplicate.
  EXPECT_EQ(reply.at("importedCount").as_int64(), 2);
  EXPECT_EQ(boost::json::serialize(reply.at("header")), "[]");
}

TEST_F(ImportMapping, TheMappingChoosesTheFieldsAndWarnsOfNothingItIsNotAsked) {
  // Columns in another order; the owner column is not mapped and holds data.
  const std::string file = "联系人,公司名称,负责人,手机\nZhang,Acme,li,+86 138 0000 0000\nWang,Beta,,\n";
  // By name: under the default rule the second row would repeat the first's empty description.
  auto preview = Upload("preview=1&match=name", "other.csv", file,
                        {{"mapping", R"({"0":"contactName","1":"customerName","3":"phone"})"}});
  ASSERT_EQ(preview.status, 200) << preview.raw;
  auto p = Json(preview);
  // Counts the filled cells of each column, mapped or not: two contacts, two companies, one owner
  // (li) and one phone, as Wang's row lacks the last two.
  EXPECT_EQ(boost::json::serialize(p.at("filledCells")), "[2,2,1,1]") << "the page warns of column 2 from this";
  EXPECT_EQ(boost::json::serialize(p.at("sampleRows").at(0)), R"(["Zhang","Acme","li","+86 138 0000 0000"])");
  // Compared as text, so the order of the keys matters too. Unmapped basic fields appear empty,
  // the mapped contact fields follow them, and the owner "li" is not carried over.
  EXPECT_EQ(boost::json::serialize(p.at("rows").at(0).at("customer")),
            R"({"customerName":"Acme","intendedProduct":"","version":"","description":"","solution":"","type":"",)"
            R"("module":"","statusProgress":"","reporter":"","contactName":"Zhang","phone":"+86 138 0000 0000"})");
  // The same upload without preview=1. Had the preview saved anything, both names would now match
  // stored customers and the imported count below would not be 2.
  auto r = Upload("match=name", "other.csv", file, {{"mapping", R"({"0":"contactName","1":"customerName","3":"phone"})"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  auto reply = Json(r);
  EXPECT_EQ(reply.at("importedCount").as_int64(), 2);
  const auto list = Json(Call("GET", "/api/customers?sort=customerName&order=asc"));
  ASSERT_EQ(list.at("customers").as_array().size(), 2u);
  EXPECT_EQ(Str(list.at("customers").at(0), "customerName"), "Acme");
  EXPECT_EQ(Str(list.at("customers").at(0), "contactName"), "Zhang");
  EXPECT_EQ(Str(list.at("customers").at(0), "owner"), "<absent>") << "an owner is never imported";

  struct Bad {
    std::string query;
    std::vector<std::pair<std::string, std::string>> values;
    int status;
    const char* code;
  };
  // In order: a mapping that is not an object, a key that is not a column number, a field that may
  // not be mapped, one field taken from two columns, an unknown hasHeader, an unknown mode, and
  // matching by id when no column is mapped to it.
  const std::vector<Bad> bad = {
      {"", {{"mapping", "[1,2]"}}, 400, "invalidMapping"},
      {"", {{"mapping", R"({"x":"phone"})"}}, 400, "invalidMapping"},
      {"", {{"mapping", R"({"0":"owner"})"}}, 400, "invalidMapping"},
      {"", {{"mapping", R"({"0":"phone","2":"phone"})"}}, 400, "invalidMapping"},
      {"", {{"hasHeader", "yes"}}, 400, "invalidHasHeader"},
      {"mode=merge", {}, 400, "invalidMode"},
      {"match=id", {}, 400, "noIdColumn"},
  };
  // Taken after the successful import, so the refused uploads must leave those two customers as
  // they are.
  const std::string before = AllCustomers();
  for (const auto& b : bad) {
    auto refused = Upload(b.query, "other.csv", file, b.values);
    EXPECT_EQ(refused.status, b.status) << b.query << " " << refused.raw;
    EXPECT_EQ(Code(refused), b.code) << b.query;
  }
  EXPECT_EQ(AllCustomers(), before) << "a refused import saves nothing";
}

// ---- Every match rule with both modes, on one small fixture: the preview
// says what the import then does, and the undo takes it back.

TEST_F(ImportMapping, EveryMatchRuleSkipsOrUpdatesWhatItMatches) {
  const std::string a = Create(
      R"({"customerName":"Acme","phone":"+86 10 1234-5678","email":"a@x.com","description":"d1","statusProgress":"open"})");
  const std::string b =
      Create(R"({"customerName":"Beta","email":"B@Y.com","description":"d2","statusProgress":"open"})");
  // Row 2 is Acme by every rule (its values differ), row 3 Beta exactly as
  // stored (but for its phone, which it lacks), row 4 nobody, row 5 Acme
  // again by its name, description and identifier but without phone or e-mail.
  const std::string file = "id,name,phone,email,description,status\n" + a +
                           ",  ACME ,8610 12345678,A@X.COM,d1,won\n" + b + ",Beta,,B@Y.com,d2,open\n" +
                           ",Gamma,,,,new\n" + a + ",acme,,,d1,x\n";
  const std::string mapping =
      R"({"0":"id","1":"customerName","2":"phone","3":"email","4":"description","5":"statusProgress"})";
  struct Case {
    const char* match;
    const char* mode;
    std::vector<std::string> fates;  // rows 2 to 5: fate, "/" and the row or customer it matched
  };
  const std::string u = "update:" + a, sa = "same:" + b;
  // In skip mode row 5 is a duplicate of the stored Acme. In update mode row 2 has already claimed
  // that record, so row 5 is a duplicate of row 2 and its status "x" is not written. By phone or
  // e-mail, row 5 is new because an empty cell matches nothing. Row 3 is new by phone although it
  // carries Beta's id: the id column decides only under match=id.
  const std::vector<Case> cases = {
      {"description", "skip", {"duplicate:" + a, "duplicate:" + b, "new", "duplicate:" + a}},
      {"description", "update", {u, sa, "new", "duplicate:row2"}},
      {"name", "skip", {"duplicate:" + a, "duplicate:" + b, "new", "duplicate:" + a}},
      {"name", "update", {u, sa, "new", "duplicate:row2"}},
      {"phone", "skip", {"duplicate:" + a, "new", "new", "new"}},
      {"phone", "update", {u, "new", "new", "new"}},
      {"email", "skip", {"duplicate:" + a, "duplicate:" + b, "new", "new"}},
      {"email", "update", {u, sa, "new", "new"}},
      {"id", "skip", {"duplicate:" + a, "duplicate:" + b, "new", "duplicate:" + a}},
      {"id", "update", {u, sa, "new", "duplicate:row2"}},
  };
  // Taken once, before the loop. Each case ends by undoing its import, which is what lets the next
  // one start from the same two customers.
  const std::string before = AllCustomers();
  for (const auto& c : cases) {
    const std::string query = std::string("match=") + c.match + "&mode=" + c.mode;
    SCOPED_TRACE(query);
    auto preview = Upload("preview=1&" + query, "f.csv", file, {{"mapping", mapping}});
    ASSERT_EQ(preview.status, 200) << preview.raw;
    const auto p = Json(preview);
    std::vector<std::string> fates;
    for (const auto& row : p.at("rows").as_array()) {
      std::string fate(row.at("fate").as_string());
      // A row that repeats an earlier row is labelled by that row, otherwise by the customer it
      // matched. A new row has neither key and stays plain "new".
      if (const auto* earlier = row.as_object().if_contains("duplicateOfRow")) {
        fate += ":row" + std::to_string(earlier->as_int64());
      } else if (const auto* matched = row.as_object().if_contains("matchedId")) {
        fate += ":" + std::string(matched->as_string());
      }
      fates.push_back(fate);
    }
    EXPECT_EQ(fates, c.fates);
    if (std::string(c.mode) == "update") {
      // Values are compared as written, although matching is looser, so the name counts as
      // changed. The description "d1" is equal and is left out. The order is not that of the
      // file's columns, where phone and email come before status.
      EXPECT_EQ(boost::json::serialize(p.at("rows").at(0).at("changedFields")),
                R"(["customerName","statusProgress","phone","email"])");
    }

    auto r = Upload(query, "f.csv", file, {{"mapping", mapping}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto reply = Json(r);
    for (const char* count : {"importedCount", "duplicateCount"}) EXPECT_EQ(reply.at(count), p.at(count)) << count;
    // The preview and the import use different names for these two counts: updateCount and
    // sameCount there, updatedCount and unchangedCount here.
    EXPECT_EQ(reply.at("updatedCount"), p.at("updateCount"));
    EXPECT_EQ(reply.at("unchangedCount"), p.at("sameCount"));
    const auto stored = Json(Call("GET", "/api/customers/" + a));
    // "won" from row 2, not "x" from row 5: that row is either a duplicate of row 2 or, by phone
    // and e-mail, a customer of its own.
    EXPECT_EQ(Str(stored, "statusProgress"), std::string(c.mode) == "update" ? "won" : "open");
    // The update stores the cell as written, with its spaces; trimming and ignoring case serve the
    // matching alone.
    EXPECT_EQ(Str(stored, "customerName"), std::string(c.mode) == "update" ? "  ACME " : "Acme");
    // Updated rows add nothing. By phone three rows are new in either mode, which gives 2 + 3 = 5.
    EXPECT_EQ(Total(), 2 + reply.at("importedCount").as_int64());

    // The undo takes the import back whole: the same customers as before.
    auto undo = Call("POST", "/api/imports/" + std::string(reply.at("import").as_string()) + "/undo");
    ASSERT_EQ(undo.status, 200) << undo.raw;
    EXPECT_EQ(boost::json::serialize(Json(undo).at("skipped")), "[]");
    // Compares the whole list as text, so the order of the customers must come back as well as
    // their values.
    EXPECT_EQ(AllCustomers(), before);
  }
}

// ---- The record of imports and the undo.

TEST_F(ImportMapping, TheUndoLeavesWhatWasChangedSinceAndComesOnce) {
  const std::string a = Create(R"({"customerName":"Acme","statusProgress":"open"})");
  const std::string b = Create(R"({"customerName":"Beta","statusProgress":"open"})");
  const std::string aBefore = Stored(a);
  // Acme and Beta are updated, Gamma and Delta created. Below, one of each pair is changed before
  // the undo, so that both kinds are seen to be taken back and to be left alone.
  auto r = Upload("match=name&mode=update", "updates.csv", "name,status\nAcme,won\nBeta,lost\nGamma,new\nDelta,new\n",
                  {{"mapping", R"({"0":"customerName","1":"statusProgress"})"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string id(Json(r).at("import").as_string());
  EXPECT_EQ(Json(r).at("updatedCount").as_int64(), 2);

  // The updates wrote history entries as a change through the API does.
  auto history = Json(Call("GET", "/api/customers/" + a + "/history"));
  EXPECT_EQ(Str(history.at("history").at(0), "action"), "update");
  // The name is mapped too but did not change, so the entry lists the status alone.
  EXPECT_EQ(boost::json::serialize(history.at("history").at(0).at("changes")),
            R"({"statusProgress":{"old":"open","new":"won"}})");

  auto imports = Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(Str(imports[0], "id"), id);
  EXPECT_EQ(Str(imports[0], "user"), "boss");
  EXPECT_EQ(Str(imports[0], "file"), "updates.csv");
  EXPECT_EQ(Str(imports[0], "match"), "name");
  EXPECT_EQ(Str(imports[0], "mode"), "update");
  EXPECT_EQ(imports[0].at("imported").as_int64(), 2);
  EXPECT_EQ(imports[0].at("updated").as_int64(), 2);
  // The key appears once the import has been undone; its object then names the user, as checked at
  // the end.
  EXPECT_FALSE(imports[0].as_object().contains("undone"));

  // Changed since the import: Beta's status and the created Delta.
  ASSERT_EQ(Call("PUT", "/api/customers/" + b, R"({"statusProgress":"stalled"})").status, 200);
  const auto list = Json(Call("GET", "/api/customers?q=Delta"));
  const std::string delta(list.at("customers").at(0).at("id").as_string());
  // The type is a field this import did not map. A change to it still keeps Delta from being
  // removed.
  ASSERT_EQ(Call("PUT", "/api/customers/" + delta, R"({"type":"partner"})").status, 200);

  // Only the user who imported, or an administrator, may undo.
  ASSERT_EQ(Call("POST", "/api/users", R"({"username":"member1","password":"long-enough-1","role":"member"})").status,
            201);
  // member1 exists but is neither the importer nor an administrator. The refusal must not use up
  // the one undo, which succeeds just below.
  auto forbidden = Call("POST", "/api/imports/" + id + "/undo", {}, "member1");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(Code(forbidden), "forbidden");

  auto undo = Call("POST", "/api/imports/" + id + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.raw;
  const auto reply = Json(undo);
  EXPECT_EQ(reply.at("removed").as_int64(), 1) << "Gamma";
  EXPECT_EQ(reply.at("restored").as_int64(), 1) << "Acme";
  std::vector<std::string> skipped;
  for (const auto& s : reply.at("skipped").as_array()) skipped.emplace_back(s.as_string());
  // The order of the skipped ids is not part of the check, so both lists are sorted before they
  // are compared.
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> expected{b, delta};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(Stored(a), aBefore);
  // The later edit stays: neither the import's "lost" nor the original "open" replaces it.
  EXPECT_EQ(Str(Json(Call("GET", "/api/customers/" + b)), "statusProgress"), "stalled");
  // Two created by hand and two by the import make four; the undo removed Gamma.
  EXPECT_EQ(Total(), 3) << "Acme, Beta and the changed Delta";

  auto again = Call("POST", "/api/imports/" + id + "/undo");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "alreadyUndone");
  auto unknown = Call("POST", "/api/imports/nosuchimport/undo");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Code(unknown), "importNotFound");
  imports = Imports();
  // The record is kept after the undo and marked, not deleted, which is how a second undo can
  // answer 409 instead of 404.
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(Str(imports[0].at("undone"), "user"), "boss");
}

TEST_F(ImportMapping, AnImportIsUndoneAfterARestart) {
  const std::string a = Create(R"({"customerName":"Acme","statusProgress":"open"})");
  const std::string before = AllCustomers();
  auto first = Upload("", "plain.csv", "n,v,d\nOne,1,first\nTwo,2,second\n");
  ASSERT_EQ(first.status, 200) << first.raw;
  auto second = Upload("match=name&mode=update", "update.csv", "name,status\nAcme,won\nThree,new\n",
                       {{"mapping", R"({"0":"customerName","1":"statusProgress"})"}});
  ASSERT_EQ(second.status, 200) << second.raw;
  // From here the undo has to work from what was stored, since the process that ran the imports is
  // gone.
  ASSERT_TRUE(srv_.Restart());

  auto imports = Imports();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(Str(imports[0], "file"), "update.csv") << "newest first";
  EXPECT_EQ(Str(imports[1], "file"), "plain.csv");
  // No match was given in that upload, so the record shows the default rule.
  EXPECT_EQ(Str(imports[1], "match"), "description");
  // Newest first: undoing update.csv removes Three and sets Acme back to "open", then undoing
  // plain.csv removes One and Two.
  for (const auto& i : imports) {
    auto undo = Call("POST", "/api/imports/" + Str(i, "id") + "/undo");
    ASSERT_EQ(undo.status, 200) << undo.raw;
  }
  EXPECT_EQ(AllCustomers(), before);
  // The mark that an import was undone must outlive the process as well, or the same import could
  // be undone twice.
  ASSERT_TRUE(srv_.Restart());
  EXPECT_EQ(Call("POST", "/api/imports/" + Str(imports[0], "id") + "/undo").status, 409) << "undone, also after a restart";
}

// ---- Without the new choices the import answers as it always did, and is recorded.

TEST_F(ImportMapping, TheImportWithoutTheNewChoicesAnswersAsBefore) {
  auto r = Upload("", "plain.csv", "n,v,d\nOne,1,first\nTwo,2,first\n");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Compared byte for byte, with the key order and the final newline. Both rows have the
  // description "first", so the second is a duplicate. The reply carries no import id; such an
  // import is found through the list of imports.
  EXPECT_EQ(r.body, "{\"duplicateCount\":1,\"importedCount\":1,\"message\":\"Customers imported successfully\"}\n");
  // One is already stored, so it is a duplicate by name. "Short" has one field and is reported as
  // row 3, because the header counts as row 1.
  auto skip = Upload("shortRows=skip&match=name", "plain.csv", "n,v,d\nOne,1,x\nShort\n");
  EXPECT_EQ(skip.body,
            "{\"duplicateCount\":1,\"importedCount\":0,\"message\":\"Customers imported successfully\","
            "\"shortRowCount\":1,\"shortRows\":[{\"fields\":1,\"line\":3,\"row\":3}]}\n");
  auto refused = Upload("match=x", "plain.csv", "n\n");
  EXPECT_EQ(refused.body, "Invalid match \"x\": use description, name, phone or email\n");
  // The second upload is recorded although it created nothing; the refused one leaves no record.
  EXPECT_EQ(Imports().size(), 2u) << "both imports are recorded";
}

// ---- Our own export, its statuses edited, imported back onto its records.

TEST_F(ImportMapping, OurOwnExportImportsBackOntoItsRecordsByIdentifier) {
  // All thirty share one description, so the default rule could not tell them apart; matching by
  // identifier can.
  for (int i = 0; i < 30; ++i) {
    Create(R"({"customerName":"C)" + std::to_string(i) + R"(","statusProgress":"open","description":"same need"})");
  }
  auto exported = Call("GET", "/api/customers/export?format=xlsx&idColumn=1");
  ASSERT_EQ(exported.status, 200) << exported.raw;
  testing::TempDir dir{"crm-import-export"};
  const std::filesystem::path folder(dir.Path());
  const auto path = folder / "customers.xlsx";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(path, std::ios::binary) << exported.body;
  // Twenty statuses edited in the workbook, as a person would in a spreadsheet.
  const std::string script = "import openpyxl\nwb = openpyxl.load_workbook(r'" + path.string() +
                             "')\nws = wb.active\nstatus = [c.column for c in ws[1] if "
                             "c.value.startswith('进展状态')][0]\nfor r in range(2, 22):\n"
                             "    ws.cell(row=r, column=status).value = 'won'\nwb.save(r'" + path.string() + "')\n";
  std::ofstream(folder / "edit.py") << script;
  // Needs Python with openpyxl on the machine; a script error gives a non-zero status and stops
  // the test. Row 1 holds the titles and range(2, 22) stops before 22, so rows 2 to 21 are edited:
  // twenty.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (folder / "edit.py").string()).c_str()), 0);
  const std::string book = ReadWholeFile(path).value_or("");

  auto preview = Upload("preview=1", "customers.xlsx", book);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  // Held by value, because the parsed reply it comes from is a temporary that ends with this
  // statement.
  const auto proposed = Json(preview).at("proposedMapping").as_array();
  boost::json::object mapping;
  // The proposal is an array, but the import takes an object keyed by column number, so the entry
  // at index 0 goes under "0". An array would be refused as invalidMapping.
  for (size_t c = 0; c < proposed.size(); ++c) mapping[std::to_string(c)] = proposed[c];
  EXPECT_EQ(proposed.back(), "id") << "the identifier column is recognised";

  auto r = Upload("match=id&mode=update", "customers.xlsx", book, {{"mapping", boost::json::serialize(mapping)}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto reply = Json(r);
  EXPECT_EQ(reply.at("updatedCount").as_int64(), 20);
  // The ten rows not edited must read back from the workbook exactly as stored, or they would
  // count as updated.
  EXPECT_EQ(reply.at("unchangedCount").as_int64(), 10);
  EXPECT_EQ(reply.at("importedCount").as_int64(), 0);
  EXPECT_EQ(reply.at("duplicateCount").as_int64(), 0);
  EXPECT_EQ(Total(), 30);
  auto updates = Json(Call("GET", "/api/history?action=update&pageSize=100"));
  // Twenty and not thirty: an unchanged row writes no history entry. The page of 100 leaves room
  // for any surplus to show.
  EXPECT_EQ(updates.at("history").as_array().size(), 20u);
  auto won = Json(Call("GET", "/api/customers?statusProgress=won&pageSize=100"));
  EXPECT_EQ(won.at("total").as_int64(), 20);
}

}  // namespace
}  // namespace crm::test
