/*
 * Listens on the loopback interface and serves from one background thread, one connection at a
 * time: a request is read up to its full Content-Length, recorded under a mutex, then handed to
 * the responder, whose string goes out unchanged before the connection closes. The record is made
 * before the answer is sent, so a client that has its response will find its request in
 * requests(). The responder runs on the server thread, so a test may read what it stored once the
 * client call has returned.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 port 0 for client tests: each connection gets the answer that
// the test's function gives for the request, written as raw bytes (so tests can send any status,
// header or body, or stall).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vn::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::string headers;  // raw header lines, lower-cased names not guaranteed
  std::string body;

  bool hasHeader(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

class HttpStub {
 public:
  using Responder = std::function<std::string(const StubRequest&)>;

  explicit HttpStub(Responder responder) : responder_(std::move(responder)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port; this reads back which one.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listenFd_, 16);
    // Started in the body, when the later-declared mutex_ and requests_ already exist.
    thread_ = std::thread([this] { loop(); });
  }

  ~HttpStub() {
    // Set before the shutdown so the loop sees it on waking. The descriptor closes only after the
    // join; otherwise its number could be reused while the thread still polls it.
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
           "\r\n" + body;
  }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, n);
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        std::string lower = data.substr(0, headerEnd);
        for (char& c : lower)
          c = static_cast<char>(std::tolower(c));
        auto at = lower.find("content-length:");
        // 15 is the length of "content-length:".
        if (at != std::string::npos) contentLength = std::stoul(lower.substr(at + 15));
      }
      // The 4 covers the blank line's CR LF CR LF: with headerEnd 50 and a length of 10, reading
      // ends at 64 bytes.
      if (data.size() >= headerEnd + 4 + contentLength) break;
    }
    StubRequest request;
    auto lineEnd = data.find("\r\n");
    std::string requestLine = data.substr(0, lineEnd);
    auto space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which leaves 6 - 3 - 1 = 2 characters,
    // "/a".
    request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
    request.headers = data.substr(lineEnd + 2, headerEnd - lineEnd - 2);
    request.body = data.substr(headerEnd + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string answer = responder_(request);
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  Responder responder_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StubRequest> requests_;
};

}  // namespace vn::testing
