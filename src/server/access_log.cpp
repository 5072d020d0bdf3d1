/*
 * Turns one finished HTTP exchange into one log line, as space-separated text or as a JSON object.
 * LogExchange takes the current time as the exchange's end and hands it to AccessLogLine, which
 * cuts the query values before it chooses a format, so neither form can show them. Escaping
 * differs: the text form passes its strings through TextField, while the JSON form leaves that to
 * the writer. Nothing is kept between calls.
 */
#include "server/access_log.hpp"

#include <chrono>
#include <cstdio>

#include "json/json_writer.hpp"
#include "util/process_log.hpp"

namespace crm::server {
namespace {

// A client-sent text in a space-separated line: bytes outside visible ASCII,
// the quote and the backslash become \xHH, so a field never splits or
// forges a line; an empty text is "-".
std::string TextField(std::string_view text) {
  if (text.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7f would be negative and its shifted value would index
    // before kHex.
    const auto c = static_cast<unsigned char>(ch);
    // The lower bound is 0x21, not 0x20, so a space is escaped too: "a b" becomes a\x20b and stays
    // one field.
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Milliseconds with three decimals ("1.204").
std::string Milliseconds(std::chrono::nanoseconds d) {
  // Cuts to whole microseconds without rounding: 1050999 ns gives 1050, printed as "1.050"; the
  // zero padding keeps it from reading "1.50".
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", micros / 1000, micros % 1000);
  return buf;
}

}  // namespace

std::string PathWithQueryKeys(std::string_view rawPath, std::string_view rawQuery) {
  std::string out(rawPath);
  if (rawQuery.empty()) return out;
  out.push_back('?');
  bool first = true;
  while (true) {
    const size_t amp = rawQuery.find('&');
    // Without a further "&", amp is npos and the pair is all that remains. "q=ann&page=2&x" comes
    // out as "?q=&page=&x": a key sent without "=" gets none.
    const std::string_view pair = rawQuery.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    out.append(pair.substr(0, pair.find('=')));
    if (pair.find('=') != std::string_view::npos) out.push_back('=');
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return out;
}

std::string AccessLogLine(Settings::AccessLog format, const http::Exchange& x, const Timestamp& at) {
  // Always three fraction digits, so that the lines' times line up.
  std::string time = FormatRFC3339(Timestamp::FromUnix(at.unixSeconds));
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", at.nanos / 1000000);
  // Goes in before the last character, the Z: 123456789 ns puts .123 after the seconds.
  time.insert(time.size() - 1, millis);
  const std::string path = PathWithQueryKeys(x.rawPath, x.rawQuery);
  if (format == Settings::AccessLog::Json) {
    json::Writer w;
    w.BeginObject();
    w.Key("time").String(time);
    w.Key("requestId").String(x.requestId);
    w.Key("client").String(x.client);
    w.Key("method").String(x.method);
    w.Key("route");
    if (x.route.empty()) {
      w.Null();
    } else {
      w.String(x.route);
    }
    w.Key("path").String(path);
    w.Key("status").Int(x.status);
    w.Key("bytes").Int(static_cast<int64_t>(x.bytes));
    // Written raw, the text becomes a JSON number that keeps its three decimals.
    w.Key("durationMs").Raw(Milliseconds(x.duration));
    w.Key("user");
    if (x.user.empty()) {
      w.Null();
    } else {
      w.String(x.user);
    }
    w.Key("complete").Bool(x.complete);
    w.EndObject();
    return w.Take();
  }
  std::string line = time;
  // Fields are told apart by position alone, so an empty one must still fill its place.
  for (std::string_view field : {x.requestId, x.client, x.method, x.route}) {
    line.push_back(' ');
    line += TextField(field);
  }
  line.push_back(' ');
  line += TextField(path);
  line += ' ' + std::to_string(x.status) + ' ' + std::to_string(x.bytes) + ' ' + Milliseconds(x.duration) + "ms ";
  line += TextField(x.user);
  if (!x.complete) line += " incomplete";
  return line;
}

void LogExchange(Settings::AccessLog format, const http::Exchange& exchange) {
  if (format == Settings::AccessLog::Off) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the count into whole seconds and the rest: 1500000000 ns is 1 s and 500000000 ns.
  const Timestamp at = Timestamp::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
  PrintLine(AccessLogLine(format, exchange, at));
}

}  // namespace crm::server
