// Acknowledged writes survive SIGKILL. Several clients create, update and
// delete customers and follow-ups over keep-alive connections while the
// server is killed at random moments and started again, over and over. After
// every kill both data files must decode as JSON arrays and hold exactly what
// the clients were told: every create answered 201 is there under the id of
// its reply, every delete answered 200 is gone, every update answered 200 is
// visible unless a later acknowledged write replaced it. A request that got
// no answer may or may not have happened, and nothing else may appear.
//
// CRM_CRASH_CYCLES sets the number of kills (default 50), CRM_CRASH_SEED the
// random seed (printed, so a failing run can be repeated).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;

const EnvList kEnv = {{"JWT_SECRET", "crash-safety-test-signing-key-9c03b7"}, {"ADMIN_PASSWORD", "crash-pw"}};
constexpr int kWorkers = 4;

// The two record kinds differ only in path, body and the field an update
// changes.
struct Kind {
  const char* name;
  const char* collection;  // "/api/customers"
  const char* file;        // "data/customers.json"
  const char* tempPrefix;  // ".customers.json.tmp-"
  const char* field;       // the member the updates write
  const char* recordType;  // its name in history entries
};
const Kind kKinds[] = {
    {"customer", "/api/customers", "data/customers.json", ".customers.json.tmp-", "statusProgress", "customer"},
    {"follow-up", "/api/followups", "data/followups.json", ".followups.json.tmp-", "dealStatus", "followup"},
};

// A change as its history entry names it: "recordType id action value"
// (the created record's or the new value of the field; none for a delete).
std::string Event(const Kind& kind, const std::string& id, const char* action, const std::string& value) {
  return std::string(kind.recordType) + " " + id + " " + action + " " + value;
}

std::string CreateBody(const Kind& kind, const std::string& tag, const std::string& value) {
  if (&kind == &kKinds[0]) {
    return R"({"customerName":")" + tag + R"(","description":"need of )" + tag + R"(","statusProgress":")" +
           value + R"("})";
  }
  return R"({"customerName":")" + tag + R"(","followUpTime":"2031-05-06T07:08:09+08:00","dealStatus":")" +
         value + R"("})";
}

// One record as a client knows it. At most one request per record is ever
// unanswered: its worker stops at the first request without an answer.
struct Tracked {
  std::string tag;    // unique customerName, finds a create that got no answer
  std::string id;     // from the 201 reply; empty while the create is in doubt
  std::string value;  // the field's acknowledged value
  bool createInDoubt = false;
  bool deleteInDoubt = false;
  std::optional<std::string> updateInDoubt;
};

struct WorkerState {
  std::vector<Tracked> records[2];  // by kind
  std::set<std::string> deleted[2];  // ids whose delete was acknowledged
  std::multiset<std::string> happened;  // every change that happened (Event)
  int counter = 0;
  int acknowledged = 0;
};

struct FileRecord {
  std::string name;
  std::string value;
};

// The file as it stands: id -> record. Errors describe what is wrong.
std::map<std::string, FileRecord> ReadDataFile(const ServerProcess& srv, const Kind& kind,
                                               std::vector<std::string>& errors) {
  std::map<std::string, FileRecord> out;
  std::optional<std::string> text = srv.ReadFile(kind.file);
  if (!text) return out;  // no write has reached the disk yet
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_array()) {
    errors.push_back(std::string(kind.file) + " does not decode as a JSON array: " +
                     (ec ? ec.message() : "not an array") + "\n" + text->substr(0, 400));
    return out;
  }
  for (const auto& v : doc.get_array()) {
    const auto* obj = v.if_object();
    if (obj == nullptr || !obj->contains("id") || !obj->at("id").is_string()) {
      errors.push_back(std::string(kind.file) + " holds an element without an id: " + boost::json::serialize(v));
      continue;
    }
    const std::string id(obj->at("id").get_string());
    FileRecord rec;
    if (const auto* n = obj->if_contains("customerName"); n && n->is_string()) rec.name = n->get_string();
    if (const auto* f = obj->if_contains(kind.field); f && f->is_string()) rec.value = f->get_string();
    if (!out.emplace(id, rec).second) errors.push_back(std::string(kind.file) + " holds id " + id + " twice");
  }
  return out;
}

