#include "cmd/agent/agent.h"

#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <thread>

#include "cmd/agent/fingerprint.h"
#include "internal/base/log.h"

namespace vn::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kRegistrationLimit = 15s;
constexpr auto kFirstPause = 2s;
constexpr auto kPauseCeiling = 30s;
constexpr auto kLongConnection = 60s;
constexpr auto kDialLimit = 45s;
constexpr auto kWriteLimit = 8s;
constexpr size_t kChatHistory = 200;
constexpr size_t kChatCodePoints = 2000;
constexpr auto kPanelQuiet = 5s;
// A browser that does not show the panel, or a person who closed it, is not asked again for every
// further line.
constexpr auto kPanelReopenPause = 60s;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string systemHostName() {
  // Zeroed and filled to one byte less than its size, so the name ends in a null even when
  // gethostname cuts it short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool isWhiteSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that the valid UTF-8 sequence `s` spells, or nothing.
std::optional<char32_t> soleCodePoint(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return std::nullopt;
  // Every byte after the first must be a continuation byte (10xxxxxx). This rejects a slice that
  // runs into the next character.
  for (size_t i = 1; i < s.size(); ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
  }
  switch (s.size()) {
    case 1:
      return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
    case 2:
      if ((byte(0) & 0xE0) != 0xC0) return std::nullopt;
      // C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the no-break space.
      return char32_t((byte(0) & 0x1F) << 6 | (byte(1) & 0x3F));
    case 3:
      if ((byte(0) & 0xF0) != 0xE0) return std::nullopt;
      // E3 80 80 gives 0x3 << 12 = 0x3000, the ideographic space.
      return char32_t((byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
    default:
      return std::nullopt;
  }
}

// The byte length of a white-space character at the front (or back) of `s`, or 0. Every Unicode
// white-space character takes at most three bytes.
size_t leadingSpace(std::string_view s) {
  // Grows the slice until it spells one whole character, and that character decides. A slice cut
  // short fails, because its first byte announces a greater length.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (auto c = soleCodePoint(s.substr(0, n))) return isWhiteSpace(*c) ? n : 0;
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  // Works backwards: for E3 80 80 the slices 80 and 80 80 begin with a continuation byte and are
  // rejected, and the third try finds U+3000.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (auto c = soleCodePoint(s.substr(s.size() - n))) return isWhiteSpace(*c) ? n : 0;
  }
  return 0;
}

// Trims Unicode white space at both ends and keeps at most the first 2000 code points.
std::string cleanChat(std::string_view text) {
  while (size_t n = leadingSpace(text))
    text.remove_prefix(n);
  while (size_t n = trailingSpace(text))
    text.remove_suffix(n);
  size_t points = 0, i = 0;
  // Each round takes one byte and the continuation bytes behind it, so the cut falls between
  // characters: 2000 two-byte letters keep all their 4000 bytes.
  while (i < text.size() && points < kChatCodePoints) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
    ++points;
  }
  return std::string(text.substr(0, i));
}

wire::Message typed(const char* type) {
  wire::Message m;
  m.Type = type;
  return m;
}

}  // namespace

bool relayAddressAllowed(std::string_view relay) {
  return startsWith(relay, "wss://") || startsWith(relay, "ws://127.0.0.1:") ||
         startsWith(relay, "ws://localhost:");
}

std::string agentEndpoint(std::string_view relay) {
  while (!relay.empty() && relay.back() == '/')
    relay.remove_suffix(1);
  return std::string(relay) + "/agent";
}

// ---- Run and Decision ----

void Run::cancel() {
  // The hooks are moved out and called without the lock, so a hook may itself call forget() or
  // cancelled(). Only the first cancel() gets past the flag, so no hook is called twice.
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    hooks.swap(hooks_);
  }
  signal_.cancel();
  for (auto& [id, hook] : hooks)
    hook();
}

