// The HTTP client: one request per connection, run on the caller's thread within one budget for
// the whole exchange, redirects included.

#include "internal/net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "internal/net/transport.h"

namespace vn::net {
namespace {

using namespace detail;
namespace beast = boost::beast;
namespace http = beast::http;

// Counts followed redirects, not requests: with five redirects followed, up to six requests are
// sent.
constexpr int kMaxRedirects = 5;

// The size test comes first because std::equal with three iterators would read past the end of a
// shorter b. The characters are taken as unsigned char since std::tolower is undefined for
// negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Accepts the characters HTTP allows in methods and header names. Blanks, colons and line breaks
// are thus refused before they can alter the request's structure.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A line break in a value would start a new header line. The explicit length 3 matters: without it
// the view would end at the NUL and not search for it.
bool validValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that describe the connection or the body are ours to write.
bool reservedHeader(std::string_view name) {
  for (std::string_view reserved : {"host", "content-length", "transfer-encoding", "connection"}) {
    if (equalsIgnoringCase(name, reserved)) return true;
  }
  return false;
}

// What is sent on each hop. httpRequest changes it between redirects, while the caller's
// HttpRequest stays untouched.
struct Exchange {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t maxResponseBytes = 0;
};

// Sends one request and reads one response over a plain or a TLS stream. Returns an empty string
// on success, otherwise the failure text; out is filled only after the whole response was read.
template <class Stream>
asio::awaitable<std::string> transfer(Stream& stream, const Url& url, const Exchange& exchange,
                                      HttpResponse& out) {
  http::request<http::string_body> request;
  request.version(11);
  request.method_string(exchange.method);
  request.target(url.target);
  request.set(http::field::host, hostHeader(url));
  // insert appends where set would replace, so a header given twice is sent twice. Reserved names
  // were already dropped by httpRequest.
  for (const auto& [name, value] : exchange.headers)
    request.insert(name, value);
  request.set(http::field::connection, "close");
  request.body() = exchange.body;
  // Derives the length header from the body, so the body must be assigned before this call.
  request.prepare_payload();

  error_code ec;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "falha ao enviar o pedido: " + errorText(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(exchange.maxResponseBytes);
  // An answer to HEAD may announce a Content-Length with no body behind it; without this the read
  // would wait for bytes that never come.
  if (exchange.method == "HEAD") parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    co_return "resposta maior que o limite de " + std::to_string(exchange.maxResponseBytes) + " bytes";
  }
  if (ec) co_return "falha ao ler a resposta: " + errorText(ec);

  auto& response = parser.get();
  out.status = static_cast<int>(response.result_int());
  out.reason = std::string(response.reason());
  for (const auto& field : response)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(response.body());
  co_return std::string();
}

// The state of one connection. Members are destroyed in reverse order, so the streams go before
// the io_context they run on.
struct Attempt {
  asio::io_context ioc{1};
  std::unique_ptr<asio::ssl::context> tlsContext;
  tcp::socket socket{ioc};
  std::optional<asio::ssl::stream<tcp::socket>> tls;

  // Takes the route by value so that it lives in the coroutine's frame; exchange and out are
  // references and must outlive the run.
  asio::awaitable<std::string> run(Route route, const Exchange& exchange, HttpResponse& out) {
    std::string failure = co_await connectRoute(socket, route);
    if (!failure.empty()) co_return failure;
    if (!route.target.secure()) co_return co_await transfer(socket, route.target, exchange, out);

    // From here the connection belongs to tls, and the socket member no longer holds it. once
    // creates tlsContext for secure addresses, so it is set on this path.
    tls.emplace(std::move(socket), *tlsContext);
    failure = prepareTls(tls->native_handle(), route.target);
    if (!failure.empty()) co_return failure;
    error_code ec;
    co_await tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tlsFailureText(ec, tls->native_handle());
    co_return co_await transfer(*tls, route.target, exchange, out);
  }