// Compares the files with what the clients were told, then takes the files'
// word for every write in doubt so the next cycle starts from known state.
void CheckAndSettle(const ServerProcess& srv, std::vector<WorkerState>& workers, int cycle,
                    std::vector<std::string>& errors) {
  const std::string when = "after kill " + std::to_string(cycle) + ": ";
  for (int k = 0; k < 2; ++k) {
    const Kind& kind = kKinds[k];
    auto file = ReadDataFile(srv, kind, errors);
    std::map<std::string, std::string> idByTag;
    for (const auto& [id, rec] : file) idByTag[rec.name] = id;
    std::set<std::string> accounted;

    for (auto& w : workers) {
      std::vector<Tracked> kept;
      for (Tracked& t : w.records[k]) {
        if (t.createInDoubt) {
          auto it = idByTag.find(t.tag);
          if (it == idByTag.end()) continue;  // the create never happened
          t.id = it->second;
          t.createInDoubt = false;
          w.happened.insert(Event(kind, t.id, "create", t.value));
          if (file[t.id].value != t.value) {
            errors.push_back(when + kind.name + " " + t.tag + " created with " + t.value + " but holds " +
                             file[t.id].value);
          }
          accounted.insert(t.id);
          kept.push_back(t);
          continue;
        }
        auto it = file.find(t.id);
        if (it == file.end()) {
          if (t.deleteInDoubt) {
            w.deleted[k].insert(t.id);
            w.happened.insert(Event(kind, t.id, "delete", ""));
            continue;
          }
          errors.push_back(when + "acknowledged " + kind.name + " " + t.id + " (" + t.tag + ") is lost");
          continue;
        }
        accounted.insert(t.id);
        const FileRecord& rec = it->second;
        if (rec.name != t.tag) {
          errors.push_back(when + kind.name + " " + t.id + " is named " + rec.name + ", not " + t.tag);
        }
        const bool valueOk = rec.value == t.value || (t.updateInDoubt && rec.value == *t.updateInDoubt);
        if (!valueOk) {
          errors.push_back(when + kind.name + " " + t.id + " holds " + kind.field + " " + rec.value +
                           ", acknowledged " + t.value +
                           (t.updateInDoubt ? " (in doubt: " + *t.updateInDoubt + ")" : std::string()));
        }
        if (t.updateInDoubt && rec.value == *t.updateInDoubt) {
          w.happened.insert(Event(kind, t.id, "update", rec.value));
        }
        t.value = rec.value;
        t.updateInDoubt.reset();
        t.deleteInDoubt = false;
        kept.push_back(t);
      }
      w.records[k] = std::move(kept);
      for (const std::string& id : w.deleted[k]) {
        if (file.count(id)) errors.push_back(when + "deleted " + kind.name + " " + id + " is back");
      }
    }
    for (const auto& [id, rec] : file) {
      if (!accounted.count(id)) {
        errors.push_back(when + kind.name + " " + id + " (" + rec.name + ") was never written by a client");
      }
    }
  }
}

