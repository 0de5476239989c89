/*
 * Runs a small HTTP CONNECT proxy on a loopback port and records the targets asked for. An
 * acceptor thread starts one thread per client, which reads the request, opens the upstream
 * connection and copies bytes both ways until one side ends. The target's host is recorded but not
 * resolved: connections go to loopback on its port. mu_ guards the lists shared by these threads,
 * and the destructor shuts the sockets down to wake them before joining.
 */
#include "tests/agent/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vn::testing {
namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("ConnectProxy: cannot listen");
  }
  // The bind used port 0, so the kernel chose one; read it back.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      std::lock_guard lock(mu_);
      sockets_.push_back(client);
      tunnels_.emplace_back([this, client] { serve(client); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // Set before the shutdown that wakes accept4(), so the acceptor sees it and returns.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined first, so no new tunnel can appear below.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mu_);
    for (int fd : sockets_)
      ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without mu_, which serve() may still need.
    tunnels.swap(tunnels_);
  }
  for (auto& t : tunnels)
    t.join();
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::serve(int client) {
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    // Reading single bytes leaves whatever follows the blank line in the socket for the tunnel.
    if (::recv(client, &byte, 1, 0) != 1) return;
    head.push_back(byte);
  }
  // "CONNECT host:port HTTP/1.1"
  auto first = head.substr(0, head.find("\r\n"));
  if (first.rfind("CONNECT ", 0) != 0) {
    sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    return;
  }
  // "CONNECT a:443 HTTP/1.1" gives "a:443", and the port is 443.
  std::string target = first.substr(8, first.find(' ', 8) - 8);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  int upstream = connectLoopback(std::stoi(target.substr(target.rfind(':') + 1)));
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(upstream);
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16384];
  while (!stopping_) {
    // The 200 ms timeout lets an idle tunnel notice stopping_.
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      sendAll(fds[1 - i].fd, std::string(buffer, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace vn::testing
