/*
 * Builds the entries that describe changes, turns them into JSON text and back, and decides
 * whether an entry fits a query or is borne out by a stored record. The acting user and batch live
 * in thread-local texts that scope objects set and put back; NewHistoryEntry reads them, so an
 * entry must be made on the thread, and within the scope, of the change it describes. IdToCheck
 * and ChangeShows work as a pair: the first names the record to look up, the second compares that
 * record with the entry.
 */
#include "storage/history.hpp"

#include <boost/json.hpp>

#include "json/json_reader.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace {

// One text per thread, so requests served side by side on different threads do not mix their
// users. It is empty while no scope is open.
thread_local std::string actingUser;
thread_local std::string actingBatch;

// Writes a parsed value back with this system's writer, so that a stored
// entry replies with the same escaping as every other reply.
void WriteValue(json::Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.BeginObject();
      // Boost.JSON keeps members in the order they were parsed, so the fields come out in the
      // order the entry had them.
      for (const auto& member : v.get_object()) {
        w.Key(std::string_view(member.key()));
        WriteValue(w, member.value());
      }
      w.EndObject();
      return;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& element : v.get_array()) WriteValue(w, element);
      w.EndArray();
      return;
    case boost::json::kind::string:
      w.String(std::string_view(v.get_string()));
      return;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Int(static_cast<int64_t>(v.get_uint64()));
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::double_:
      // A double takes Boost.JSON's own number text, which must go in unquoted to stay a number.
      w.Raw(boost::json::serialize(v));
      return;
    case boost::json::kind::null:
      w.Null();
      return;
  }
}

const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// Refuses a member of another type, null included, just like a missing one, and leaves `out`
// untouched when it fails.
Status TextMember(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = Member(o, key);
  if (v == nullptr || !v->is_string()) {
    return Error{"history entry without \"" + std::string(key) + "\"", ErrorKind::Internal};
  }
  out = std::string(v->get_string());
  return {};
}

}  // namespace

std::string HistoryEntryJson(const HistoryEntry& entry) {
  json::Writer w;
  w.Reserve(160 + entry.changes.size());
  w.BeginObject();
  w.Key("id").String(entry.id);
  w.Key("at").String(FormatRFC3339(entry.at));
  w.Key("user").String(entry.user);
  w.Key("action").String(entry.action);
  w.Key("recordType").String(entry.recordType);
  w.Key("recordId").String(entry.recordId);
  // An entry without changes still writes an object, because ReadHistoryEntry refuses an entry
  // that has none. The text goes in as it stands, so it must already be valid JSON.
  w.Key("changes").Raw(entry.changes.empty() ? std::string_view("{}") : std::string_view(entry.changes));
  if (!entry.batch.empty()) w.Key("batch").String(entry.batch);
  w.EndObject();
  return w.Take();
}

