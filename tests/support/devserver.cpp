/*
 * Runs a varnelo-devserver child for a test and drives it over HTTP. The constructor builds the
 * command line, waits for the two address lines on the child's stdout, and keeps one address for
 * clients and one for control calls. Account, session, fault, clock and state methods pass through
 * controlJson to control and then loopbackHttp, which opens a new connection for each request.
 * stop() ends the child and turns an unclean end into a test failure; the destructor calls it too.
 */
#include "tests/support/devserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vn::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

nlohmann::json ControlReply::json() const {
  return json::parse(body);
}

std::string ControlReply::header(const std::string& name) const {
  // Header names compare in any case; when a name is repeated, the first one received wins.
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

ControlReply loopbackHttp(const std::string& hostPort, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::chrono::milliseconds limit) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("loopbackHttp: bad address " + hostPort);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("loopbackHttp: bad host " + hostPort);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("loopbackHttp: socket");
  // Closes the socket on the normal return and on each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("loopbackHttp: cannot connect to " + hostPort);

  // The receive loop takes the peer's close as the end of the answer, so the server must be asked
  // to close. On a connection kept open, the call would run into its limit.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n";
  for (auto& [k, v] : headers)
    request += k + ": " + v + "\r\n";
  // A POST or PATCH without a body still sends "Content-Length: 0"; a GET without one sends no
  // length or type.
  if (!body.empty() || method == "POST" || method == "PATCH") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bool typed = false;
    for (auto& h : headers)
      typed = typed || strcasecmp(h.first.c_str(), "content-type") == 0;
    if (!typed) request += "Content-Type: application/json\r\n";
  }
  request += "\r\n" + body;
  // send may accept only part of the request, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the test
  // runner.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("loopbackHttp: send failed");
    sent += static_cast<size_t>(n);
  }

  std::string raw;
  // One deadline covers the whole answer and is not renewed by arriving data. Connecting and
  // sending happen before it starts.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) throw std::runtime_error("loopbackHttp: no answer from " + hostPort + target);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error("loopbackHttp: receive failed");
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  // The status is the three digits after the nine characters of "HTTP/1.1 ": "HTTP/1.1 204 No
  // Content" gives 204.
  auto headerEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos)
    throw std::runtime_error("loopbackHttp: not an HTTP answer");
  ControlReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(headerEnd + 4);
  // Starts after the status line. The last field ends at headerEnd, which puts `line` at headerEnd
  // + 2 and ends the loop; an answer without fields starts there and skips it.
  size_t line = raw.find("\r\n") + 2;
  while (line < headerEnd) {
    size_t end = raw.find("\r\n", line);
    std::string field = raw.substr(line, end - line);
    auto colon = field.find(':');
    if (colon != std::string::npos) {
      auto value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(field.substr(0, colon), value);
    }
    line = end + 2;
  }
  return reply;
}

namespace {

std::string schemeHost(const DevServerOptions& o, int port, bool websocket) {
  bool tls = !o.tlsCertFile.empty();
  std::string scheme = websocket ? (tls ? "wss://" : "ws://") : (tls ? "https://" : "http://");
  return scheme + o.host + ":" + std::to_string(port) + o.basePath;
}

}  // namespace

