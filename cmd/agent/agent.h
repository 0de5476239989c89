#pragma once
// The agent's one process-wide record and the operations every part of the agent goes through:
// switching sharing on and off, the relay connection loop, writes to the relay, the status
// answer, a new password, the chat history and the quit signal.
//
// Locks: `mu_` guards the record and is held only briefly, never across network writes.
// `writeMu_` serialises every write to the relay together with the sealing counter; when both are
// needed `writeMu_` comes first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/identity.h"
#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/clipboard.h"
#include "cmd/agent/native/clipboard_loop.h"
#include "cmd/agent/native/frame_stream.h"
#include "cmd/agent/native/input.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"

namespace vn::agent {

inline constexpr const char* kVersion = "0.8.10";

// What a relay message can legitimately carry, checked before it is parsed. Clear messages are
// pairing and session notices of a few hundred bytes. A sealed control message from a viewer
// carries at most a clipboard text: 262,144 characters, each at most six bytes as JSON escapes
// it, and the record around it.
inline constexpr size_t kMaxClearMessage = 4 * 1024;
inline constexpr size_t kMaxSealedControl = 2 * 1024 * 1024;
// After a message this large the reader gives the freed memory back to the system.
inline constexpr size_t kTrimAfter = 1024 * 1024;
// The system this agent runs on, as reported to the relay and the viewer.
inline constexpr const char* kPlatform = "linux";

namespace state {
inline constexpr const char* kStopped = "parado";
inline constexpr const char* kConnecting = "conectando";
inline constexpr const char* kReady = "pronto";
inline constexpr const char* kRequest = "pedido";
inline constexpr const char* kInSession = "em sessão";
inline constexpr const char* kRefused = "desconectado";
}  // namespace state

namespace text {
inline constexpr const char* kBadRelay = "use wss:// para conexão pela internet";
inline constexpr const char* kServerDown = "Servidor indisponível. Tentando de novo…";
inline constexpr const char* kAccessDenied = "Acesso ao servidor negado";
inline constexpr const char* kBadIdentity = "Identificação inválida";
inline constexpr const char* kDisconnected = "desconectado";
inline constexpr const char* kNoSession = "sem sessão";
inline constexpr const char* kNoRequest = "não há pedido de acesso";
inline constexpr const char* kPasswordNotSaved = "não foi possível gravar a nova senha";
inline constexpr const char* kLockout = "Muitas tentativas com senha errada. Aguarde alguns minutos.";
inline constexpr const char* kRefusedHere = "O acesso foi recusado no computador remoto.";
}  // namespace text

// Relay addresses the agent accepts: wss://, or plain ws:// to 127.0.0.1 or localhost with a port.
bool relayAddressAllowed(std::string_view relay);
// The relay address with every trailing "/" removed, then "/agent".
std::string agentEndpoint(std::string_view relay);

// Opens a relay WebSocket; `cancel` aborts a dial in progress.
using Dialer = std::function<Result<std::shared_ptr<net::WebSocket>>(const std::string& url,
                                                                     const CancelSignal* cancel)>;

// The platform seams of the agent, each with a working default.
struct AgentDeps {
  std::shared_ptr<Clock> clock;  // default: the system clock
  // Default: net::WebSocket::connect with a 45 s bound and an 8 s write limit.
  Dialer dial;
  // Screen and input permissions at start; the error text reaches the caller of start.
  std::function<Status()> checkPermissions;
  // Lets go of every key and button that injected input still holds.
  std::function<void()> releaseInput;
  std::function<std::vector<std::string>()> fingerprint;  // default: this machine's
  std::function<std::string()> hostName;                  // default: gethostname
  // Where a new password is saved; empty: nowhere (tests that do not care).
  IdentityLocation identityFile;
  // Opens the panel address in the browser (chat re-opens the panel when the agent runs alone).
  std::function<void(const std::string& url)> openBrowser;

  // This machine's screen, input and clipboard, shared by every viewer. An empty one is simply not
  // shared: no stream, input dropped, no clipboard loop. Without releaseInput, `input` releases.
  std::shared_ptr<native::ScreenCapturer> screen;
  std::shared_ptr<native::InputInjector> input;
  std::shared_ptr<native::Clipboard> clipboard;

