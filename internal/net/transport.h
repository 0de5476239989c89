#pragma once
// Connection set-up shared by the WebSocket and HTTP clients (internal to vn_net): bounded name
// resolution, a direct or tunnelled TCP connection, and TLS with full certificate checks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/net/proxy.h"
#include "internal/net/url.h"

typedef struct ssl_st SSL;

namespace vn::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Deadline = std::chrono::steady_clock::time_point;

// How long a connection attempt or an exchange may take, and what may cut it short.
struct Budget {
  Deadline deadline;
  const CancelSignal* cancel = nullptr;
};

// Where the TCP connection goes: straight to the target, or to the proxy that tunnels to it.
struct Route {
  Url target;
  std::optional<ProxyServer> proxy;
  std::vector<tcp::endpoint> endpoints;  // of the proxy when there is one
};

// Chooses the proxy and resolves the first hop within the budget. Plain (unencrypted) targets
// are only ever connected to loopback addresses, whatever a host name resolves to.
Result<Route> planRoute(const Url& target, bool useEnvironmentProxy, const Budget& budget);

// Connects `socket` along the route and, through a proxy, opens the CONNECT tunnel to the
// target. Returns an error text, empty on success.
asio::awaitable<std::string> connectRoute(tcp::socket& socket, const Route& route);

// A client context that trusts the system's store (SSL_CERT_FILE and SSL_CERT_DIR apply),
// verifies the peer and speaks TLS 1.2 or later.
std::unique_ptr<asio::ssl::context> makeTlsContext();
// SNI and the host-name (or IP address) check for one connection. Returns an error text.
std::string prepareTls(SSL* ssl, const Url& target);
std::string tlsFailureText(const error_code& ec, SSL* ssl);

// A short Portuguese text for a network error.
std::string errorText(const error_code& ec);
// host[:port] as the Host header writes it (port left out when it is the scheme's default).
std::string hostHeader(const Url& url);

enum class Outcome { Finished, TimedOut, Cancelled };

// Runs `ioc` on the calling thread until `finished` becomes true. When the deadline passes or the
// cancel signal fires first, `abort` (which closes whatever is open, and may be called again) runs
// until the operation has drained.
Outcome runBounded(asio::io_context& ioc, const bool& finished, const Budget& budget,
                   const std::function<void()>& abort);

}  // namespace vn::net::detail
