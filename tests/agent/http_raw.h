#pragma once
// One raw HTTP/1.1 exchange with a loopback server, written byte for byte by the test so that
// odd requests (no Host, a foreign Host, HEAD, a huge body) can be sent.

#include <chrono>
#include <map>
#include <string>

namespace vn::testing {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `request` as is to 127.0.0.1:port and reads the answer until the server closes. For HEAD
// requests pass headOnly so that the announced body is not waited for.
RawAnswer rawHttp(int port, const std::string& request, bool headOnly = false,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// A request with Host 127.0.0.1:port, Connection: close and the given extra header lines.
std::string httpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& extraHeaders = "");

}  // namespace vn::testing