  // What else runs for an approved viewer, and where its sealed messages go beyond what the
  // session, the stream, input and the clipboard handle (file transfers).
  std::function<void(uint64_t generation)> viewerApproved;
  // `viewer` is the generation of the viewer that sent the message.
  std::function<void(const wire::Message& message, uint64_t viewer)> sealedControl;
  // A request whose texts held unpaired surrogate escapes (read as U+FFFD): answered with an error
  // rather than acted on with a name or path its sender did not write.
  std::function<void(const wire::Message& message, uint64_t viewer)> sealedGarbled;
  std::function<void(std::string_view bytes)> sealedFileBytes;
  // The viewer ended or another one joined, making `viewer` the current generation; called with
  // none of the agent's locks held, so calls for two changes may arrive out of order.
  std::function<void(uint64_t viewer)> viewerChanged;
};

struct ChatLine {
  std::string from;  // "tecnico" or "local"
  std::string text;
  std::chrono::system_clock::time_point time;
};

// One sharing run: cancelled by stop, watched by every task of the run.
class Run {
 public:
  explicit Run(std::string relayAddress) : relay(std::move(relayAddress)) {}
  const std::string relay;

  void cancel();
  // Runs `hook` at cancellation (at once when already cancelled). The number returned lets a task
  // that ends before the run take its hook back, so hooks do not gather over a long run.
  uint64_t onCancel(std::function<void()> hook);
  void forget(uint64_t hook);
  size_t pendingHooks() const;
  bool cancelled() const;
  CancelSignal& signal() { return signal_; }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  CancelSignal signal_;
  uint64_t nextHook_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;
};

// The one-slot queue of an approval answer: the first answer wins, later ones are dropped.
class Decision {
 public:
  bool offer(bool allow);
  std::optional<bool> answer() const;
  CancelSignal& arrived() { return arrived_; }

 private:
  mutable std::mutex mu_;
  std::optional<bool> answer_;
  CancelSignal arrived_;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> create(Identity identity, std::string accessToken, bool embedded,
                                       AgentDeps deps);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sharing on (again): checks the address and the permissions, ends the earlier run and starts
  // the connection loop. On an error nothing changes.
  Status start(const std::string& relay, const std::string& accessKey);
  // Sharing off, from any state.
  void stop();

  Status send(bool binary, std::string_view data);
  void sendJSON(const wire::Message& message);
  // Seals one message for the approved viewer and sends it; "sem sessão" without one.
  Status sendSealed(uint8_t kind, std::string_view payload);
  // The same for a message laid out for Channel::SealInPlace; `message` comes back holding a spare
  // buffer (or nothing) for the next one.
  Status sendSealedInPlace(uint8_t kind, std::string& message);

  wire::Message status() const;
  std::string state() const;
  Identity identity() const;

  Status newPassword();

  // Viewer session.
  Status answerApproval(bool allow);
  void endViewer();
  // The panel's end of a session: kick, then end the viewer; fine without a session.
  void endSession();

  // The base name of the last file received, for the status answer.
  void noteReceived(const std::string& name);

  // Chat history.
  std::vector<ChatLine> chat() const;
  void chatFromTech(const std::string& text);
  Status chatFromLocal(const std::string& text);

  // Loopback interface.
  bool tokenMatches(std::string_view token) const;
  void notePanelSeen();
  bool embedded() const { return embedded_; }
  void setPanelURL(std::string url);
  std::string panelURL() const;

