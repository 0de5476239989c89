/*
 * Provides the steps from an address to a usable connection, and the loop that bounds them in
 * time. planRoute picks the proxy and resolves names while blocking the caller; connectRoute then
 * opens the socket and, if needed, the proxy tunnel; prepareTls must follow before the handshake.
 * The coroutine and prepareTls report failure as text, with an empty string for success.
 * runBounded drives the io_context on the calling thread, and the lookup watches the same budget
 * for deadline and cancellation.
 */
#include "internal/net/transport.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vn::net::detail {
namespace {

using namespace std::chrono_literals;

// An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]".
std::string hostForAuthority(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// getaddrinfo cannot be interrupted, so it runs on a detached thread of its own: a stuck DNS
// server then delays nobody beyond the budget, and the thread ends whenever the lookup does.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, uint16_t port, const Budget& budget) {
  error_code ec;
  // An address literal needs no lookup, so it returns at once without a thread.
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  // Shared by the caller and the thread, and freed by whichever lets go last. The caller can
  // therefore give up early while the thread still has valid memory to write its result to.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* entry = found; status == 0 && entry != nullptr; entry = entry->ai_next) {
      tcp::endpoint endpoint;
      if (entry->ai_addrlen <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
      }
    }
    if (found != nullptr) freeaddrinfo(found);
    // Locked only after the slow lookup; holding the mutex during it would keep the waiting caller
    // from checking its budget.
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (budget.cancel != nullptr && budget.cancel->cancelled()) return Error{"conexão cancelada"};
    auto now = std::chrono::steady_clock::now();
    if (now >= budget.deadline) return Error{"tempo esgotado ao procurar o endereço de " + host};
    // A cancellation does not notify this condition variable, so the wait wakes at least every 50
    // ms to look. The loop also absorbs spurious wake-ups.
    lookup->cv.wait_until(lock, std::min(budget.deadline, now + 50ms));
  }
  if (lookup->status != 0 || lookup->endpoints.empty()) {
    return Error{"endereço não encontrado: " + host};
  }
  return lookup->endpoints;
}

// Groups OpenSSL's verification codes into a few user messages; codes not listed fall back to
// OpenSSL's own text.
std::string verifyFailureText(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "o certificado não pertence a este servidor";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificado expirado";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificado ainda não válido";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "emissor do certificado não é confiável";
    default:
      return X509_verify_cert_error_string(result);
  }
}

}  // namespace

Result<Route> planRoute(const Url& target, bool useEnvironmentProxy, const Budget& budget) {
  Route route;
  route.target = target;
  if (useEnvironmentProxy) {
    Result<std::optional<ProxyServer>> proxy = proxyFor(target, ProxySettings::fromEnvironment());
    if (!proxy) return proxy.error();
    route.proxy = std::move(*proxy);
  }
  // Behind a proxy only the proxy's name is resolved here; the target's name travels unresolved in
  // the CONNECT request.
  const std::string& host = route.proxy ? route.proxy->host : target.host;
  const uint16_t port = route.proxy ? route.proxy->port : target.port;
  Result<std::vector<tcp::endpoint>> endpoints = resolve(host, port, budget);
  if (!endpoints) return endpoints.error();
  route.endpoints = std::move(*endpoints);

  if (!target.secure()) {
    // Plain traffic may only stay on this machine, even if "localhost" resolves elsewhere.
    std::erase_if(route.endpoints, [](const tcp::endpoint& e) {
      const asio::ip::address a = e.address();
      if (a.is_v4()) return !((a.to_v4().to_uint() >> 24) == 127);
      const asio::ip::address_v6 v6 = a.to_v6();
      if (v6.is_v4_mapped()) {
        return !((asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127);
      }
      return !v6.is_loopback();
    });
    if (route.endpoints.empty()) return Error{"use wss:// ou https:// para conexão pela internet"};
  }
  return route;
}

// Leaves the socket ready for the target's own protocol, directly or through a tunnel. Both
// references must stay valid until the coroutine ends.
asio::awaitable<std::string> connectRoute(tcp::socket& socket, const Route& route) {
  const std::string targetAuthority =
      hostForAuthority(route.target.host) + ":" + std::to_string(route.target.port);
  error_code ec;
  // Tries the endpoints in order until one accepts, so the error reported is that of the last
  // attempt.
  co_await asio::async_connect(socket, route.endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (route.proxy)
      co_return "não foi possível conectar ao proxy " + route.proxy->hostPort() + ": " + errorText(ec);
    co_return "não foi possível conectar a " + targetAuthority + ": " + errorText(ec);
  }
  // A failure here only costs latency, so ec is not checked.
  socket.set_option(tcp::no_delay(true), ec);
  if (!route.proxy) co_return std::string();

  std::string request = "CONNECT " + targetAuthority + " HTTP/1.1\r\nHost: " + targetAuthority + "\r\n";
  if (!route.proxy->authorization.empty())
    request += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  request += "\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "falha ao falar com o proxy " + route.proxy->hostPort() + ": " + errorText(ec);

  std::string reply;
  // Returns the length up to and including the blank line, though the read may have fetched more.
  // A header beyond 16384 bytes ends in an error.
  size_t headerEnd = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply, 16384), "\r\n\r\n",
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "o proxy " + route.proxy->hostPort() + " não abriu o túnel: " + errorText(ec);
  // The server has not spoken yet, so anything after the proxy's answer would be garbage.
  if (reply.size() != headerEnd) co_return "resposta inválida do proxy " + route.proxy->hostPort();
  std::string statusLine = reply.substr(0, reply.find("\r\n"));
  // "HTTP/1.1 200" is 12 characters long with the status at index 9; the size test keeps compare
  // and substr within the string.
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
    co_return "resposta inválida do proxy " + route.proxy->hostPort();
  }
  if (statusLine.compare(9, 3, "200") != 0) {
    co_return "o proxy " + route.proxy->hostPort() + " recusou o túnel: " + statusLine.substr(9);
  }
  co_return std::string();
}