DevServer::DevServer(DevServerOptions options) : options_(std::move(options)) {
  // Needed even when the caller names a state file, because it is also the child's working
  // directory.
  dir_ = std::make_unique<TempDir>();
  stateFile_ = options_.stateFile.empty() ? dir_->file("state.json") : options_.stateFile;
  // Port 0 lets the kernel choose a free port, so servers running side by side do not collide; the
  // real one is read from the output below.
  ProcessOptions p;
  p.args = {buildPath("devtools/server/varnelo-devserver"),
            "--listen",
            "127.0.0.1:0",
            "--state",
            stateFile_,
            "--access-key",
            options_.accessKey,
            "--control"};
  if (!options_.tlsCertFile.empty()) {
    p.args.insert(p.args.end(), {"--tls-cert", options_.tlsCertFile, "--tls-key", options_.tlsKeyFile});
  }
  if (!options_.basePath.empty()) p.args.insert(p.args.end(), {"--base-path", options_.basePath});
  p.args.insert(p.args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  p.workDir = dir_->path();
  process_ = std::make_unique<Process>(p);

  // waitForLine searches the output from its start, so the two lines may come in either order. The
  // second wait is short because the server is already up by then.
  auto listen = process_->waitForLine("DEVSERVER_LISTEN ", options_.startLimit);
  auto control = listen ? process_->waitForLine("DEVSERVER_CONTROL ", 2s) : std::nullopt;
  // A constructor that throws gets no destructor call, so the child is stopped here, after its
  // error text has been copied for the message.
  if (!listen || !control) {
    std::string err = process_->stderrText();
    stop();
    throw std::runtime_error("varnelo-devserver did not start: " + err);
  }
  address_ = listen->substr(17);
  controlAddress_ = control->substr(18);
  port_ = std::stoi(address_.substr(address_.rfind(':') + 1));

  // Must follow the address parsing, since creating an account already uses controlAddress_.
  if (options_.seedOwner) {
    owner_ = createAccount({.email = "dono@tembrix.test", .role = "dono", .aiAllowed = true});
  }
}

DevServer::~DevServer() {
  stop();
}

void DevServer::stop() {
  if (!process_ || !process_->started() || stopped_) return;
  // Set before any waiting, so a later call, such as the destructor's after an explicit stop(),
  // returns at once and a failure is reported only once.
  stopped_ = true;
  if (auto early = process_->exitCode(0ms)) {
    // A test may end the server on purpose (SIGKILL, SIGTERM); a crash or a sanitizer report may not.
    if (*early > 0 || *early == -SIGABRT || *early == -SIGSEGV)
      ADD_FAILURE() << "varnelo-devserver ended with " << *early << ":\n" << process_->stderrText();
    return;
  }
  // From here only exit code 0 passes. A server that dies of the SIGTERM itself yields -15 and
  // fails the test.
  process_->signal(SIGTERM);
  auto code = process_->exitCode(5s);
  if (!code) {
    process_->kill();
    ADD_FAILURE() << "varnelo-devserver did not stop on SIGTERM";
  } else if (*code != 0) {
    // Lets the readers collect the last of stderr before it is quoted.
    process_->drain();
    ADD_FAILURE() << "varnelo-devserver ended with " << *code << ":\n" << process_->stderrText();
  }
}

std::string DevServer::relayUrl() const {
  return schemeHost(options_, port_, true);
}
std::string DevServer::apiBase() const {
  return schemeHost(options_, port_, false);
}

ControlReply DevServer::control(const std::string& method, const std::string& path, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  // With base path "/remote", both "_devtools/state" and "/_devtools/state" become
  // "/remote/_devtools/state".
  std::string target = options_.basePath + (path.starts_with("/") ? path : "/" + path);
  return loopbackHttp(controlAddress_, method, target, body, headers);
}

nlohmann::json DevServer::controlJson(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) {
  // A null body sends nothing, while an empty object sends "{}". Any status outside 200 to 299
  // throws with the server's text, and an empty answer comes back as JSON null.
  auto reply = control(method, path, body.is_null() ? std::string() : body.dump());
  if (reply.status / 100 != 2)
    throw std::runtime_error("devserver " + path + ": " + std::to_string(reply.status) + " " + reply.body);
  return reply.body.empty() ? json() : reply.json();
}

DevAccount DevServer::createAccount(const NewAccount& a) {
  json fields = {{"email", a.email},
               {"role", a.role},
               {"org", a.org},
               {"password", a.password},
               {"aiAllowed", a.aiAllowed},
               {"totpConfirmed", a.totpConfirmed},
               {"canSkipSetup", a.canSkipSetup},
               {"signIn", a.signIn}};
  json r = controlJson("POST", "_devtools/accounts", fields);
  // Filled by position, so the order must match the fields of DevAccount. The first six keys are
  // required, as a missing one reads as null and throws on conversion to string; the token may be
  // absent.
  return {
      r["email"], r["password"], r["org"], r["role"], r["secret"], r["uri"], r.value("token", std::string())};
}

std::string DevServer::signIn(const std::string& email) {
  return controlJson("POST", "_devtools/sessions", {{"email", email}})["token"];
}

void DevServer::setAiAllowed(const std::string& email, bool allowed) {
  controlJson("POST", "_devtools/ai", {{"email", email}, {"aiAllowed", allowed}});
}

void DevServer::setBlocked(const std::string& email, bool blocked) {
  controlJson("POST", "_devtools/block", {{"email", email}, {"blocked", blocked}});
}

void DevServer::addOrg(const std::string& name, const std::string& accessKey) {
  controlJson("POST", "_devtools/orgs", {{"name", name}, {"accessKey", accessKey}});
}

std::string DevServer::totpCode(const std::string& email) {
  return controlJson("POST", "_devtools/totp", {{"email", email}})["code"];
}

void DevServer::setFaults(const nlohmann::json& faults) {
  controlJson("POST", "_devtools/faults", faults);
}
void DevServer::clearFaults() {
  controlJson("DELETE", "_devtools/faults", nullptr);
}

void DevServer::setClockOffset(std::chrono::seconds offset) {
  controlJson("POST", "_devtools/clock", {{"offsetSeconds", offset.count()}});
}

nlohmann::json DevServer::state() {
  return controlJson("GET", "_devtools/state", nullptr);
}

bool DevServer::waitForMachine(const std::string& id, bool online, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is checked before the deadline, so even a zero limit makes one check. An id that is
  // not listed counts as offline: waiting for `online` false succeeds at once for a machine that
  // never registered.
  for (;;) {
    bool isOnline = false;
    json current = state();
    for (auto& m : current["online"])
      if (m == id) isOnline = true;
    if (isOnline == online) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace vn::testing