  // The one-shot quit signal.
  void quit();
  bool quitting() const;
  // Waits for the quit signal; false when `limit` passed first.
  bool waitForQuit(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Waits (bounded, in real time) until every task the agent started has ended; for tests.
  bool waitForTasks(std::chrono::milliseconds limit);
  // Hooks the current run holds for tasks that wait on it; for tests.
  size_t runHooksPending() const;

  Clock& clock() { return *deps_.clock; }

 private:
  Agent(Identity identity, std::string accessToken, bool embedded, AgentDeps deps);

  void stopSharing();  // stop, with lifecycleMu_ held
  // Ends the earlier run and starts a new one, with lifecycleMu_ held and the checks of start done.
  void startSharing(const std::string& relay, const std::string& accessKey);
  void spawnTask(std::function<void()> body);
  void connectLoop(std::shared_ptr<Run> run);
  // One relay session; returns whether the relay refused this agent.
  bool relaySession(const std::shared_ptr<Run>& run);
  // Forgets `conn` if it is still the current connection; `endsViewer`: its viewer ends with it.
  void endConnection(const std::shared_ptr<Run>& run, const std::shared_ptr<net::WebSocket>& conn,
                     bool endsViewer = false);
  void readerLoop(const std::shared_ptr<Run>& run, const std::shared_ptr<net::WebSocket>& conn);
  void handleRelayMessage(const std::shared_ptr<Run>& run, net::WsMessage& raw);
  void releaseInput();

  // Viewer session, called by the relay reader in order of arrival.
  void beginHandshake(const std::shared_ptr<Run>& run);
  void finishHandshake(const std::shared_ptr<Run>& run, const wire::Message& message);
  void handleSealed(std::string& raw);
  void awaitApproval(std::shared_ptr<Run> run, uint64_t gen, std::shared_ptr<secure::Channel> channel);
  void appendChat(ChatLine line);
  // What is left to do once `mu_` is released after a viewer ended: refuse the request that was
  // waiting and tell the rest of the agent.
  struct EndedViewer {
    bool ended = false;
    uint64_t gen = 0;  // the generation that followed it
    std::shared_ptr<Decision> waiting;
  };
  // The steps of endViewer under `mu_`.
  EndedViewer endViewerLocked();
  void settleEndedViewer(const EndedViewer& ended);

  // The tasks of an approved viewer (screen stream, clipboard loop), each stopped by `stop`.
  void startViewerTasks(const std::shared_ptr<Run>& run, uint64_t gen,
                        std::shared_ptr<native::ViewerVideo> video,
                        std::shared_ptr<native::ClipboardLoop> clipboard, std::shared_ptr<CancelSignal> stop);
  void streamScreen(std::shared_ptr<Run> run, uint64_t gen, std::shared_ptr<native::ViewerVideo> video,
                    std::shared_ptr<CancelSignal> stop);
  // Whether `gen` is still the approved viewer of a running `run`; takes `mu_`.
  bool viewerCurrent(const std::shared_ptr<Run>& run, uint64_t gen) const;
  // sendSealed for the viewer of generation `gen` only, checked under the write lock so that an
  // earlier viewer's task never seals onto a later viewer's channel.
  Status sendSealedFor(uint64_t gen, uint8_t kind, std::string_view payload);
  // What sendSealed and sendSealedFor share; with `gen` empty, it seals for whichever viewer holds
  // the channel.
  Status sealAndSend(std::optional<uint64_t> gen, uint8_t kind, std::string_view payload);
  // Under the write lock, so that counters leave in the order they were spent: `seal` seals onto
  // the channel and names the buffer to send, which then holds a spare for the next message.
  Status sendUnderWriteLock(std::optional<uint64_t> gen,
                            const std::function<std::string&(secure::Channel&)>& seal);
  // Ends the current viewer's tasks; with `mu_` held. The caller tells `viewerChanged` after
  // releasing it.
  void stopViewerTasksLocked();

  AgentDeps deps_;
  const bool embedded_;
  const std::string csrf_;

  mutable std::mutex mu_;
  std::mutex writeMu_;
  std::string sealed_;  // under writeMu_: each sealed message is built here, the buffer kept for the next
  std::shared_ptr<net::WebSocket> conn_;
  std::shared_ptr<Run> run_;
  Identity identity_;
  std::string relay_;
  std::string accessKey_;
  std::string failure_;
  std::string state_ = state::kStopped;
  std::string captureError_;
  bool captureFailed_ = false;
  bool viewer_ = false;
  int64_t width_ = 0;
  int64_t height_ = 0;
  std::string received_;
  std::vector<ChatLine> chat_;
  std::optional<Clock::time_point> panelSeen_;
  std::optional<Clock::time_point> panelReopened_;
  std::string panelURL_;

  struct Peer {
    uint64_t gen = 0;
    std::shared_ptr<secure::Party> party;
    // The unanswered pairing that the latest join replaced: the relay may still pass on its
    // answer, which proves the right password and must not count as a failure of the new one.
    std::shared_ptr<secure::Party> displacedParty;
    std::string sid;
    std::shared_ptr<secure::Channel> channel;
    std::shared_ptr<Decision> decision;
    int fails = 0;
    std::optional<Clock::time_point> lockedTo;
    bool trusted = false;
    // Set on approval, for that viewer only.
    std::shared_ptr<native::ViewerVideo> video;     // acknowledgements and display choice
    std::shared_ptr<native::ClipboardLoop> clipIn;  // the clipboard task and its inbox
    std::shared_ptr<CancelSignal> tasksStop;        // wakes and ends the viewer's tasks
    // The run's hook that fires tasksStop when sharing stops, taken back when the viewer ends.
    std::shared_ptr<Run> tasksRun;
    uint64_t tasksHook = 0;
  } peer_;

  std::mutex captureMu_;  // one grab at a time: an ending stream may overlap the next one

  std::mutex lifecycleMu_;  // start and stop one at a time, so no run is left uncancelled
  std::mutex passwordMu_;   // one new password at a time, so the file and memory agree

  mutable std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool quit_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace vn::agent