// Returns a number for forget(), or 0 when the run was already cancelled, in which case the hook
// has run on the caller's thread before this returns.
uint64_t Run::onCancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion: a hook is either in the list when cancel()
    // takes it or is called here, and none is lost in between.
    if (!cancelled_) {
      hooks_.emplace_back(++nextHook_, std::move(hook));
      return nextHook_;
    }
  }
  hook();
  return 0;
}

// Does not wait: a hook that cancel() has already taken is no longer in the list and may still be
// running when this returns.
void Run::forget(uint64_t hook) {
  std::function<void()> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->first == hook) {
      gone = std::move(it->second);
      hooks_.erase(it);
      break;
    }
  }
}

size_t Run::pendingHooks() const {
  std::lock_guard lock(mu_);
  return hooks_.size();
}

bool Run::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// The first answer stands; a later one changes nothing and gets false. The answer is stored before
// the signal fires, so whoever it wakes finds it.
bool Decision::offer(bool allow) {
  {
    std::lock_guard lock(mu_);
    if (answer_) return false;
    answer_ = allow;
  }
  arrived_.cancel();
  return true;
}

std::optional<bool> Decision::answer() const {
  std::lock_guard lock(mu_);
  return answer_;
}

// ---- the record ----

std::shared_ptr<Agent> Agent::create(Identity identity, std::string accessToken, bool embedded,
                                     AgentDeps deps) {
  // The agent must be owned by a shared_ptr, because spawnTask calls shared_from_this().
  return std::shared_ptr<Agent>(
      new Agent(std::move(identity), std::move(accessToken), embedded, std::move(deps)));
}

Agent::Agent(Identity identity, std::string accessToken, bool embedded, AgentDeps deps)
    : deps_(std::move(deps)),
      embedded_(embedded),
      csrf_(std::move(accessToken)),
      identity_(std::move(identity)) {
  // Fills in the dependencies the caller left empty; those it supplied stay as they are.
  if (!deps_.clock) deps_.clock = systemClock();
  if (!deps_.dial) {
    deps_.dial = [](const std::string& url,
                    const CancelSignal* cancel) -> Result<std::shared_ptr<net::WebSocket>> {
      net::WebSocketOptions options;
      options.connectTimeout = kDialLimit;
      options.writeTimeout = kWriteLimit;
      options.cancel = cancel;
      auto socket = net::WebSocket::connect(url, options);
      if (!socket) return socket.error();
      return std::shared_ptr<net::WebSocket>(std::move(socket).value());
    };
  }
  if (!deps_.checkPermissions) deps_.checkPermissions = [] { return success(); };
  if (!deps_.releaseInput) {
    deps_.releaseInput = [input = deps_.input] {
      if (input) input->releaseAllInput();
    };
  }
  if (!deps_.fingerprint) {
    deps_.fingerprint = [] {
      auto source = makeSystemFingerprintSource();
      return machineFingerprint(*source);
    };
  }
  if (!deps_.hostName) deps_.hostName = systemHostName;
  if (!deps_.openBrowser) deps_.openBrowser = [](const std::string&) {};
}

Agent::~Agent() = default;

void Agent::spawnTask(std::function<void()> body) {
  {
    // Counted before the thread exists, so waitForTasks cannot see zero while a task is about to
    // start.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  // The thread is detached and holds a reference to the agent. That reference is released after
  // the lock inside the body, so the mutex still exists when it is unlocked.
  std::thread([self = shared_from_this(), body = std::move(body)] {
    body();
    std::lock_guard lock(self->tasksMu_);
    --self->tasks_;
    self->tasksCv_.notify_all();
  }).detach();
}

// False when tasks are still running at the limit; they are not stopped.
bool Agent::waitForTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, limit, [&] { return tasks_ == 0; });
}

size_t Agent::runHooksPending() const {
  std::lock_guard lock(mu_);
  return run_ ? run_->pendingHooks() : 0;
}

void Agent::releaseInput() {
  deps_.releaseInput();
}

