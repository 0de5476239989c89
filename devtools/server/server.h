#pragma once
// The development server's network side: one loopback listener that serves the health probe,
// the cloud API and the relay's two WebSocket paths, optionally over TLS, plus (for tests) a
// plain loopback control listener.

#include <cstdint>
#include <string>

#include "devtools/server/cloud.h"
#include "internal/base/result.h"

namespace vn::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string tlsCert;  // PEM chain; with tlsKey, the listener speaks TLS only
  std::string tlsKey;
  std::string basePath;  // "" or "/something", no trailing "/"
  bool control = false;  // serve the test-only "_devtools/" routes
};

// Runs until SIGINT or SIGTERM. Prints "DEVSERVER_LISTEN host:port" (and, with control,
// "DEVSERVER_CONTROL host:port") on standard output once listening.
Status runServer(const ServerOptions& options, Cloud& cloud);

}  // namespace vn::devserver
