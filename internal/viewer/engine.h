#pragma once
// The viewer's side of the relay protocol, with no I/O of its own.
//
// The caller owns the WebSocket. It feeds every received frame in (onText for text frames,
// onBinary for binary ones, onClosed when reading stops) and gets back, in order, what to write
// and what happened: the pairing answer to send, phase changes with their reason texts, the
// remote screen, JPEG frames, and the agent's chat, clipboard, upload, download and folder-listing
// messages. Whatever it wants to send to the agent it seals through seal/sealJSON/ack/downloadAck
// and writes as a binary frame.
//
// Phases: connecting -> verifying (the relay placed us) -> awaitingApproval (the agent proved the
// password; the sealed channel exists) -> live (the first sealed screen arrived); then ended or
// failed, both final. The engine keeps no state words or permission checks of any one program:
// callers map phases to their own words and apply their own gates.
//
// Threads. The reading side (onText, onBinary, onClosed, end, fail and the accessors) belongs to
// one strand: the caller serialises those calls. The sending side (seal, sealJSON, ack,
// downloadAck) may run on other threads at the same time as the reading side, because it only
// touches the outgoing half of the channel and an atomic flag that the reading side publishes
// once the channel exists and the screen is known. Calls of the sending side must be serialised
// among themselves by the caller's write lock, and each result written before that lock is
// released, so that counters reach the wire in the order in which they were taken. join() touches
// no state at all.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"

namespace vn::viewer {

// Reasons that go with a phase change; callers show them as they are.
namespace reason {
inline constexpr std::string_view kAwaitingApproval =
    "a pessoa no computador remoto precisa clicar em Permitir";
inline constexpr std::string_view kWrongPassword = "senha incorreta";
inline constexpr std::string_view kPairingInterrupted =
    "outra conexão interrompeu a verificação da senha; tente de novo";
inline constexpr std::string_view kBadPairing = "resposta inválida do computador remoto";
inline constexpr std::string_view kAgentUnproven = "o computador remoto não comprovou a senha";
inline constexpr std::string_view kRemoteEnded = "o computador remoto encerrou o compartilhamento";
inline constexpr std::string_view kRefused = "conexão recusada";
inline constexpr std::string_view kTampered =
    "a conexão foi adulterada no caminho e foi encerrada por segurança";
inline constexpr std::string_view kClosedWhileLive = "a conexão foi encerrada";
inline constexpr std::string_view kClosedBeforeLive = "a conexão caiu antes de abrir a sessão";
inline constexpr std::string_view kUnreachable = "servidor indisponível";
inline constexpr std::string_view kEndedHere = "encerrada por você";
}  // namespace reason

// Sealed control messages above this size are dropped unread.
inline constexpr std::size_t kMaxControlBytes = 4u << 20;
// Clear messages above this size are dropped unread.
inline constexpr std::size_t kMaxClearBytes = 4096;

inline const Error ErrNotActive{"sessão não está ativa"};

enum class Phase { connecting, verifying, awaitingApproval, live, ended, failed };

std::string_view phaseName(Phase phase);  // for logs and test output

// Why a session reached a final phase, for callers that act on it: the texts that go with a phase
// are for people and may change, these do not.
enum class Cause {
  none,              // the phase is not final
  wrongPassword,     // the agent refused our proof of the password (auth_failed)
  refused,           // the relay or the agent refused the join (error, denied)
  badPairing,        // the agent's pairing message did not decode or did not fit
  agentUnproven,     // the agent could not prove that it knows the password
  tampered,          // a sealed message was altered, replayed, reordered or lost
  unreachable,       // the relay could not be reached, or the join could not be written
  closedBeforeLive,  // the connection dropped before the session was live
  closedWhileLive,   // the connection dropped while the session was live
  remoteEnded,       // the agent's side ended the session (ended)
  endedHere,         // this side ended it
};

// Stable names ("wrongPassword", "refused", ...) for messages and logs.
std::string_view causeName(Cause cause);
// The text that goes with a cause when the far end gave none.
std::string_view defaultReason(Cause cause);

// The agent's announcement of the screen it streams.
struct Screen {
  int64_t width = 0;
  int64_t height = 0;
  std::string platform;
  std::vector<std::string> caps;  // "ack", "file", "clipboard", "monitors", "download", "chat"
  int64_t monitors = 1;           // never below 1
  int64_t monitor = 0;            // shown display, counted from 0

