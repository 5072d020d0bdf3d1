#pragma once
// A loopback HTTP peer standing in for the chat webhook, for the reminder
// tests (unit and integration): records each request's head, body and time of
// arrival and answers with a set status, headers and body, or never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crm::testing {

class FakeWebhook {
 public:
  struct Received {
    std::string head;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when the whole request had arrived
  };

  FakeWebhook() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeWebhook() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : hung_) ::close(c);
  }

  std::string Url(const std::string& path = "/hook/secret-token") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // `headers` are whole header lines, each ending in CRLF.
  void Answer(int status, std::string body, std::string headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    answerBody_ = std::move(body);
    answerHeaders_ = std::move(headers);
  }
  void NeverAnswer() { hang_ = true; }
  // Holds the first `n` requests without an answer and answers the rest.
  void NeverAnswerFirst(size_t n) { hangFirst_ = n; }
  std::vector<Received> Requests() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until `n` requests have arrived or `limit` has passed.
  std::vector<Received> WaitForRequests(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = Requests();
      if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          auto pos = data.find("Content-Length: ");
          want = pos == std::string::npos ? 0 : std::stoul(data.substr(pos + 16));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      }
      if (headEnd == std::string::npos) {
        ::close(c);
        continue;
      }
      size_t arrived = 0;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4), std::chrono::steady_clock::now()});
        arrived = received_.size();
      }
      if (hang_ || arrived <= hangFirst_) {
        hung_.push_back(c);
        continue;
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\n" + answerHeaders_ +
                "Content-Length: " + std::to_string(answerBody_.size()) + "\r\nConnection: close\r\n\r\n" +
                answerBody_;
      }
      // A client that gave up (its timeout) must not raise SIGPIPE here.
      ssize_t ignored = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)ignored;
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  std::atomic<size_t> hangFirst_{0};
  std::mutex mutex_;
  int status_ = 200;
  std::string answerBody_;
  std::string answerHeaders_;
  std::vector<Received> received_;
  std::vector<int> hung_;
  std::thread thread_;
};

}  // namespace crm::testing
