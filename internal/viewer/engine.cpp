/*
 * Turns received frames into events and phase changes, and seals outgoing messages once the
 * session is live. Clear text frames drive the pairing: an offer yields keys and an answer, and
 * the agent's valid proof turns the keys into a channel. Binary frames are then opened through
 * that channel and sorted by kind, and the first screen message makes the session live. Phase
 * changes all go through moveTo(), which makes final phases stick, stops sealing and wipes the
 * secrets. The sending side depends on sealable_ alone, which is raised only after the channel
 * exists.
 */
#include "internal/viewer/engine.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "internal/encoding/base64.h"

namespace vn::viewer {
namespace {

void wipe(std::string& secret) {
  // Zeroing has to come first: clear() only resets the length and would leave the characters in
  // the buffer.
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

std::string_view phaseName(Phase phase) {
  switch (phase) {
    case Phase::connecting:
      return "connecting";
    case Phase::verifying:
      return "verifying";
    case Phase::awaitingApproval:
      return "awaitingApproval";
    case Phase::live:
      return "live";
    case Phase::ended:
      return "ended";
    case Phase::failed:
      return "failed";
  }
  return "?";
}

std::string_view causeName(Cause cause) {
  switch (cause) {
    case Cause::none:
      return "none";
    case Cause::wrongPassword:
      return "wrongPassword";
    case Cause::refused:
      return "refused";
    case Cause::badPairing:
      return "badPairing";
    case Cause::agentUnproven:
      return "agentUnproven";
    case Cause::tampered:
      return "tampered";
    case Cause::unreachable:
      return "unreachable";
    case Cause::closedBeforeLive:
      return "closedBeforeLive";
    case Cause::closedWhileLive:
      return "closedWhileLive";
    case Cause::remoteEnded:
      return "remoteEnded";
    case Cause::endedHere:
      return "endedHere";
  }
  return "?";
}

// The returned views point at constants, so they stay valid for as long as the program runs.
std::string_view defaultReason(Cause cause) {
  switch (cause) {
    case Cause::none:
      return "";
    case Cause::wrongPassword:
      return reason::kWrongPassword;
    case Cause::refused:
      return reason::kRefused;
    case Cause::badPairing:
      return reason::kBadPairing;
    case Cause::agentUnproven:
      return reason::kAgentUnproven;
    case Cause::tampered:
      return reason::kTampered;
    case Cause::unreachable:
      return reason::kUnreachable;
    case Cause::closedBeforeLive:
      return reason::kClosedBeforeLive;
    case Cause::closedWhileLive:
      return reason::kClosedWhileLive;
    case Cause::remoteEnded:
      return reason::kRemoteEnded;
    case Cause::endedHere:
      return reason::kEndedHere;
  }
  return "";
}

bool Screen::has(std::string_view cap) const {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

Engine::Engine(std::string machineID, std::string password)
    : machineID_(std::move(machineID)), password_(std::move(password)) {}

// Covers an engine destroyed before the agent proved itself or the session ended; otherwise the
// password is already empty here.
Engine::~Engine() {
  wipe(password_);
}

std::string Engine::join(std::string_view accessKey, std::string_view token) const {
  wire::Message message;
  message.Type = "join";
  message.ID = machineID_;
  message.AccessKey = accessKey;
  message.Token = token;
  return wire::encode(message);
}

// The one place that changes the phase. It adds no event once the phase is final, or when phase
// and reason are both unchanged, so a session reports at most one final phase: a close that
// follows a refusal is swallowed here.
void Engine::moveTo(Events& out, Phase phase, std::string_view reason, Cause cause) {
  if (finished() || (phase == phase_ && reason == reason_)) return;
  phase_ = phase;
  reason_ = reason;
  cause_ = cause;
  if (finished()) {
    // Sealing is switched off but channel_ stays, because a sending thread may have passed its
    // check just before and still be using it.
    sealable_.store(false, std::memory_order_release);
    forgetSecrets();
  }
  // The reason is copied into the event, so callers may pass a view of a message that is about to
  // go away.
  out.push_back(event::PhaseChanged{phase, std::string(reason), cause});
}

void Engine::forgetSecrets() {
  wipe(password_);
  keys_.reset();
}

// Returns an empty list when the session is already over, so it can be called without checking
// first.
Events Engine::end(Cause cause, std::string_view reason) {
  Events out;
  moveTo(out, Phase::ended, reason.empty() ? defaultReason(cause) : reason, cause);
  return out;
}

Events Engine::fail(Cause cause, std::string_view reason) {
  Events out;
  moveTo(out, Phase::failed, reason.empty() ? defaultReason(cause) : reason, cause);
  return out;
}

Events Engine::onClosed() {
  // A dropped connection counts as an end once the session was live, but as a failure at any
  // earlier point.
  if (phase_ == Phase::live) return end(Cause::closedWhileLive);
  return fail(Cause::closedBeforeLive);
}

// Frames that are too large, do not decode or have an unknown type are ignored without ending the
// session, while a pairing message with bad contents fails it. An auth_failed after one answered
// offer means a wrong password; after two it is reported as an interrupted pairing.
Events Engine::onText(std::string_view frame) {
  if (finished()) return {};
  // The relay's and the agent's clear messages (placement, pairing, refusals, the end) are small.
  if (frame.size() > kMaxClearBytes) return {};
  std::optional<wire::Message> message = wire::decode(frame);
  if (!message) return {};

  // Pairing messages only mean something until the channel exists: the password is gone by
  // then, so a late or replayed one could not be answered anyway.
  const bool pairing = !channel_;
  const std::string& type = message->Type;
  Events out;
  if (type == "joined") {
    // Only the first placement counts; a repeated "joined" must not pull a later phase back to
    // verifying.
    if (phase_ == Phase::connecting) moveTo(out, Phase::verifying, "");
  } else if (type == "pake") {
    if (pairing) return onPake(*message);
  } else if (type == "pake_ok") {
    if (pairing) return onPakeOk(*message);
  } else if (type == "auth_failed") {
    // The agent takes no second attempt on this join, so waiting on would only run out the clock.
    // After more than one offer the refusal may concern an answer to an offer that a newer join
    // had already replaced, so it says nothing about the password.
    if (pairing && offersAnswered_ > 1)
      moveTo(out, Phase::failed, reason::kPairingInterrupted, Cause::refused);
    else if (pairing)
      moveTo(out, Phase::failed, reason::kWrongPassword, Cause::wrongPassword);
  } else if (type == "ended") {
    // Unlike the pairing messages, this and the refusals below are obeyed in every phase that is
    // not final, a live session included.
    moveTo(out, Phase::ended, reason::kRemoteEnded, Cause::remoteEnded);
  } else if (type == "denied" || type == "error") {
    moveTo(out, Phase::failed, message->Error.empty() ? reason::kRefused : std::string_view(message->Error),
           Cause::refused);
  }
  return out;
}

// Answers one pairing offer. Keys are derived from the machine ID, the password and the offer's
// session value, and the answer carries this side's public value and its proof. It leaves the
// phase alone unless the offer is unusable.
Events Engine::onPake(const wire::Message& message) {
  Events out;
  std::optional<std::string> sid = encoding::base64Decode(message.Sid);
  std::optional<std::string> agentY = encoding::base64Decode(message.Pub);
  if (!sid || !agentY) {
    moveTo(out, Phase::failed, reason::kBadPairing, Cause::badPairing);
    return out;
  }
  // A new party for every offer, since the session value differs from one offer to the next.
  const secure::Party party = secure::NewParty(machineID_, password_, *sid);
  Result<secure::Keys> keys = party.Finish(*agentY, *agentY, party.Y);
  if (!keys) {
    moveTo(out, Phase::failed, reason::kBadPairing, Cause::badPairing);
    return out;
  }
  // Replaces the keys of an earlier offer, so a later pake_ok is checked against the newest one
  // only.
  keys_.emplace(*keys);
  ++offersAnswered_;

  wire::Message answer;
  answer.Type = "pake";
  answer.Pub = encoding::base64Encode(party.Y);
  answer.Confirm = encoding::base64Encode(keys_->ConfirmViewer());
  out.push_back(event::SendText{wire::encode(answer)});
  return out;
}

// Checks the agent's proof, and only then creates the channel. From that point channel_ is set and
// onText() ignores further pairing messages.
Events Engine::onPakeOk(const wire::Message& message) {
  Events out;
  std::optional<std::string> tag = encoding::base64Decode(message.Confirm);
  // The test of keys_ comes first: a pake_ok with no offer before it has no keys to check against
  // and counts as unproven.
  if (!keys_ || !tag || !keys_->CheckAgent(*tag)) {
    moveTo(out, Phase::failed, reason::kAgentUnproven, Cause::agentUnproven);
    return out;
  }
  // Must precede forgetSecrets(), which drops the keys read here. The viewer's direction and key
  // are given first, the agent's second.
  channel_.emplace(secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys_->v2a, keys_->a2v));
  forgetSecrets();
  // sealable_ stays false in this phase; sending has to wait for the first screen message.
  moveTo(out, Phase::awaitingApproval, reason::kAwaitingApproval);
  return out;
}

Events Engine::onBinary(std::string frame) {
  // Before the agent has proved the password there is nothing to open these with; they are
  // noise from the relay, not an attack on a channel that does not exist yet.
  if (finished() || !channel_) return {};
  secure::Opened opened;
  // Opening works inside the frame's own buffer, so on success the frame holds the payload. A
  // failure ends the session, since one altered or missing message breaks the sequence for all
  // that follow.
  if (!channel_->OpenInPlace(frame, opened.kind)) return fail(Cause::tampered);
  opened.payload = std::move(frame);
  return onSealed(std::move(opened));
}

// Sorts an opened message by its kind. Whatever is dropped here has already been opened, so
// ignoring it does not disturb the channel's count and the session goes on.
Events Engine::onSealed(secure::Opened opened) {
  switch (opened.kind) {
    case secure::kKindControl:
      // The largest control message an agent sends is a folder listing of at most 2,000 entries or
      // a clipboard text of 262,144 characters; anything far larger is refused before it is parsed,
      // so that a hostile remote computer cannot make this side hold several copies of it.
      if (opened.payload.size() > kMaxControlBytes) return {};
      return onControl(std::move(opened.payload));
    case secure::kKindFrame: {
      Events out;
      // The flag is read before it is set below, so just one frame in the engine's life is marked
      // as first.
      out.push_back(event::Frame{std::move(opened.payload), !frameSeen_});
      frameSeen_ = true;
      return out;
    }
    case secure::kKindFile: {
      Events out;
      out.push_back(event::FileBytes{std::move(opened.payload)});
      return out;
    }
    default:
      return {};
  }
}

// The payload is kept whole beside the decoded message, because a folder listing is passed on as
// its original text.
Events Engine::onControl(std::string payload) {
  std::optional<wire::Message> message = wire::decode(payload);
  if (!message) return {};
  Events out;
  // Refers into the message, so it must not be read again after a branch has moved the message
  // into an event.
  const std::string& type = message->Type;
  if (type == "screen") {
    screen_.width = message->Width;
    screen_.height = message->Height;
    screen_.platform = std::move(message->Platform);
    screen_.caps = std::move(message->Caps);
    // An agent that sends 0 or leaves the count out still has one display: 0 becomes 1, and 3
    // stays 3.
    screen_.monitors = std::max<int64_t>(message->Monitors, 1);
    screen_.monitor = message->Monitor;
    // Queued ahead of the phase change, so a handler already knows the screen size when it is told
    // that the session is live.
    out.push_back(event::ScreenChanged{screen_});
    if (phase_ != Phase::live) {
      moveTo(out, Phase::live, "");
      // The release store pairs with the acquire loads on the sending side, so a thread that reads
      // true also sees the finished channel_. It happens before the events are returned, so a
      // handler told of the live phase can send at once.
      sealable_.store(true, std::memory_order_release);
    }
  } else if (type == "chat") {
    out.push_back(event::Chat{std::move(message->Text)});
  } else if (type == "clipboard") {
    out.push_back(event::Clipboard{std::move(message->Text)});
  } else if (type == "file") {
    out.push_back(event::FileReply{std::move(*message)});
  } else if (type == "download") {
    out.push_back(event::DownloadReply{std::move(*message)});
  } else if (type == "fs") {
    out.push_back(event::FolderListing{std::move(payload)});
  }
  return out;
}

Result<std::string> Engine::seal(uint8_t kind, std::string_view payload) {
  // Needed before touching channel_, which is empty until pairing succeeds. If the session ends
  // right after this check the channel is still there, and the message is sealed for a connection
  // that is closing.
  if (!sealable_.load(std::memory_order_acquire)) return ErrNotActive;
  return channel_->Seal(kind, payload);
}

// Writes into the caller's buffer; on a refusal that buffer is left as it was and must not be
// sent.
Status Engine::sealTo(uint8_t kind, std::string_view payload, std::string& sealed) {
  if (!sealable_.load(std::memory_order_acquire)) return ErrNotActive;
  channel_->SealTo(kind, payload, sealed);
  return success();
}

Result<std::string> Engine::sealJSON(const wire::Message& message) {
  return seal(secure::kKindControl, wire::encode(message));
}

Result<std::string> Engine::ack() {
  wire::Message message;
  message.Type = "ack";
  return sealJSON(message);
}

// Takes the running total and not the size of the last chunk: after chunks of 1000 and 500 bytes
// the value to pass is 1500.
Result<std::string> Engine::downloadAck(int64_t total) {
  wire::Message message;
  message.Type = "download";
  message.Action = "ack";
  message.Size = total;
  return sealJSON(message);
}

}  // namespace vn::viewer
