// What an approved viewer gets besides the session itself: the screen stream and the clipboard
// loop, each a task of its own that ends with the viewer, the run or the relay connection.

#include "cmd/agent/agent.h"

namespace vn::agent {
namespace {

// What this agent offers a viewer, in the order the viewer expects.
const std::vector<std::string>& agentCaps() {
  static const std::vector<std::string> caps = {"ack", "file", "clipboard", "monitors", "download", "chat"};
  return caps;
}

}  // namespace

bool Agent::viewerCurrent(const std::shared_ptr<Run>& run, uint64_t gen) const {
  std::lock_guard lock(mu_);
  return !run->cancelled() && viewer_ && peer_.gen == gen && conn_ != nullptr;
}

void Agent::stopViewerTasksLocked() {
  if (peer_.tasksStop) peer_.tasksStop->cancel();
  if (peer_.tasksRun) peer_.tasksRun->forget(peer_.tasksHook);
  peer_.tasksRun.reset();
  if (peer_.clipIn) peer_.clipIn->stop();
  peer_.tasksStop.reset();
  peer_.clipIn.reset();
  peer_.video.reset();
}

void Agent::noteReceived(const std::string& name) {
  std::lock_guard lock(mu_);
  received_ = name;
}

Status Agent::sendSealedFor(uint64_t gen, uint8_t kind, std::string_view payload) {
  return sealAndSend(gen, kind, payload);
}

void Agent::startViewerTasks(const std::shared_ptr<Run>& run, uint64_t gen,
                             std::shared_ptr<native::ViewerVideo> video,
                             std::shared_ptr<native::ClipboardLoop> clipboard,
                             std::shared_ptr<CancelSignal> stop) {
  if (deps_.screen) {
    spawnTask([this, run, gen, video, stop] { streamScreen(run, gen, video, stop); });
  }
  if (clipboard) {
    spawnTask([clipboard, stop] { clipboard->run(*stop); });
  }
}

void Agent::streamScreen(std::shared_ptr<Run> run, uint64_t gen, std::shared_ptr<native::ViewerVideo> video,
                         std::shared_ptr<CancelSignal> stop) {
  native::FramePipeline pipeline(deps_.screen);
  native::FrameStreamHooks hooks;
  hooks.current = [this, run, gen] { return viewerCurrent(run, gen); };
  hooks.captureScreen = [this, &pipeline](uint64_t previous, int width, int quality) {
    std::lock_guard grab(captureMu_);
    return pipeline.captureScreen(previous, width, quality);
  };
  // A grab that ends after its viewer did reports nothing: the status belongs to a later run by now.
  hooks.captureFailed = [this, gen](const std::string& text) {
    std::lock_guard lock(mu_);
    if (peer_.gen != gen) return;
    failure_ = text;
    captureError_ = text;
    captureFailed_ = true;
  };
  hooks.captureSucceeded = [this, gen] {
    std::lock_guard lock(mu_);
    if (peer_.gen != gen) return;
    if (!captureError_.empty() && failure_ == captureError_) failure_.clear();
    captureFailed_ = false;
  };
  hooks.announce = [this, gen](int width, int height) {
    {
      std::lock_guard lock(mu_);
      if (peer_.gen != gen) return false;
      width_ = width;
      height_ = height;
      failure_.clear();
    }
    wire::Message screen;
    screen.Type = "screen";
    screen.Platform = kPlatform;
    screen.Width = width;
    screen.Height = height;
    screen.Caps = agentCaps();
    screen.Monitors = 1;
    return sendSealedFor(gen, secure::kKindControl, wire::encode(screen)).ok();
  };
  hooks.sendFrame = [this, gen](std::vector<uint8_t> jpeg) {
    std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    return sendSealedFor(gen, secure::kKindFrame, bytes).ok();
  };
  native::FrameStream stream(std::move(video), std::move(hooks), deps_.clock);
  stream.run(*stop);
}

}  // namespace vn::agent
