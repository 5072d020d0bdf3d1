#pragma once
// A thin owner of one libpq connection: connects from a connection URI,
// prepares each statement once per connection on first use and runs it with
// its parameters passed apart from the statement text, so that no input
// ever becomes part of SQL.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

struct pg_conn;
struct pg_result;

namespace crm::storage::pg {

// One statement parameter: text, or raw bytes sent as bytea.
struct Param {
  std::string value;
  bool bytes = false;
  // The column type a statement casts it to where the type must be said
  // (an INSERT ... SELECT); empty: text or bytea, as `bytes` says.
  std::string_view type{};

  static Param Text(std::string text) { return {std::move(text), false}; }
  static Param Bytes(std::string raw) { return {std::move(raw), true}; }
  // A whole number for a bigint column, in decimal.
  static Param Integer(int64_t n) { return {std::to_string(n), false, "bigint"}; }
};

// The rows a statement returned; every value read as text.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);
  int Count() const;
  std::string_view Value(int row, int column) const;
  bool IsNull(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// The most prepared statements a connection keeps: statements are named by
// their shape (filters, sort), and every one kept holds its plan in the
// database backend's memory for the connection's life. Past it the least
// recently used is deallocated, and prepared again when next needed.
inline constexpr size_t kMaxPreparedStatements = 100;

class Connection {
 public:
  // `statementTimeout`: the longest one statement may run on this connection
  // (the session's statement_timeout); zero for no limit.
  explicit Connection(std::string url, std::chrono::milliseconds statementTimeout = {})
      : url_(std::move(url)), statementTimeout_(statementTimeout) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects when there is no usable connection; a connection the server
  // has closed while it sat idle is noticed here and replaced.
  Status Connect();
  // True when the connection is gone (the last failure was the link's, not a statement's).
  bool Broken() const;

  // Runs a prepared statement (on a connected connection), preparing it under `name` first when this
  // connection has not seen it yet. The same name must always carry the same text.
  Result<Rows> Execute(const std::string& name, std::string_view sql, std::span<const Param> params = {});
  // Runs a statement once, unprepared, with its parameters passed apart: for
  // statements that cannot be prepared (DECLARE ... CURSOR).
  Result<Rows> ExecuteOnce(std::string_view sql, std::span<const Param> params);
  // Runs fixed SQL without parameters (transaction control, schema changes).
  Result<Rows> Run(std::string_view sql);

 private:
  Error Failure(std::string_view fallback) const;
  Result<Rows> Finish(pg_result* result);
  void Drop();
  Status Prepare(const std::string& name, std::string_view sql);

  std::string url_;
  std::chrono::milliseconds statementTimeout_;
  pg_conn* conn_ = nullptr;
  // The statements prepared on this connection, most recently used first.
  std::list<std::string> recent_;
  std::unordered_map<std::string, std::list<std::string>::iterator> prepared_;
};

// The first line of a libpq message, without its "ERROR:" or "FATAL:" prefix.
std::string FirstLine(std::string_view message);

}  // namespace crm::storage::pg
