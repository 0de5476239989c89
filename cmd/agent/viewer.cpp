// The viewer session: pairing on viewer_joined, the lockout after wrong passwords, the approval by
// the person at this machine, the sealed-message dispatch and the end of a viewer.

#include "cmd/agent/agent.h"
#include "internal/encoding/base64.h"

namespace vn::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kApprovalLimit = 30s;

wire::Message typed(const char* type, std::string error = {}) {
  wire::Message m;
  m.Type = type;
  m.Error = std::move(error);
  return m;
}

// No lock for the first four failures in a row; then 30 s, doubling up to 300 s.
Clock::duration lockTime(int fails) {
  if (fails <= 4) return Clock::duration::zero();
  auto lock = std::chrono::duration_cast<Clock::duration>(30s);
  for (int i = 0; i < std::min(fails - 5, 4); ++i)
    lock *= 2;
  return std::min<Clock::duration>(lock, 300s);
}

}  // namespace

void Agent::beginHandshake(const std::shared_ptr<Run>& run) {
  (void)run;
  bool locked = false;
  std::string id, password;
  std::shared_ptr<Decision> stale;
  bool tookOver = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = ++peer_.gen;
    peer_.channel.reset();
    if (peer_.party) peer_.displacedParty = std::move(peer_.party);
    peer_.party.reset();
    stopViewerTasksLocked();
    locked = peer_.lockedTo && clock().now() < *peer_.lockedTo;
    id = identity_.id;
    password = identity_.password;
    // An earlier viewer's approval can no longer be used; an answer to it must not count as given.
    stale = std::move(peer_.decision);
    if (stale && state_ == state::kRequest) state_ = state::kReady;
    // The relay handed the machine to this viewer: the earlier one is no longer in session, and
    // what it held down is let go of before anyone else is let in.
    tookOver = viewer_;
    viewer_ = false;
    if (state_ == state::kInSession) state_ = state::kReady;
  }
  if (stale) stale->offer(false);
  if (deps_.viewerChanged) deps_.viewerChanged(gen);
  if (tookOver) releaseInput();
  if (locked) {
    sendJSON(typed("denied", text::kLockout));
    sendJSON(typed("kick"));
    return;
  }
  std::string sid = secure::NewSessionID();
  auto party = std::make_shared<secure::Party>(secure::NewParty(id, password, sid));
  {
    std::lock_guard lock(mu_);
    peer_.party = party;
    peer_.sid = sid;
  }
  wire::Message pake = typed("pake");
  pake.Sid = encoding::base64Encode(sid);
  pake.Pub = encoding::base64Encode(party->Y);
  sendJSON(pake);
}

