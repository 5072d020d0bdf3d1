/*
 * Sends one JSON POST over libcurl's easy interface and hands back the status and the start of the
 * answer's body. Each call builds its own handle and header list, runs the transfer in the calling
 * thread and frees both before it looks at the result, so error and success leave nothing behind.
 * The callback fills the caller's answer while the transfer runs.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace crm::http {
namespace {

constexpr size_t kMaxAnswerBody = 64 * 1024;

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<PostAnswer*>(user);
  const size_t n = size * count;
  const size_t room = kMaxAnswerBody - out->body.size();
  if (n > room) out->truncated = true;
  out->body.append(data, std::min(n, room));
  // libcurl takes any other count as a write error and ends the transfer, so the bytes dropped
  // past the cap are reported as taken too. With 60 KiB held, a 16 KiB piece adds 4 KiB and sets
  // `truncated`.
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<PostAnswer> PostJson(const std::string& url, std::string_view body,
                            std::chrono::milliseconds timeout) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error{"cannot create HTTP client"};
  char errbuf[CURL_ERROR_SIZE] = {0};
  PostAnswer answer;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value removes the "Expect: 100-continue" that libcurl may add to larger posts, and
  // with it the wait for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must stay alive until the transfer ends;
  // the explicit size spares it a terminating NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP error status such as 500 is still a completed exchange: it comes back as an answer,
  // not as an Error.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error{"post failed: " + text};
  }
  return answer;
}

}  // namespace crm::http