Identity Agent::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

std::string Agent::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Takes everything under one lock, so the fields belong to the same moment. Some wire fields are
// reused: Code carries the password and Size the number of chat lines.
wire::Message Agent::status() const {
  std::lock_guard lock(mu_);
  wire::Message m;
  m.Type = "status";
  m.ID = identity_.id;
  m.Code = identity_.password;
  m.Action = state_;
  m.Relay = relay_;
  m.Error = failure_;
  m.Connected = viewer_;
  m.Width = width_;
  m.Height = height_;
  m.Text = received_;
  m.Size = static_cast<int64_t>(chat_.size());
  return m;
}

// ---- sharing on and off ----

Status Agent::start(const std::string& relay, const std::string& accessKey) {
  // Both checks come before anything is stopped, so a refused start leaves the current sharing
  // running.
  if (!relayAddressAllowed(relay)) return Error{text::kBadRelay};
  if (auto allowed = deps_.checkPermissions(); !allowed) return allowed;

  std::lock_guard lifecycle(lifecycleMu_);
  startSharing(relay, accessKey);
  return success();
}

// The caller holds lifecycleMu_. A previous run is ended first, and the new one is published in
// run_ before its thread starts, since that thread compares itself with run_.
void Agent::startSharing(const std::string& relay, const std::string& accessKey) {
  stopSharing();
  auto run = std::make_shared<Run>(relay);
  {
    std::lock_guard lock(mu_);
    run_ = run;
    relay_ = relay;
    accessKey_ = accessKey;
    failure_.clear();
    state_ = state::kConnecting;
  }
  spawnTask([this, run] { connectLoop(run); });
}

void Agent::stop() {
  std::lock_guard lifecycle(lifecycleMu_);
  stopSharing();
}

// The caller holds lifecycleMu_. The run and connection are detached under mu_, then cancelled and
// closed without it, so hooks and woken threads can take mu_ themselves.
void Agent::stopSharing() {
  std::shared_ptr<Run> run;
  std::shared_ptr<net::WebSocket> conn;
  EndedViewer ended;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    conn = std::move(conn_);
    run_.reset();
    conn_.reset();
    // A registered connection's viewer ends with it, now: the run's reader may still be busy with
    // one of its messages, and its channel must not be used on the connection of a later run.
    if (conn && state_ != state::kConnecting) ended = endViewerLocked();
    viewer_ = false;
    state_ = state::kStopped;
    accessKey_.clear();
  }
  settleEndedViewer(ended);
  // Cancelled before the connection closes: the reader that the close wakes then finds the run
  // cancelled, and connectLoop ends instead of dialing again.
  if (run) run->cancel();
  if (conn) conn->close();
  releaseInput();
}

// ---- the relay connection ----

void Agent::connectLoop(std::shared_ptr<Run> run) {
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  while (!run->cancelled()) {
    auto began = clock().now();
    bool refused = relaySession(run);
    // A refusal ends the loop for good, as repeating the same registration would not help. Other
    // failures are tried again after the pause.
    if (refused) {
      std::lock_guard lock(mu_);
      if (run_ == run) state_ = state::kRefused;
      return;
    }
    if (run->cancelled()) return;
    // A connection that held for over a minute resets the waiting time: after 32 s pauses and a
    // five-minute connection, the next try comes after 2 s.
    if (clock().now() - began > kLongConnection) pause = kFirstPause;
    if (!clock().sleepFor(pause, &run->signal())) return;
    // The test comes before the doubling, so repeated failures wait 2, 4, 8, 16 and 32 s, then 32
    // s each time.
    if (pause < kPauseCeiling) pause *= 2;
  }
}