// One client for one cycle: random writes over one keep-alive connection
// until a request goes unanswered (the kill) or the cycle ends.
void RunWorker(uint16_t port, const std::string& token, int index, WorkerState& w, std::mt19937 rng,
               const std::atomic<bool>& stop, std::vector<std::string>& errors, std::mutex& errorsMutex) {
  HttpClient client(port);
  client.SetTimeout(std::chrono::milliseconds(10000));
  const HeaderList auth = {{"Authorization", "Bearer " + token}};
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(errorsMutex);
    errors.push_back("worker " + std::to_string(index) + ": " + what);
  };

  while (!stop.load()) {
    const int k = static_cast<int>(rng() % 2);
    const Kind& kind = kKinds[k];
    auto& records = w.records[k];
    const int roll = static_cast<int>(rng() % 100);
    enum { Create, Update, Delete } op = roll < 35 ? Create : roll < 75 ? Update : Delete;
    if (records.size() < 3) op = Create;
    if (records.size() > 12 && op == Create) op = Delete;

    const std::string value = "v" + std::to_string(index) + "-" + std::to_string(++w.counter);
    if (op == Create) {
      Tracked t;
      t.tag = "w" + std::to_string(index) + "-" + kind.name + "-" + std::to_string(w.counter);
      t.value = value;
      HttpResponse r = client.Request("POST", kind.collection, auth, CreateBody(kind, t.tag, value));
      if (r.status == 0) {
        t.createInDoubt = true;
        records.push_back(t);
        return;
      }
      if (r.status != 201) return fail(std::string("create ") + kind.name + " answered " + r.raw);
      boost::system::error_code ec;
      auto reply = boost::json::parse(r.body, ec);
      const auto* id = ec || !reply.is_object() ? nullptr : reply.get_object().if_contains("id");
      if (id == nullptr || !id->is_string() || id->get_string().size() != 32) {
        return fail("create reply without a 32-digit id: " + r.body);
      }
      t.id = std::string(id->get_string());
      w.happened.insert(Event(kind, t.id, "create", t.value));
      records.push_back(t);
    } else {
      Tracked& t = records[rng() % records.size()];
      const std::string target = std::string(kind.collection) + "/" + t.id;
      HttpResponse r = op == Update
                           ? client.Request("PUT", target, auth,
                                            std::string(R"({")") + kind.field + R"(":")" + value + R"("})")
                           : client.Request("DELETE", target, auth);
      if (r.status == 0) {
        if (op == Update) t.updateInDoubt = value;
        if (op == Delete) t.deleteInDoubt = true;
        return;
      }
      if (r.status != 200) return fail(target + " answered " + r.raw);
      w.happened.insert(Event(kind, t.id, op == Update ? "update" : "delete", op == Update ? value : ""));
      if (op == Update) {
        t.value = value;
      } else {
        w.deleted[k].insert(t.id);
        records.erase(records.begin() + (&t - records.data()));
      }
    }
    ++w.acknowledged;
  }
}

// Compares the history the started server keeps with the changes that
// happened: the same events, each exactly once.
void CheckHistory(const ServerProcess& srv, const std::vector<WorkerState>& workers, int cycle,
                  std::vector<std::string>& errors) {
  const std::string when = "history after kill " + std::to_string(cycle) + ": ";
  std::multiset<std::string> want;
  for (const auto& w : workers) want.insert(w.happened.begin(), w.happened.end());
  std::multiset<std::string> have;
  const std::string text = srv.ReadFile("data/history.jsonl").value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      errors.push_back(when + "a line without its end: " + text.substr(at, 200));
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    boost::system::error_code ec;
    boost::json::value e = boost::json::parse(line, ec);
    if (ec || !e.is_object()) {
      errors.push_back(when + "a line that is no entry: " + line.substr(0, 200));
      continue;
    }
    const auto& o = e.get_object();
    const std::string type(o.at("recordType").as_string());
    const std::string action(o.at("action").as_string());
    const Kind& kind = type == kKinds[0].recordType ? kKinds[0] : kKinds[1];
    const auto& changes = o.at("changes").as_object();
    std::string value;
    if (action == "create") value = changes.at("record").at(kind.field).as_string();
    if (action == "update") value = changes.at(kind.field).at("new").as_string();
    if (o.at("user").as_string() != "admin") errors.push_back(when + "an entry not by admin: " + line);
    have.insert(Event(kind, std::string(o.at("recordId").as_string()), action.c_str(), value));
  }
  for (const auto& event : want) {
    if (have.count(event) != want.count(event)) {
      errors.push_back(when + event + " happened " + std::to_string(want.count(event)) + " times, has " +
                       std::to_string(have.count(event)) + " entries");
    }
  }
  for (const auto& event : have) {
    if (!want.count(event)) errors.push_back(when + "an entry for a change that never happened: " + event);
  }
}

