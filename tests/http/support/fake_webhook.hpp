#pragma once
// A loopback HTTP peer for the reminder tests: records each request's head
// and body and answers with a set status and body, or never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  };

  FakeWebhook() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook/secret-token"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    answerBody_ = std::move(body);
  }
  void NeverAnswer() { hang_ = true; }
  std::vector<Received> Requests() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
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
      {
        std::lock_guard lock(mutex_);
        received_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
      }
      if (hang_) {
        hung_.push_back(c);
        continue;
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                std::to_string(answerBody_.size()) + "\r\nConnection: close\r\n\r\n" + answerBody_;
      }
      ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  std::mutex mutex_;
  int status_ = 200;
  std::string answerBody_;
  std::vector<Received> received_;
  std::vector<int> hung_;
  std::thread thread_;
};

}  // namespace crm::testing