// One connection from dialing to its end. True means only that the relay refused the access key or
// the identity; every other ending returns false and leaves the retry to connectLoop.
bool Agent::relaySession(const std::shared_ptr<Run>& run) {
  auto dialed = deps_.dial(agentEndpoint(run->relay), &run->signal());
  if (!dialed) {
    if (run->cancelled()) return false;
    log::printf("relay: %s", dialed.error().text.c_str());
    std::lock_guard lock(mu_);
    if (run_ == run) {
      state_ = state::kConnecting;
      failure_ = text::kServerDown;
    }
    return false;
  }
  std::shared_ptr<net::WebSocket> conn = dialed.value();

  wire::Message reg = typed("register");
  {
    std::lock_guard lock(mu_);
    // A stop may have come while dialing. Checking the run and storing the connection under one
    // lock means that either stopSharing finds conn_ and closes it, or the late socket is closed
    // here.
    if (run_ != run || run->cancelled()) {
      conn->close();
      return false;
    }
    // Must be set before registering, because send() writes to whatever conn_ holds.
    conn_ = conn;
    reg.ID = identity_.id;
    reg.Code = identity_.owner;
    reg.AccessKey = accessKey_;
  }
  reg.Platform = kPlatform;
  reg.Name = deps_.hostName();
  reg.Fp = deps_.fingerprint();
  reg.Version = kVersion;
  if (!send(false, wire::encode(reg))) {
    endConnection(run, conn);
    return false;
  }

  // The first message must be `registered` within 15 s; the limit runs on the agent's clock, so
  // a watcher closes the connection when it passes.
  CancelSignal answered;
  bool timedOut = false;
  std::thread watcher([&] {
    if (clock().sleepFor(kRegistrationLimit, &answered)) {
      timedOut = true;
      conn->close();
    }
  });
  net::WsRead first = conn->read();
  answered.cancel();
  // After the join the watcher can no longer write timedOut, so a plain bool is enough.
  watcher.join();

  std::optional<wire::Message> reply;
  if (!timedOut && first.kind == net::WsRead::Kind::Message && !first.message.binary &&
      first.message.data.size() <= kMaxClearMessage) {
    reply = wire::decode(first.message.data);
  }
  if (reply && reply->Type == "registered") {
    std::lock_guard lock(mu_);
    if (run_ == run) {
      state_ = state::kReady;
      failure_.clear();
    }
  } else {
    bool refused = false;
    if (reply && !reply->Error.empty()) {
      // Only these two answers count as a refusal. Any other error text is kept for status() and
      // the registration is tried again.
      refused = reply->Error == text::kAccessDenied || reply->Error == text::kBadIdentity;
      log::printf("relay: registro recusado: %s", reply->Error.c_str());
      std::lock_guard lock(mu_);
      if (run_ == run) failure_ = reply->Error;
    }
    endConnection(run, conn);
    return refused;
  }

  readerLoop(run, conn);
  endConnection(run, conn, /*endsViewer=*/true);
  return false;
}

void Agent::readerLoop(const std::shared_ptr<Run>& run, const std::shared_ptr<net::WebSocket>& conn) {
  for (;;) {
    net::WsRead next = conn->read();
    // Checked again after each read, so a message that arrives once the run is cancelled is
    // dropped.
    if (next.kind != net::WsRead::Kind::Message || run->cancelled()) return;
    const size_t size = next.message.data.size();
    handleRelayMessage(run, next.message);
    // Large messages leave the allocator holding their memory; it goes back to the system. The
    // usual ones hand their buffer back for the next message.
    if (size >= kTrimAfter) {
      next = {};
      ::malloc_trim(0);
    } else {
      conn->recycle(std::move(next.message.data));
    }
  }
}

// Binary messages are sealed ones and text messages are clear. Text that does not decode, or has a
// type not listed here, is ignored.
void Agent::handleRelayMessage(const std::shared_ptr<Run>& run, net::WsMessage& raw) {
  if (raw.binary) return handleSealed(raw.data);
  if (raw.data.size() > kMaxClearMessage) return;  // no clear message is this large: not parsed
  auto message = wire::decode(raw.data);
  if (!message) return;
  if (message->Type == "viewer_joined") {
    beginHandshake(run);
    std::lock_guard lock(mu_);
    peer_.trusted = message->Trusted;
  } else if (message->Type == "viewer_left") {
    endViewer();
  } else if (message->Type == "pake") {
    finishHandshake(run, *message);
  }
}