Result<HistoryEntry> ReadHistoryEntry(std::string_view text) {
  auto parsed = json::ParseDocument(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error{"history entry is not an object", ErrorKind::Internal};
  const auto& o = parsed->get_object();
  HistoryEntry entry;
  std::string at;
  // The first member that is missing or not text ends the read. The time goes to a local text,
  // since the entry holds it parsed.
  for (auto [key, out] : {std::pair{"id", &entry.id}, {"at", &at}, {"user", &entry.user}, {"action", &entry.action},
                          {"recordType", &entry.recordType}, {"recordId", &entry.recordId}}) {
    if (Status s = TextMember(o, key, *out); !s) return s.error();
  }
  auto time = ParseRFC3339(at);
  if (!time) return Error{"history entry with a bad time \"" + at + "\"", ErrorKind::Internal};
  entry.at = *time;
  const auto* changes = Member(o, "changes");
  if (changes == nullptr || !changes->is_object()) {
    return Error{"history entry without \"changes\"", ErrorKind::Internal};
  }
  // Writing the parsed object out again gives compact text whatever spacing the input had.
  json::Writer w;
  WriteValue(w, *changes);
  entry.changes = w.Take();
  // The batch may be absent, but one that is present must be text.
  if (Member(o, "batch") != nullptr) {
    if (Status s = TextMember(o, "batch", entry.batch); !s) return s.error();
  }
  return entry;
}

// Each condition can only rule an entry out, so the ones that are set must all hold, and a query
// with none set selects every entry.
bool HistoryQuery::Selects(const HistoryEntry& entry) const {
  if (!recordType.empty() && entry.recordType != recordType) return false;
  if (!recordId.empty() && entry.recordId != recordId) return false;
  if (!user.empty() && entry.user != user) return false;
  if (!action.empty() && entry.action != action) return false;
  if (from && entry.at < *from) return false;
  // With both bounds at 10:00:00, an entry of exactly that time passes `from` and is turned away
  // here, so adjoining ranges never share an entry.
  if (to && !(entry.at < *to)) return false;
  if (!batch.empty() && entry.batch != batch) return false;
  return true;
}

// The old name is saved before the new one is set, so scopes nest: within A and then B entries
// name B, and once B ends they name A again. Scopes must end in reverse order, on the thread that
// opened them.
ActingUser::ActingUser(std::string name) : previous_(std::move(actingUser)) { actingUser = std::move(name); }
ActingUser::~ActingUser() { actingUser = std::move(previous_); }
const std::string& ActingUser::Name() { return actingUser; }

ActingBatch::ActingBatch(std::string id) : previous_(std::move(actingBatch)) { actingBatch = std::move(id); }
ActingBatch::~ActingBatch() { actingBatch = std::move(previous_); }
const std::string& ActingBatch::Id() { return actingBatch; }

HistoryEntry NewHistoryEntry(std::string_view action, std::string_view recordType, std::string recordId,
                             std::string changes) {
  // The values are matched by position, so this list must follow the order of HistoryEntry's
  // members. User and batch are copied, and the entry keeps them after their scopes end.
  return HistoryEntry{GenerateRecordId(),       Timestamp::Now(),     ActingUser::Name(), std::string(action),
                      std::string(recordType), std::move(recordId), std::move(changes), ActingBatch::Id()};
}

HistoryEntry ImportEntry(int64_t imported, int64_t duplicates, const std::string& lastId) {
  json::Writer w;
  w.BeginObject();
  w.Key("imported").Int(imported);
  w.Key("duplicates").Int(duplicates);
  w.Key("lastId").String(lastId);
  w.EndObject();
  // The record identifier stays empty because the entry speaks for many records; IdToCheck takes
  // `lastId` from the changes instead.
  return NewHistoryEntry("import", "customer", "", w.Take());
}

HistoryEntry AccountChangeEntry(const AccountChange& change) {
  using What = AccountChange::What;
  json::Writer w;
  w.BeginObject();
  std::string_view action;
  switch (change.what) {
    case What::Created:
      action = "create";
      w.Key("role").String(change.newRole);
      break;
    case What::Role:
      action = "role";
      w.Key("role").BeginObject().Key("old").String(change.oldRole).Key("new").String(change.newRole).EndObject();
      break;
    case What::Disabled:
    case What::Enabled:
      // Both values come from the kind of change alone: disabling writes old false and new true,
      // enabling writes old true and new false.
      action = change.what == What::Disabled ? "disable" : "enable";
      w.Key("disabled")
          .BeginObject()
          .Key("old")
          .Bool(change.what != What::Disabled)
          .Key("new")
          .Bool(change.what == What::Disabled)
          .EndObject();
      break;
    case What::PasswordChanged:
      action = "password";
      w.Key("password").String("changed");
      break;
  }
  w.EndObject();
  return NewHistoryEntry(action, "user", change.username, w.Take());
}

// Changes that do not parse as an object show nothing, whatever the action. Creation, restoring,
// import and deletion are judged by the record's presence alone; other actions compare each named
// field with its new value.
bool ChangeShows(const HistoryEntry& entry, const std::string* storedJson) {
  auto changes = json::ParseDocument(entry.changes);
  if (!changes || !changes->is_object()) return false;
  const auto& c = changes->get_object();
  if (entry.action == "import") {
    // The import saves all its records at once: the last one stands for all.
    return storedJson != nullptr;
  }
  if (entry.action == "create" || entry.action == "restore") return storedJson != nullptr;
  if (entry.action == "delete") return storedJson == nullptr;
  if (storedJson == nullptr) return false;
  auto stored = json::ParseDocument(*storedJson);
  if (!stored || !stored->is_object()) return false;
  // An entry that names no field passes on the record's presence alone.
  for (const auto& [key, change] : c) {
    if (!change.is_object()) return false;
    const auto* now = stored->get_object().if_contains(key);
    const auto* wanted = change.get_object().if_contains("new");
    // Stands in for a key the stored record lacks, since an unset field is left out of the record
    // but written as null in the entry: a change to "new": null is shown by a record without that
    // key.
    const boost::json::value null;
    if (wanted == nullptr) return false;
    if ((now != nullptr ? *now : null) != *wanted) return false;
  }
  return true;
}

// An import's record is named in its changes, not in `recordId`. Changes that cannot be read, or a
// `lastId` that is missing or not text, give an empty identifier.
std::string IdToCheck(const HistoryEntry& entry) {
  if (entry.action != "import") return entry.recordId;
  auto changes = json::ParseDocument(entry.changes);
  if (!changes || !changes->is_object()) return {};
  const auto* last = changes->get_object().if_contains("lastId");
  return last != nullptr && last->is_string() ? std::string(last->get_string()) : std::string();
}

}  // namespace crm::storage
