#pragma once
// Small helpers the record handlers share: decoding a request body into a
// request record and writing a page of records.
#include <string>
#include <string_view>
#include <vector>

#include "handlers/paging.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "storage/json_file_store.hpp"

namespace crm::handlers {

// Reads the first JSON value of the body into `out` with `read`; false when
// the body does not decode (empty, not JSON, wrong kinds).
template <class Out, class ReadFn>
bool DecodeBody(const http::Request& req, Out& out, ReadFn read) {
  auto value = json::ParseFirstValue(req.body);
  if (!value) return false;
  return read(*value, out).ok();
}

// The page reply: an object built as a map, so its keys come in byte order.
// Only the records of the page are touched, from their cached encodings.
template <class Record>
void WritePage(http::Response& res, std::string_view listKey, const storage::RecordList<Record>& all,
               const PageRequest& request) {
  const PageSlice slice = CutPage(all.Size(), request);
  json::Writer w;
  w.Reserve(128 + (slice.end - slice.begin) * 512);
  w.BeginObject();
  w.Key(listKey).BeginArray();
  std::string record;
  for (size_t i = slice.begin; i < slice.end; ++i) {
    record.clear();
    all.AppendReplyJson(i, record);
    w.Raw(record);
  }
  w.EndArray();
  w.Key("page").Int(request.page);
  w.Key("pageSize").Int(request.pageSize);
  w.Key("total").Int(static_cast<int64_t>(all.Size()));
  w.Key("totalPages").Int(slice.totalPages);
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