std::unique_ptr<asio::ssl::context> makeTlsContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // An error is not reported here: with no trusted roots loaded, verification fails later in the
  // handshake.
  context->set_default_verify_paths(ec);
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return context;
}

// Must run before the handshake, since the server name goes out in its first message and the
// expected name is checked while the certificate is verified. The context's verify mode alone
// checks the chain, not whom the certificate names.
std::string prepareTls(SSL* ssl, const Url& target) {
  error_code ec;
  asio::ip::make_address(target.host, ec);
  if (!ec) {
    // An address literal gets no SNI; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return "endereço inválido para TLS: " + target.host;
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)
    return "nome inválido para TLS: " + target.host;
  // A wildcard must be a whole label: "*.example.com" is accepted, "w*.example.com" is not.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, target.host.c_str()) != 1) return "nome inválido para TLS: " + target.host;
  return {};
}

std::string tlsFailureText(const error_code& ec, SSL* ssl) {
  // The result stays X509_V_OK when the handshake broke before any certificate was judged, so such
  // cases fall through to the transport error.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return "certificado do servidor recusado: " + verifyFailureText(verify);
  return "falha na conexão segura: " + errorText(ec);
}

std::string errorText(const error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::connection_refused) return "conexão recusada";
  if (ec == errc::timed_out) return "tempo esgotado";
  if (ec == errc::connection_reset || ec == asio::error::connection_aborted) return "conexão interrompida";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "a conexão foi encerrada pelo outro lado";
  if (ec == errc::network_unreachable || ec == errc::host_unreachable) return "rede inacessível";
  // This is what a pending operation reports when its socket is closed locally, as an abort does.
  if (ec == asio::error::operation_aborted) return "operação interrompida";
  return ec.message();
}

// Leaves out the scheme's default port: https on 443 gives "example.com", on 8443
// "example.com:8443".
std::string hostHeader(const Url& url) {
  const bool defaultPort = url.port == ((url.scheme == "ws" || url.scheme == "http") ? 80 : 443);
  return hostForAuthority(url.host) + (defaultPort ? "" : ":" + std::to_string(url.port));
}

// Runs handlers in short slices until finished turns true. Once the budget ends it keeps running
// for a while, so that the aborted coroutine can unwind while the caller's objects it refers to
// still exist. The outcome then stays TimedOut or Cancelled even if the work completes during that
// time.
Outcome runBounded(asio::io_context& ioc, const bool& finished, const Budget& budget,
                   const std::function<void()>& abort) {
  Outcome outcome = Outcome::Finished;
  Deadline drainLimit{};
  while (!finished) {
    const auto now = std::chrono::steady_clock::now();
    if (outcome == Outcome::Finished) {
      if (budget.cancel != nullptr && budget.cancel->cancelled()) {
        outcome = Outcome::Cancelled;
      } else if (now >= budget.deadline) {
        outcome = Outcome::TimedOut;
      }
      // Gives the unwinding at most five seconds, counted from the moment the budget ended.
      if (outcome != Outcome::Finished) drainLimit = now + 5s;
    } else if (now >= drainLimit) {
      // Everything was closed; a handler that still has not run never will.
      ioc.stop();
      break;
    }
    // Repeated, because a step that had not begun at the first call may open a socket later.
    if (outcome != Outcome::Finished) abort();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - now);
    // With 15 s left the slice is 50 ms, so cancellation is noticed soon; with 20 ms left it is 20
    // ms, so the deadline is not overshot. The lower bound avoids a zero-length run.
    slice = std::clamp(slice, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
    ioc.run_for(outcome == Outcome::Finished ? slice : std::chrono::milliseconds(10));
    // run_for marks the context stopped when it runs out of work, and a stopped context would
    // return at once on every later pass.
    if (ioc.stopped() && !finished) ioc.restart();
  }
  // Leaves the context ready for another run by the caller.
  ioc.restart();
  return outcome;
}

}  // namespace vn::net::detail
