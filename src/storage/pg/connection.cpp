#include "storage/pg/connection.hpp"

#include <libpq-fe.h>

#include <vector>

namespace crm::storage::pg {
namespace {

// Set on every connection. JIT compiling a statement costs 80-100 ms, more
// than most of the store's statements take to run, and it sets in on large
// tables' searches, whose result it does not speed up. A search counts its
// matches over tens of thousands of trigram candidates: at the default 4 MB
// the bitmap of their rows turns lossy and every row of the pages it covers
// is checked again; 32 MB keeps a million-row table's exact. It is a limit
// per sort or hash, not a reservation, and a pool holds a few connections.
constexpr const char* kSessionSettings = "SET jit = off; SET work_mem = '32MB'";

}  // namespace

std::string FirstLine(std::string_view message) {
  const size_t end = message.find('\n');
  std::string_view line = message.substr(0, end);
  for (std::string_view prefix : {"ERROR:  ", "FATAL:  "}) {
    if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

Rows::Rows(pg_result* result) : result_(result) {}
void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }
int Rows::Count() const { return result_ ? PQntuples(result_.get()) : 0; }
std::string_view Rows::Value(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}
bool Rows::IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

Connection::~Connection() { Drop(); }

void Connection::Drop() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  recent_.clear();
}

bool Connection::Broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

Status Connection::Connect() {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
    // A server that went away leaves the idle socket readable (its farewell
    // or the end of the stream): read it now rather than fail a statement.
    if (PQconsumeInput(conn_) != 0 && PQstatus(conn_) == CONNECTION_OK) return {};
  }
  Drop();
  // A dead host must not hold a request for minutes; the URI's own
  // connect_timeout, when it has one, comes later and wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", url_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr) return Error{"out of memory"};
  if (PQstatus(conn_) != CONNECTION_OK) {
    Error e = Failure("cannot connect to the database");
    e.kind = ErrorKind::Unavailable;
    Drop();
    return e;
  }
  // Notices ("already exists, skipping") are no news for the process log.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // A statement that runs past its time is cancelled by the database, so
  // that one request cannot hold a connection and a backend indefinitely.
  const std::string settings =
      std::string(kSessionSettings) + "; SET statement_timeout = " + std::to_string(statementTimeout_.count());
  if (auto r = Run(settings); !r) {
    Error e{"cannot set up the database session: " + r.error().message, r.error().kind};
    Drop();
    return e;
  }
  return {};
}

Error Connection::Failure(std::string_view fallback) const {
  std::string text = conn_ != nullptr ? FirstLine(PQerrorMessage(conn_)) : std::string();
  if (text.empty()) text = fallback;
  return Error{text, Broken() ? ErrorKind::Unavailable : ErrorKind::Internal};
}

namespace {

// Whether a statement's failure says the database cannot serve right now
// (the connection broke, the server is shutting down or starting) rather
// than that the statement itself failed.
bool Unavailable(pg_result* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) return false;
  const std::string_view code(state);
  return code.starts_with("08") || code.starts_with("57P");  // connection exception; operator intervention
}

}  // namespace

Result<Rows> Connection::Finish(pg_result* result) {
  Rows rows(result);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  if (result != nullptr) {
    std::string text = FirstLine(PQresultErrorMessage(result));
    if (!text.empty()) {
      return Error{text, Broken() || Unavailable(result) ? ErrorKind::Unavailable : ErrorKind::Internal};
    }
  }
  return Failure("the database did not answer");
}

namespace {

// Parameters as libpq takes them: bytes go in binary format (bytea), texts as text.
struct ParamArrays {
  explicit ParamArrays(std::span<const Param> params)
      : values(params.size()), lengths(params.size()), formats(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      values[i] = params[i].value.c_str();
      lengths[i] = static_cast<int>(params[i].value.size());
      formats[i] = params[i].bytes ? 1 : 0;
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

Result<Rows> Connection::Execute(const std::string& name, std::string_view sql, std::span<const Param> params) {
  // Never reconnects by itself: inside a transaction that would go on
  // outside it. The pool connects before handing a connection out.
  if (conn_ == nullptr) return Error{"no connection to the database", ErrorKind::Unavailable};
  if (Status s = Prepare(name, sql); !s) return s.error();
  const ParamArrays a(params);
  return Finish(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), a.values.data(),
                               a.lengths.data(), a.formats.data(), 0));
}

Status Connection::Prepare(const std::string& name, std::string_view sql) {
  if (auto known = prepared_.find(name); known != prepared_.end()) {
    recent_.splice(recent_.begin(), recent_, known->second);
    return {};
  }
  const std::string text(sql);
  auto prepared = Finish(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
  if (!prepared) return prepared.error();
  recent_.push_front(name);
  prepared_.emplace(name, recent_.begin());
  if (recent_.size() <= kMaxPreparedStatements) return {};
  // Names are made of the field table's keys and letters, never of input: quoting is enough.
  const std::string& oldest = recent_.back();
  auto freed = Finish(PQexec(conn_, ("DEALLOCATE \"" + oldest + "\"").c_str()));
  if (!freed) return freed.error();  // still prepared: kept in the list, freed next time
  prepared_.erase(oldest);
  recent_.pop_back();
  return {};
}

Result<Rows> Connection::ExecuteOnce(std::string_view sql, std::span<const Param> params) {
  if (conn_ == nullptr) return Error{"no connection to the database", ErrorKind::Unavailable};
  const std::string text(sql);
  const ParamArrays a(params);
  return Finish(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, a.values.data(),
                             a.lengths.data(), a.formats.data(), 0));
}

Result<Rows> Connection::Run(std::string_view sql) {
  if (conn_ == nullptr) return Error{"no connection to the database", ErrorKind::Unavailable};
  const std::string text(sql);
  return Finish(PQexec(conn_, text.c_str()));
}

}  // namespace crm::storage::pg