// Reached after a failed registration or when reading ends, possibly after stopSharing has already
// cleaned up. In that case conn_ is no longer this connection, and only the socket is closed.
void Agent::endConnection(const std::shared_ptr<Run>& run, const std::shared_ptr<net::WebSocket>& conn,
                          bool endsViewer) {
  bool wasCurrent = false;
  EndedViewer ended;
  {
    std::lock_guard lock(mu_);
    // A connection that a stop or a new start already replaced took its viewer with it; the
    // viewer in session by now belongs to a later connection.
    if (conn_ == conn) {
      if (endsViewer) ended = endViewerLocked();
      conn_.reset();
      viewer_ = false;
      wasCurrent = true;
      if (run_ == run) state_ = state::kConnecting;
    }
  }
  settleEndedViewer(ended);
  conn->close();
  // Only for the connection that was current: a late thread of an old run must not let go of input
  // that a newer session is holding.
  if (wasCurrent) releaseInput();
}

Status Agent::send(bool binary, std::string_view data) {
  // Held through the whole write, so messages leave one at a time; mu_ is held only to copy the
  // pointer, so status() does not wait for the network.
  std::lock_guard write(writeMu_);
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Error{text::kDisconnected};
  Status sent = binary ? conn->sendBinary(data) : conn->sendText(data);
  if (!sent) conn->close();  // its reader then fails and the connection ends as lost
  return sent;
}

void Agent::sendJSON(const wire::Message& message) {
  (void)send(false, wire::encode(message));
}

Status Agent::sendSealed(uint8_t kind, std::string_view payload) {
  return sealAndSend(std::nullopt, kind, payload);
}

Status Agent::sendSealedInPlace(uint8_t kind, std::string& message) {
  return sendUnderWriteLock(std::nullopt, [&](secure::Channel& channel) -> std::string& {
    channel.SealInPlace(kind, message);
    return message;
  });
}

Status Agent::sealAndSend(std::optional<uint64_t> gen, uint8_t kind, std::string_view payload) {
  return sendUnderWriteLock(gen, [&](secure::Channel& channel) -> std::string& {
    channel.SealTo(kind, payload, sealed_);
    return sealed_;
  });
}

Status Agent::sendUnderWriteLock(std::optional<uint64_t> gen,
                                 const std::function<std::string&(secure::Channel&)>& seal) {
  std::lock_guard write(writeMu_);
  std::shared_ptr<net::WebSocket> conn;
  std::shared_ptr<secure::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (!gen || peer_.gen == *gen) {
      conn = conn_;
      channel = peer_.channel;
    }
  }
  if (!conn || !channel) return Error{text::kNoSession};
  Status sent = conn->sendReusing(true, seal(*channel));
  if (!sent) conn->close();
  return sent;
}

// ---- identity ----

Status Agent::newPassword() {
  // One change at a time; otherwise two calls could leave one password in the file and the other
  // in memory.
  std::lock_guard serial(passwordMu_);
  Identity next;
  std::string relay, accessKey;
  std::shared_ptr<Run> sharing;
  {
    std::lock_guard lock(mu_);
    next = identity_;
    next.password = randomDigits(8);
    next.unattended = false;
    relay = relay_;
    accessKey = accessKey_;
    sharing = run_;
  }
  // Saved before the password in memory changes, so a failed write leaves the old one in force.
  // With an empty path the new password lives in memory only.
  if (!deps_.identityFile.path.empty()) {
    if (auto saved = saveIdentity(deps_.identityFile, next); !saved) {
      log::printf("identidade: %s", saved.error().text.c_str());
      return Error{text::kPasswordNotSaved};
    }
  }
  {
    std::lock_guard lock(mu_);
    identity_.password = next.password;
  }
  // The new password is already in force here, whatever the steps below return.
  if (!sharing) return success();
  if (!relayAddressAllowed(relay)) return Error{text::kBadRelay};
  if (auto allowed = deps_.checkPermissions(); !allowed) return allowed;
  std::lock_guard lifecycle(lifecycleMu_);
  {
    // A stop or a start that came in meanwhile stands: restarting now would undo it.
    std::lock_guard lock(mu_);
    if (run_ != sharing) return success();
  }
  startSharing(relay, accessKey);
  return success();
}