void Agent::finishHandshake(const std::shared_ptr<Run>& run, const wire::Message& message) {
  std::shared_ptr<secure::Party> party, displaced;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    party = std::move(peer_.party);
    peer_.party.reset();
    displaced = peer_.displacedParty;
    gen = peer_.gen;
  }
  if (!party) return;  // no pairing under way, or its answer already came

  auto viewerY = encoding::base64Decode(message.Pub);
  auto tag = encoding::base64Decode(message.Confirm);
  auto answers = [&](const secure::Party& offer) -> std::optional<secure::Keys> {
    if (!viewerY || !tag) return std::nullopt;
    auto finished = offer.Finish(*viewerY, offer.Y, *viewerY);
    if (!finished || !finished->CheckViewer(*tag)) return std::nullopt;
    return std::move(finished).value();
  };
  std::optional<secure::Keys> keys = answers(*party);
  if (!keys && displaced && answers(*displaced)) {
    // A right password answering the offer a newer join replaced: the new viewer's own answer is
    // still to come, so its pairing stays open and nothing counts against the password.
    std::lock_guard lock(mu_);
    if (peer_.gen == gen && !peer_.party) peer_.party = std::move(party);
    return;
  }
  if (!keys) {
    {
      std::lock_guard lock(mu_);
      ++peer_.fails;
      peer_.lockedTo = clock().now() + lockTime(peer_.fails);
      peer_.displacedParty.reset();
    }
    sendJSON(typed("auth_failed"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    peer_.fails = 0;
    peer_.lockedTo.reset();
    peer_.displacedParty.reset();
  }
  sendJSON(typed("auth_ok"));
  wire::Message ok = typed("pake_ok");
  ok.Confirm = encoding::base64Encode(keys->ConfirmAgent());
  sendJSON(ok);
  auto channel = std::make_shared<secure::Channel>(
      secure::newChannel(secure::kAgentDir, secure::kViewerDir, keys->a2v, keys->v2a));
  spawnTask([this, run, gen, channel] { awaitApproval(run, gen, channel); });
}

void Agent::awaitApproval(std::shared_ptr<Run> run, uint64_t gen, std::shared_ptr<secure::Channel> channel) {
  auto decision = std::make_shared<Decision>();
  {
    std::lock_guard lock(mu_);
    if (peer_.gen != gen) return;
    peer_.decision = decision;
    state_ = state::kRequest;
  }
  // A stop wakes the wait through the decision's signal; the run then tells it apart.
  const uint64_t wakeOnStop = run->onCancel([decision] { decision->arrived().cancel(); });
  clock().sleepFor(kApprovalLimit, &decision->arrived());
  run->forget(wakeOnStop);

  bool allow = false;
  auto video = std::make_shared<native::ViewerVideo>(deps_.clock);
  auto tasksStop = std::make_shared<CancelSignal>();
  std::shared_ptr<native::ClipboardLoop> clipboard;
  if (deps_.clipboard) {
    native::ClipboardLoopHooks hooks;
    hooks.current = [this, run, gen] { return viewerCurrent(run, gen); };
    hooks.send = [this, gen](const std::string& text) {
      wire::Message m = typed("clipboard");
      m.Text = text;
      (void)sendSealedFor(gen, secure::kKindControl, wire::encode(m));
    };
    clipboard = std::make_shared<native::ClipboardLoop>(deps_.clipboard, std::move(hooks), deps_.clock);
  }
  {
    std::lock_guard lock(mu_);
    if (peer_.decision == decision) peer_.decision.reset();
    if (run->cancelled()) return;  // sharing stopped: nothing is sent, the stop's state stays
    if (peer_.gen != gen) return;
    allow = decision->answer().value_or(false);
    if (allow) {
      peer_.channel = channel;
      peer_.video = video;
      peer_.clipIn = clipboard;
      peer_.tasksStop = tasksStop;
      // A stop of sharing ends the tasks at once rather than at their next look at the generation.
      peer_.tasksRun = run;
      peer_.tasksHook = run->onCancel([tasksStop] { tasksStop->cancel(); });
      viewer_ = true;
      state_ = state::kInSession;
    } else {
      state_ = state::kReady;
    }
  }
  if (!allow) {
    sendJSON(typed("denied", text::kRefusedHere));
    sendJSON(typed("kick"));
    return;
  }
  startViewerTasks(run, gen, video, clipboard, tasksStop);
  if (deps_.viewerApproved) deps_.viewerApproved(gen);
}

Status Agent::answerApproval(bool allow) {
  // Offered under the lock: the approval wait reads the answer under it too, so an answer that
  // finds the request published is the one the wait acts on, even if the 30 s end just passed.
  std::lock_guard lock(mu_);
  if (!peer_.decision) return Error{text::kNoRequest};
  peer_.decision->offer(allow);  // the first answer wins
  return success();
}

void Agent::endViewer() {
  EndedViewer ended;
  {
    std::lock_guard lock(mu_);
    ended = endViewerLocked();
  }
  settleEndedViewer(ended);
  releaseInput();
}

Agent::EndedViewer Agent::endViewerLocked() {
  ++peer_.gen;
  peer_.party.reset();
  peer_.displacedParty.reset();
  peer_.channel.reset();
  stopViewerTasksLocked();
  chat_.clear();
  EndedViewer ended;
  ended.ended = true;
  ended.gen = peer_.gen;
  ended.waiting = std::move(peer_.decision);  // from now on an answer finds no request
  viewer_ = false;
  if (state_ == state::kInSession || state_ == state::kRequest) state_ = state::kReady;
  return ended;
}

void Agent::settleEndedViewer(const EndedViewer& ended) {
  if (ended.waiting) ended.waiting->offer(false);
  // Outside the agent's lock: the transfers take their own lock here and reach the agent's locks
  // when they reply, so neither lock is ever taken under the other.
  if (ended.ended && deps_.viewerChanged) deps_.viewerChanged(ended.gen);
}

void Agent::endSession() {
  sendJSON(typed("kick"));
  endViewer();
}

void Agent::handleSealed(std::string& raw) {
  std::shared_ptr<secure::Channel> channel;
  std::shared_ptr<native::ViewerVideo> video;
  std::shared_ptr<native::ClipboardLoop> clipboard;
  int64_t width = 0, height = 0;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!viewer_ || !peer_.channel) return;  // before approval: dropped unopened
    gen = peer_.gen;
    channel = peer_.channel;
    video = peer_.video;
    clipboard = peer_.clipIn;
    width = width_;
    height = height_;
  }
  // Opened where it lies: `raw` becomes the payload.
  uint8_t kind = 0;
  if (!channel->OpenInPlace(raw, kind)) {
    sendJSON(typed("kick"));
    endViewer();
    return;
  }
  if (kind == secure::kKindFile) {
    if (deps_.sealedFileBytes) deps_.sealedFileBytes(raw);
    return;
  }
  if (kind != secure::kKindControl) return;
  if (raw.size() > kMaxSealedControl) return;  // nothing a viewer sends is this large
  wire::Decoded decoded = wire::decodeChecked(raw);
  auto& message = decoded.message;
  if (!message) return;
  if (decoded.unpairedSurrogate) {
    if (deps_.sealedGarbled) deps_.sealedGarbled(*message, gen);
    return;
  }
  if (message->Type == "ack") {
    {
      std::lock_guard lock(mu_);
      if (peer_.channel != channel) return;
    }
    if (video) video->acknowledge();
  } else if (message->Type == "monitor") {
    if (video) video->requestMonitor(message->Monitor);
  } else if (message->Type == "input") {
    if (deps_.input) {
      deps_.input->injectInput(static_cast<int>(width), static_cast<int>(height),
                               native::InputMessage{message->Action, message->X, message->Y, message->Key,
                                                    message->Text, message->Delta});
    }
  } else if (message->Type == "clipboard") {
    // Over-long texts, a full inbox or no clipboard task: dropped.
    if (clipboard) (void)clipboard->offer(std::move(message->Text));
  } else if (message->Type == "chat") {
    chatFromTech(message->Text);
  } else if (deps_.sealedControl) {
    deps_.sealedControl(*message, gen);
  }
}

}  // namespace vn::agent
