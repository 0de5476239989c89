/*
 * Sends one HTTP request as plain text over a loopback socket and splits the answer into status,
 * headers and body. httpRequest builds an ordinary request; rawHttp sends whatever text it gets,
 * collects bytes until the server closes or the time runs out, and then parses them. The body is
 * kept as it arrived, with no regard to Content-Length or chunked encoding. Because reading goes
 * on until the server closes, httpRequest asks for Connection: close.
 */
#include "tests/agent/http_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vn::testing {

RawAnswer rawHttp(int port, const std::string& request, bool headOnly, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("rawHttp: cannot connect");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; by default SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading a large body
    sent += static_cast<size_t>(n);
  }
  std::string data;
  // One deadline covers the whole answer, counted from the end of sending. Each poll gets just the
  // time left, so a server that trickles bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  RawAnswer answer;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (headOnly && data.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);

  auto headerEnd = data.find("\r\n\r\n");
  // Without the blank line that ends the headers, the caller gets status 0, no headers and an
  // empty body.
  if (headerEnd == std::string::npos) return answer;
  std::string head = data.substr(0, headerEnd);
  answer.body = data.substr(headerEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  answer.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      // Lookups need the lower-case name, and a header sent twice keeps its last value.
      answer.headers[name] = value;
    }
    pos = end + 2;
  }
  return answer;
}

std::string httpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& extraHeaders) {
  // extraHeaders goes in unchanged, so each line in it must bring its own CRLF.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

}  // namespace vn::testing