  bool has(std::string_view cap) const;
  bool operator==(const Screen&) const = default;
};

namespace event {
struct SendText {  // a clear text frame to write to the relay
  std::string text;
};
struct PhaseChanged {
  Phase phase;
  std::string reason;         // for people; empty when the phase carries none
  Cause cause = Cause::none;  // set for ended and failed
};
struct ScreenChanged {  // every sealed screen message, the first one included
  Screen screen;
};
struct Frame {  // one JPEG frame; the caller decides when to acknowledge it (ack())
  std::string jpeg;
  bool first = false;  // the first frame of the session
};
struct Chat {
  std::string text;
};
struct Clipboard {
  std::string text;
};
struct FileReply {  // "file" messages of a running upload
  wire::Message message;
};
struct DownloadReply {  // "download" control messages of a running download
  wire::Message message;
};
struct FolderListing {  // the agent's folder-listing reply, as the JSON text it sent
  std::string json;
};
struct FileBytes {  // one download chunk
  std::string bytes;
};
}  // namespace event

using Event = std::variant<event::SendText, event::PhaseChanged, event::ScreenChanged, event::Frame,
                           event::Chat, event::Clipboard, event::FileReply, event::DownloadReply,
                           event::FolderListing, event::FileBytes>;
using Events = std::vector<Event>;

class Engine {
 public:
  // The password is kept only until the agent has proved it knows it, and wiped then (or when
  // the session ends first). Callers should wipe their own copy once the engine has it.
  Engine(std::string machineID, std::string password);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The clear first message of the viewer on a new relay connection.
  std::string join(std::string_view accessKey, std::string_view token) const;

  // --- reading side -----------------------------------------------------------------------
  Events onText(std::string_view frame);
  // The frame is opened where it lies and its storage becomes the payload of the event.
  Events onBinary(std::string frame);
  // Reading stopped: the relay closed, the network failed, or the caller gave up.
  Events onClosed();
  // Ends the session from this side (ended) or for a reason found outside the protocol (failed),
  // such as a relay that cannot be reached. An empty reason takes the cause's default text.
  // Nothing happens once the phase is final.
  Events end(Cause cause, std::string_view reason = {});
  Events fail(Cause cause, std::string_view reason = {});

  Phase phase() const { return phase_; }
  const std::string& reason() const { return reason_; }
  Cause cause() const { return cause_; }
  // Known once the phase is live; width 0 before.
  const Screen& screen() const { return screen_; }
  bool finished() const { return phase_ == Phase::ended || phase_ == Phase::failed; }

  // --- sending side -----------------------------------------------------------------------
  // Sealed frames for the agent, refused with ErrNotActive unless the session is live: the agent
  // drops unread whatever arrives before it starts its stream, and a sealed message it never
  // opens would leave the two counters apart for good.
  Result<std::string> seal(uint8_t kind, std::string_view payload);
  // The same into a buffer that the caller keeps, so that a steady stream costs no allocation.
  Status sealTo(uint8_t kind, std::string_view payload, std::string& sealed);
  bool sealable() const { return sealable_.load(std::memory_order_acquire); }
  Result<std::string> sealJSON(const wire::Message& message);
  Result<std::string> ack();                       // one per received frame
  Result<std::string> downloadAck(int64_t total);  // bytes of the running download received so far

 private:
  Events onPake(const wire::Message& message);
  Events onPakeOk(const wire::Message& message);
  Events onSealed(secure::Opened opened);
  Events onControl(std::string payload);
  void moveTo(Events& out, Phase phase, std::string_view reason, Cause cause = Cause::none);
  void forgetSecrets();

  const std::string machineID_;
  std::string password_;
  Phase phase_ = Phase::connecting;
  std::string reason_;
  Cause cause_ = Cause::none;
  std::optional<secure::Keys> keys_;  // from the viewer's pake until the agent's tag checks out
  // Built once when the agent proves the password and kept for the engine's life, so that a
  // sending thread never sees it go away; sealing stops through sealable_ instead.
  std::optional<secure::Channel> channel_;
  std::atomic<bool> sealable_{false};
  Screen screen_;
  bool frameSeen_ = false;
  int offersAnswered_ = 0;  // the agent's pairing offers answered on this join
};

}  // namespace vn::viewer