  // Called repeatedly by runBounded and at any stage, so it closes whichever stream exists and
  // ignores errors from one already closed.
  void abort() {
    error_code ignored;
    socket.close(ignored);
    if (tls) tls->next_layer().close(ignored);
  }
};

Result<HttpResponse> once(const Url& url, const Exchange& exchange, const HttpRequest& request,
                          const Budget& budget) {
  // Name lookup happens here, before the io_context runs, and draws on the same budget as the
  // exchange.
  Result<Route> route = planRoute(url, request.useEnvironmentProxy, budget);
  if (!route) return route.error();
  Attempt attempt;
  if (url.secure()) attempt.tlsContext = makeTlsContext();

  HttpResponse response;
  bool finished = false;
  std::string failure;
  // The completion handler runs inside runBounded on this same thread, so finished and failure
  // need no lock.
  asio::co_spawn(attempt.ioc, attempt.run(std::move(*route), exchange, response),
                 [&](std::exception_ptr error, std::string text) {
                   finished = true;
                   failure = error ? std::string("falha inesperada no pedido") : std::move(text);
                 });
  const Outcome outcome = runBounded(attempt.ioc, finished, budget, [&] { attempt.abort(); });
  // The outcome is tested before the failure text: closing the socket also makes the coroutine
  // fail, and that secondary error would hide the real cause.
  if (outcome == Outcome::TimedOut) return Error{"tempo esgotado esperando " + url.origin()};
  if (outcome == Outcome::Cancelled) return Error{"pedido cancelado"};
  if (!failure.empty()) return Error{failure};
  response.url = url.origin() + url.target;
  return response;
}

// Resolves a Location value against the address that answered it.
Result<Url> resolveLocation(const Url& base, std::string location) {
  location.erase(std::min(location.find('#'), location.size()));
  if (location.empty()) return Error{"redirecionamento sem destino"};
  size_t scheme = location.find("://");
  if (scheme != std::string::npos && location.find_first_of("/?") > scheme) return parseUrl(location);
  if (location.rfind("//", 0) == 0) return parseUrl(base.scheme + ":" + location);
  std::string path = base.target.substr(0, base.target.find('?'));
  if (location.front() == '/') return parseUrl(base.origin() + location);
  if (location.front() == '?') return parseUrl(base.origin() + path + location);
  // A relative path replaces what follows the last slash: base "/a/b?x=1" with location "c" gives
  // "/a/c".
  return parseUrl(base.origin() + path.substr(0, path.rfind('/') + 1) + location);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// An absent header and one with an empty value look the same to the caller.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  Result<Url> url = parseUrl(request.url);
  if (!url) return url.error();
  if (url->scheme != "http" && url->scheme != "https") return Error{"endereço deve começar com https://"};
  if (!transportAllowed(*url)) return Error{"use https:// para conexão pela internet"};
  if (!isToken(request.method)) return Error{"método inválido: " + request.method.substr(0, 40)};

  Exchange exchange;
  exchange.method = request.method;
  exchange.body = request.body;
  exchange.maxResponseBytes = request.maxResponseBytes;
  for (const auto& header : request.headers) {
    if (!isToken(header.first) || !validValue(header.second))
      return Error{"cabeçalho inválido: " + header.first};
    if (!reservedHeader(header.first)) exchange.headers.push_back(header);
  }

  // The deadline is fixed once for all hops: with a 15 s timeout, a first hop of 10 s leaves 5 s
  // for the rest.
  const Budget budget{std::chrono::steady_clock::now() + request.timeout, request.cancel};
  Url current = *url;
  for (int redirects = 0;; ++redirects) {
    Result<HttpResponse> response = once(current, exchange, request, budget);
    if (!response || !request.followRedirects || !isRedirect(response->status)) return response;
    std::string location = response->header("Location");
    // A missing Location arrives as an empty string and resolves to an error, so the 3xx response
    // itself is returned.
    Result<Url> next = resolveLocation(current, location);
    // Another origin (or scheme) gets nothing of ours: the caller receives the redirect itself.
    if (!next || next->origin() != url->origin() || redirects == kMaxRedirects) return response;

    const int status = response->status;
    // These cases continue as GET without a body, except that HEAD stays HEAD. 307 and 308, and
    // 301 or 302 for methods other than POST, repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && exchange.method == "POST")) {
      if (exchange.method != "HEAD") exchange.method = "GET";
      exchange.body.clear();
      // Content-Type described the body that was just dropped.
      std::erase_if(exchange.headers,
                    [](const auto& header) { return equalsIgnoringCase(header.first, "content-type"); });
    }
    current = std::move(*next);
  }
}

}  // namespace vn::net
