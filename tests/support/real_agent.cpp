/*
 * Runs the real agent as a child process and drives it over its loopback HTTP interface. start()
 * launches it, takes the address it announces on standard output, learns its id and code from a
 * status request, then points it at the relay and waits until the relay sees it. The other
 * requests go through api(), which relies on the address start() stored and adds the control
 * token. stop() ends the child and does nothing when there is none, so the destructor may follow
 * an explicit stop.
 */
#include "tests/support/real_agent.h"

#include <chrono>

namespace vn::testing {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Only this test process and the agent it starts know it; the agent refuses its interface without it.
const std::string kControlToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kListenPrefix = "VARNELO_LISTEN ";

}  // namespace

LiveAgent::~LiveAgent() {
  stop();
}

::testing::AssertionResult LiveAgent::start(const std::string& display, DevServer& relay) {
  ProcessOptions options;
  options.args = {buildPath("cmd/agent/varnelo-agent"), "-embedded"};
  options.env = {{"VARNELO_CONTROL_TOKEN", kControlToken},
                 {"VARNELO_IDENTITY_FILE", home_.file("identity.json")},
                 {"DISPLAY", display},
                 {"HOME", home_.path()},
                 {"XDG_RUNTIME_DIR", home_.path()}};
  options.unsetEnv = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "WAYLAND_DISPLAY"};
  options.pipeStdin = true;
  process_ = std::make_unique<Process>(options);
  auto line = process_->waitForLine(kListenPrefix, 10s);
  if (!line) return ::testing::AssertionFailure() << "the agent never listened: " << process_->stderrText();
  // The prefix ends in a space, so cutting its 15 characters leaves just the address that api()
  // needs.
  listen_ = line->substr(kListenPrefix.size());
  const Json identity = status();
  if (!identity.is_object()) return ::testing::AssertionFailure() << "the agent gave no status";
  machineId_ = identity.value("id", "");
  password_ = identity.value("code", "");
  // A missing id arrives here as an empty string and is refused too.
  if (machineId_.size() != 12) return ::testing::AssertionFailure() << "odd identity: " << identity.dump();
  auto started =
      api("POST", "/api/start", Json{{"relay", relay.relayUrl()}, {"accessKey", relay.accessKey()}}.dump());
  if (started.status != 204)
    return ::testing::AssertionFailure() << "start answered " << started.status << ": " << started.body;
  if (!relay.waitForMachine(machineId_))
    return ::testing::AssertionFailure()
           << "the relay never saw " << machineId_ << ": " << process_->stderrText();
  return ::testing::AssertionSuccess();
}

void LiveAgent::stop() {
  if (!process_) return;
  process_->closeStdin();
  // exitCode() gives nothing while the child still runs, so the kill comes only after 6 seconds
  // without an exit.
  if (!process_->exitCode(6s)) process_->kill();
  process_.reset();
}

ControlReply LiveAgent::api(const std::string& method, const std::string& path, const std::string& body) {
  return loopbackHttp(listen_, method, path, body,
                      {{"X-Varnelo-Token", kControlToken}, {"Content-Type", "application/json"}});
}

Json LiveAgent::status() {
  // With exceptions off, a body that is not JSON becomes a discarded value, for which is_object()
  // is false.
  return Json::parse(api("GET", "/api/status").body, nullptr, false);
}

std::string LiveAgent::action() {
  const Json current = status();
  return current.is_object() ? current.value("action", "") : "";
}

bool LiveAgent::approve(bool allow) {
  return api("POST", "/api/approve", Json{{"allow", allow}}.dump()).status == 204;
}

}  // namespace vn::testing
