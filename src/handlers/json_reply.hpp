#pragma once
// Small helpers the record handlers share: decoding a request body into a
// request record and writing records and pages of them.
#include <string>
#include <string_view>
#include <vector>

#include "handlers/page_body.hpp"
#include "handlers/paging.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "storage/record_page.hpp"
#include "util/error_codes.hpp"
#include "util/process_log.hpp"

namespace crm::handlers {

// The text of a store's failure as clients get it.
inline constexpr std::string_view kStoreFailedText = "The data could not be read or saved (the server log has the cause)";

// A store's failure as the API answers it: a 500 with a fixed text, whatever
// its kind underneath. The store's own words can name the database's host
// and port or the data folder's path, which are the operator's to read: they
// go to the log.
inline Error StoreFailed(const Error& error) {
  // A database whose connections all stayed busy: the client may simply try again.
  if (error.code == codes::kDatabaseBusy) return error;
  LogLine("store failure: " + error.message);
  return Error{std::string(kStoreFailedText), ErrorKind::Internal, codes::kStoreFailed};
}

// A body that does not decode into the request record.
inline const Error kInvalidBody{"Invalid request body", ErrorKind::Invalid, codes::kInvalidJson};

// Reads the first JSON value of the body into `out` with `read`; false when
// the body does not decode (empty, not JSON, wrong kinds).
template <class Out, class ReadFn>
bool DecodeBody(const http::Request& req, Out& out, ReadFn read) {
  auto value = json::ParseFirstValue(req.body);
  if (!value) return false;
  return read(*value, out).ok();
}

// The page reply: its keys in byte order, the records from their stored encodings.
// Ends a page reply whose list `w` has just ended: the page's position and
// the whole selection's size.
inline void AppendPageEnd(json::Writer& w, const PageRequest& request, size_t total, int64_t totalPages) {
  w.Key("page").Int(request.page);
  w.Key("pageSize").Int(request.pageSize);
  w.Key("total").Int(static_cast<int64_t>(total));
  w.Key("totalPages").Int(totalPages);
  w.EndObject();
}

// Closes a page reply whose list `w` has just ended, then the 200 reply.
inline void EndPageReply(http::Response& res, json::Writer& w, const PageRequest& request, size_t total,
                         int64_t totalPages) {
  AppendPageEnd(w, request, total, totalPages);
  http::WriteJson(res, 200, w.Output());
}

// The page reply built whole in memory.
template <class Record>
void WriteWholePage(http::Response& res, std::string_view listKey, const storage::Page<Record>& page,
                    const PageRequest& request) {
  json::Writer w;
  w.Reserve(128 + page.records.size() * 512);
  w.BeginObject();
  w.Key(listKey).BeginArray();
  std::string record;
  for (const auto& stored : page.records) {
    record.clear();
    stored->AppendReplyJson(record);
    w.Raw(record);
  }
  w.EndArray();
  EndPageReply(res, w, request, page.total, page.totalPages);
}

// The page reply; a large page's body is made while it is sent (the same
// bytes), so that no page size holds its whole reply in memory.
template <class Record>
void WritePage(http::Response& res, std::string_view listKey, storage::Page<Record> page,
               const PageRequest& request) {
  if (page.records.size() < kProducedPageRecords) return WriteWholePage(res, listKey, page, request);
  // What comes before and after the records: the reply of an empty list,
  // cut where its records would stand.
  json::Writer w;
  w.BeginObject();
  w.Key(listKey).BeginArray();
  const size_t headLength = w.Output().size();
  w.EndArray();
  AppendPageEnd(w, request, page.total, page.totalPages);
  std::string head = w.Output().substr(0, headLength);
  std::string tail = w.Output().substr(headLength) + "\n";
  http::WriteJsonProduced(res, 200,
                          std::make_shared<PageBody<Record>>(std::move(head), std::move(page), std::move(tail)));
}

// A single record's reply from its stored encoding.
template <class Record>
void WriteRecord(http::Response& res, int status, const storage::Stored<Record>& stored) {
  std::string body;
  stored->AppendReplyJson(body);
  http::WriteJson(res, status, body);
}

}  // namespace crm::handlers