size_t CountTempFiles(const ServerProcess& srv, std::vector<std::string>* names = nullptr) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(srv.Dir() / "data", ec)) {
    const std::string name = entry.path().filename().string();
    for (const Kind& kind : kKinds) {
      if (name.starts_with(kind.tempPrefix)) {
        ++n;
        if (names) names->push_back(name);
      }
    }
  }
  return n;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
  const int cycles = EnvInt("CRM_CRASH_CYCLES", 50);
  const unsigned seed = static_cast<unsigned>(EnvInt("CRM_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::cout << "CRM_CRASH_SEED=" << seed << " CRM_CRASH_CYCLES=" << cycles << std::endl;
  std::mt19937 rng(seed);

  ServerProcess srv(kEnv);
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"crash-pw"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  // Tokens do not depend on the process: one serves every restart.
  const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());

  std::vector<WorkerState> workers(kWorkers);
  std::vector<std::string> errors;
  std::mutex errorsMutex;
  size_t maxTemp = 0;
  std::vector<size_t> tempAfterCycle;
  int acknowledgedBefore = 0;
  int quietCycles = 0;  // cycles in which no write was acknowledged

  for (int cycle = 1; cycle <= cycles && errors.empty(); ++cycle) {
    if (cycle > 1) {
      ASSERT_TRUE(srv.Start()) << "restart " << cycle;
      // The start has checked the history's end against the data files.
      CheckHistory(srv, workers, cycle - 1, errors);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back(RunWorker, srv.Port(), std::cref(token), i, std::ref(workers[i]),
                           std::mt19937(rng()), std::cref(stop), std::ref(errors), std::ref(errorsMutex));
    }
    // Most kills land early, while the first saves after a start run; some later.
    const int waitMs = static_cast<int>(rng() % 4 == 0 ? 150 + rng() % 350 : 30 + rng() % 170);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    srv.Stop();  // SIGKILL
    stop = true;
    for (auto& t : threads) t.join();

    CheckAndSettle(srv, workers, cycle, errors);
    int acknowledged = 0;
    for (const auto& w : workers) acknowledged += w.acknowledged;
    if (acknowledged == acknowledgedBefore) ++quietCycles;
    acknowledgedBefore = acknowledged;
    const size_t temp = CountTempFiles(srv);
    tempAfterCycle.push_back(temp);
    maxTemp = std::max(maxTemp, temp);
  }
  for (const auto& e : errors) ADD_FAILURE() << e;
  ASSERT_TRUE(errors.empty());

  // The test means something only if writes were acknowledged in a good share
  // of the cycles. The bounds leave room for a slow machine (a sanitizer build
  // on shared cores saves far fewer records per cycle).
  EXPECT_GT(acknowledgedBefore, cycles * 2) << "too few acknowledged writes";
  EXPECT_LT(quietCycles, cycles * 3 / 4) << "too many cycles without an acknowledged write";

  // An interrupted save may leave its temporary file, but those must not
  // accumulate from kill to kill: at most one per store at any time.
  std::vector<std::string> names;
  const size_t leftNow = CountTempFiles(srv, &names);
  std::string history;
  for (size_t t : tempAfterCycle) history += std::to_string(t) + " ";
  EXPECT_LE(maxTemp, 2u) << "temporary files after each kill: " << history;
  EXPECT_LE(leftNow, 2u) << "left behind: " << names.size();

  // The restarted server reads the same lists through the API.
  ASSERT_TRUE(srv.Start());
  CheckHistory(srv, workers, cycles, errors);
  for (const auto& e : errors) ADD_FAILURE() << e;
  const HeaderList auth = {{"Authorization", "Bearer " + token}};
  for (int k = 0; k < 2; ++k) {
    size_t expected = 0;
    for (const auto& w : workers) expected += w.records[k].size();
    auto r = srv.Request("GET", std::string(kKinds[k].collection) + "?pageSize=100000", auth);
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto total = boost::json::parse(r.body).as_object()["total"].to_number<int64_t>();
    EXPECT_EQ(total, static_cast<int64_t>(expected)) << kKinds[k].name;
  }
  std::cout << "kills: " << cycles << ", acknowledged writes: " << acknowledgedBefore
            << ", most temporary files after a kill: " << maxTemp << std::endl;
}

}  // namespace
}  // namespace crm::test
