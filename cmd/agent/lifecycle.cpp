#include "cmd/agent/lifecycle.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmd/agent/agent.h"
#include "cmd/agent/browser.h"
#include "cmd/agent/flags.h"
#include "cmd/agent/http_server.h"
#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/clipboard.h"
#include "cmd/agent/native/input.h"
#include "cmd/agent/native/permissions.h"
#include "cmd/agent/panel_routes.h"
#include "cmd/agent/transfer/transfers.h"
#include "internal/base/log.h"

extern char** environ;

namespace vn::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTokenVariable = "VARNELO_CONTROL_TOKEN";
constexpr size_t kShortestToken = 32;
constexpr auto kShutdownLimit = 3s;
constexpr auto kBrowserDelay = 350ms;
constexpr int kOwnMappingFrom = 1 << 20;

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Reads standard input to its end (or an error), then quits: the parent application closes it
// when it goes.
void watchStandardInput(std::shared_ptr<Agent> agent) {
  std::thread([agent] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    agent->quit();
  }).detach();
}

}  // namespace

SharingAgent makeSharingAgent(Identity identity, std::string accessToken, bool embedded, AgentDeps deps,
                              transfer::Deps transferDeps) {
  // The agent is reached weakly, so that neither keeps the other alive.
  auto agentSlot = std::make_shared<std::weak_ptr<Agent>>();
  transferDeps.sendSealed = [agentSlot](uint8_t kind, std::string_view payload) -> Status {
    auto agent = agentSlot->lock();
    if (!agent) return Error{text::kNoSession};
    return agent->sendSealed(kind, payload);
  };
  transferDeps.sendSealedInPlace = [agentSlot](uint8_t kind, std::string& message) -> Status {
    auto agent = agentSlot->lock();
    if (!agent) return Error{text::kNoSession};
    return agent->sendSealedInPlace(kind, message);
  };
  transferDeps.received = [agentSlot](const std::string& name) {
    if (auto agent = agentSlot->lock()) agent->noteReceived(name);
  };
  auto transfers = transfer::Transfers::create(std::move(transferDeps));
  deps.sealedControl = [transfers](const wire::Message& message, uint64_t viewer) {
    (void)transfers->control(message, viewer);
  };
  deps.sealedGarbled = [transfers](const wire::Message& message, uint64_t viewer) {
    transfers->refuseGarbled(message, viewer);
  };
  deps.sealedFileBytes = [transfers](std::string_view bytes) { transfers->fileChunk(bytes); };
  deps.viewerChanged = [transfers](uint64_t viewer) { transfers->viewerChanged(viewer); };
  auto agent = Agent::create(std::move(identity), std::move(accessToken), embedded, std::move(deps));
  *agentSlot = agent;
  return {agent, transfers};
}

std::string takeControlToken() {
  const std::string prefix = std::string(kTokenVariable) + "=";
  std::string token;
  bool found = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) continue;
    char* value = *entry + prefix.size();
    if (!found) token = value;
    found = true;
    // The strings of the initial environment are what /proc/<pid>/environ shows.
    explicit_bzero(value, std::strlen(value));
  }
  ::unsetenv(kTokenVariable);
  return token;
}

int runAgent(const std::vector<std::string>& args) {
  // Blocks of a megabyte or more (large relay messages, big frames) are mapped on their own and go
  // back to the system when freed. Left to itself the allocator raises this bound to the largest
  // block freed so far, after which a peer's few large messages stay in the process for good.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kOwnMappingFrom);
  std::string program = args.empty() ? "varnelo-agent" : args[0];
  ParsedFlags parsed =
      parseFlags(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.outcome == ParsedFlags::Outcome::Help) {
    std::fputs(flagUsage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParsedFlags::Outcome::Usage) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flagUsage(program).c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;
  if (flags.updateWatchdog) return 0;

  const bool suppressBrowser = !opensPanel(flags);
  auto clock = systemClock();
  EnvLookup env = processEnvironment();
  IdentityLocation location = identityLocation(env);
  auto identity = loadIdentity(location, *clock);
  if (!identity) {
    log::printf("identidade da máquina inacessível: %s", identity.error().text.c_str());
    return 1;
  }

  std::string accessToken = randomSecret();
  std::string listenAddress = flags.listen;
  if (flags.embedded) {
    accessToken = takeControlToken();
    if (accessToken.size() < kShortestToken) {
      log::printf("VARNELO_CONTROL_TOKEN ausente ou curto");
      return 1;
    }
    listenAddress = "127.0.0.1:0";
  }

  // The platform layer: one capturer, one input injector and one clipboard for the whole process.
  std::shared_ptr<native::ScreenCapturer> screen = native::makeScreenCapturer();
  std::shared_ptr<native::InputBackend> inputBackend = native::makeInputBackend();
  auto injector = std::make_shared<native::InputInjector>(inputBackend, clock);
  std::shared_ptr<native::Clipboard> clipboard = native::makeClipboard();

  AgentDeps deps;
  deps.clock = clock;
  deps.identityFile = location;
  deps.checkPermissions = [screen, inputBackend] {
    return native::preparePlatformPermissions(*screen, *inputBackend);
  };
  deps.releaseInput = [injector] { injector->releaseAllInput(); };
  deps.screen = screen;
  deps.input = injector;
  deps.clipboard = clipboard;
  deps.openBrowser = [env](const std::string& url) { (void)openBrowser(url, env); };

  transfer::Deps transferDeps;
  transferDeps.clock = clock;
  if (auto received = transfer::defaultReceiveDir(); received.ok()) transfer::clearStaleParts(*received);
  auto sharing = makeSharingAgent(*identity, accessToken, flags.embedded, deps, std::move(transferDeps));
  auto agent = sharing.agent;

  if (flags.embedded) watchStandardInput(agent);

  if (!flags.relay.empty()) {
    if (auto started = agent->start(flags.relay, ""); !started) {
      log::printf("%s", started.error().text.c_str());
      return 1;
    }
  }

  auto server = HttpServer::listen(listenAddress);
  if (!server && !flags.embedded) {
    log::printf("interface local: %s; usando outra porta", server.error().text.c_str());
    server = HttpServer::listen("127.0.0.1:0");
  }
  if (!server) {
    log::printf("%s", server.error().text.c_str());
    return 1;
  }
  std::string address = (*server)->address();
  if (flags.embedded) writeAll(STDOUT_FILENO, "VARNELO_LISTEN " + address + "\n");

  // The key goes into the panel's address only, never into a log or onto a command line.
  std::string panelURL = "http://" + address + "/#k=" + accessToken;
  if (!suppressBrowser) {
    // Only an agent that opens the panel itself opens it again for a chat line.
    agent->setPanelURL(panelURL);
    std::thread([env, panelURL] {
      std::this_thread::sleep_for(kBrowserDelay);
      (void)openBrowser(panelURL, env);
    }).detach();
  }
  log::printf("Varnelo agente em http://%s", address.c_str());

  (*server)->serve(makePanelHandler(agent), [agent](const std::string& error) {
    log::printf("interface local: %s", error.c_str());
    agent->quit();
  });

  agent->waitForQuit();
  agent->stop();
  (*server)->shutdown(kShutdownLimit);
  // The page holds this run's key, which is worth nothing to anyone once the agent is gone.
  if (!suppressBrowser) ::unlink(panelRedirectPath(env).c_str());
  return 0;
}

}  // namespace vn::agent