// ---- chat ----

std::vector<ChatLine> Agent::chat() const {
  std::lock_guard lock(mu_);
  return chat_;
}

// The caller holds mu_. The oldest lines go first: the 201st line pushes out the first.
void Agent::appendChat(ChatLine line) {
  chat_.push_back(std::move(line));
  if (chat_.size() > kChatHistory) chat_.erase(chat_.begin(), chat_.end() - kChatHistory);
}

void Agent::chatFromTech(const std::string& raw) {
  std::string line = cleanChat(raw);
  if (line.empty()) return;
  std::string reopen;
  {
    std::lock_guard lock(mu_);
    appendChat({"tecnico", line, clock().wallNow()});
    const auto now = clock().now();
    // Quiet means never seen, or last seen over 5 s ago.
    const bool panelQuiet = !panelSeen_ || now - *panelSeen_ > kPanelQuiet;
    const bool reopenedLately = panelReopened_ && now - *panelReopened_ < kPanelReopenPause;
    if (panelQuiet && !reopenedLately && !panelURL_.empty() && !embedded_) {
      reopen = panelURL_;
      // Noted under the same lock as the test, so two lines arriving together open one browser
      // window. The opening itself waits until the lock is released.
      panelReopened_ = now;
    }
  }
  if (!reopen.empty()) deps_.openBrowser(reopen);
}

// The line stays in the history even when sending fails; the result tells only whether it went
// out. Blank text counts as success and sends nothing.
Status Agent::chatFromLocal(const std::string& raw) {
  std::string line = cleanChat(raw);
  if (line.empty()) return success();
  {
    std::lock_guard lock(mu_);
    appendChat({"local", line, clock().wallNow()});
  }
  wire::Message m = typed("chat");
  m.Text = line;
  return sendSealed(secure::kKindControl, wire::encode(m));
}

// ---- loopback interface ----

bool Agent::tokenMatches(std::string_view token) const {
  // sodium_memcmp needs equal lengths and takes the same time wherever the bytes differ. An empty
  // stored token matches nothing, not even an empty one.
  if (token.size() != csrf_.size() || csrf_.empty()) return false;
  return sodium_memcmp(token.data(), csrf_.data(), csrf_.size()) == 0;
}

void Agent::notePanelSeen() {
  std::lock_guard lock(mu_);
  panelSeen_ = clock().now();
}

void Agent::setPanelURL(std::string url) {
  std::lock_guard lock(mu_);
  panelURL_ = std::move(url);
}

std::string Agent::panelURL() const {
  std::lock_guard lock(mu_);
  return panelURL_;
}

// ---- quit ----

void Agent::quit() {
  std::lock_guard lock(quitMu_);
  if (quit_) return;
  quit_ = true;
  quitCv_.notify_all();
}

bool Agent::quitting() const {
  std::lock_guard lock(quitMu_);
  return quit_;
}

// Without a limit it blocks until quit() and returns true. With one, false means the time ran out
// first.
bool Agent::waitForQuit(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(quitMu_);
  if (!limit) {
    quitCv_.wait(lock, [&] { return quit_; });
    return true;
  }
  return quitCv_.wait_for(lock, *limit, [&] { return quit_; });
}

}  // namespace vn::agent
