/*
 * Tests the two background tasks of a viewer session, the screen stream and the clipboard loop,
 * together with the feedback rules that pace the stream. The tasks run on a worker thread and
 * sleep on a stepped clock, so a test moves time, waits until the task sleeps again and then looks
 * at what the hooks recorded. The records are shared between the two threads and guarded by a
 * mutex. Where a task is expected to end, the test advances the clock without waiting for another
 * sleep, because none will come.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/agent/native/clipboard_loop.h"
#include "cmd/agent/native/fakes.h"
#include "cmd/agent/native/frame_stream.h"
#include "tests/native/stepping_clock.h"

namespace vn::native {
namespace {

using namespace std::chrono_literals;
using vn::testing::SteppingClock;

struct Sent {
  std::string kind;  // "screen" or "frame"
  int width = 0, height = 0;
};

class FrameStreamTest : public ::testing::Test {
 protected:
  // Connects the stream to a real pipeline over a fake capturer. The hooks capture this and run on
  // the worker thread, so the fixture has to outlive the worker; TearDown sees to that by joining
  // it.
  void SetUp() override {
    capturer = std::make_shared<FakeScreenCapturer>(solidImage(2560, 1600, 10, 20, 30));
    pipeline = std::make_shared<FramePipeline>(capturer);
    video = std::make_shared<ViewerVideo>(clock);
    FrameStreamHooks hooks;
    hooks.current = [this] { return current.load(); };
    hooks.captureScreen = [this](uint64_t previous, int width, int quality) {
      return pipeline->captureScreen(previous, width, quality);
    };
    hooks.captureFailed = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      failure = text;
    };
    hooks.captureSucceeded = [this] {
      std::lock_guard lock(mutex);
      failure.clear();
    };
    hooks.announce = [this](int w, int h) {
      std::lock_guard lock(mutex);
      sent.push_back({"screen", w, h});
      return sendsWork.load();
    };
    hooks.sendFrame = [this](std::vector<uint8_t> jpeg) {
      EXPECT_FALSE(jpeg.empty());
      std::lock_guard lock(mutex);
      // Leaves width and height at zero; sizes are recorded for announcements.
      sent.push_back({"frame"});
      return sendsWork.load();
    };
    stream = std::make_unique<FrameStream>(video, std::move(hooks), clock);
  }
  void TearDown() override {
    cancel.cancel();
    // A test may have joined the worker itself, and joining twice would throw. A thread that is
    // still joinable when destroyed would end the process.
    if (worker.joinable()) worker.join();
  }
  void start() {
    worker = std::thread([this] { stream->run(cancel); });
    // The task first sleeps after its first round, so when this returns the first capture has been
    // handled.
    ASSERT_TRUE(clock->waitForSleeps(1));
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent)
      out.push_back(s.kind);
    return out;
  }
  size_t frames() {
    std::lock_guard lock(mutex);
    return std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.kind == "frame"; });
  }
  void change(uint8_t shade) { capturer->setImage(solidImage(2560, 1600, shade, 20, 30)); }

  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<FakeScreenCapturer> capturer;
  std::shared_ptr<FramePipeline> pipeline;
  std::shared_ptr<ViewerVideo> video;
  std::unique_ptr<FrameStream> stream;
  // Atomic because the test changes it while the worker reads it through a hook.
  std::atomic<bool> current{true};
  std::atomic<bool> sendsWork{true};
  std::mutex mutex;
  std::vector<Sent> sent;
  std::string failure;
  CancelSignal cancel;
  std::thread worker;
};

TEST_F(FrameStreamTest, AnnouncesThenSendsAtOnceAndSkipsUnchangedScreens) {
  start();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"screen", "frame"}));
  // The 2560 by 1600 screen is scaled to 1600 wide, and the height follows: 1600 * 1600 / 2560 =
  // 1000.
  EXPECT_EQ(sent[0].width, 1600);
  EXPECT_EQ(sent[0].height, 1000);
  clock->step(66ms);
  EXPECT_EQ(frames(), 1u);
  // A viewer that never acknowledges gets every changed screen.
  for (uint8_t shade = 1; shade <= 4; ++shade) {
    change(shade);
    clock->step(66ms);
  }
  // One first frame plus four changed shades. The sixth entry in the list is the single
  // announcement.
  EXPECT_EQ(frames(), 5u);
  EXPECT_EQ(kinds().size(), 6u) << "the size did not change, so no new announcement";
  // A monitor request sends the unchanged screen again; another index does not.
  video->requestMonitor(1);
  clock->step(66ms);
  EXPECT_EQ(frames(), 5u);
  video->requestMonitor(0);
  clock->step(66ms);
  EXPECT_EQ(frames(), 6u);
  // The request forces one frame, not a lasting resend, so the next quiet tick sends nothing.
  clock->step(66ms);
  EXPECT_EQ(frames(), 6u);
}

TEST_F(FrameStreamTest, HoldsAThirdFrameUntilTheNewerPendingOneIsOld) {
  start();  // frame 1
  // This acknowledgement turns the limit on pending frames on. A viewer that has never
  // acknowledged is not held back, as the previous test shows.
  video->acknowledge();
  change(1);
  clock->step(66ms);  // frame 2
  change(2);
  clock->step(66ms);  // frame 3: two pending now
  EXPECT_EQ(frames(), 3u);
  EXPECT_EQ(video->feedback().count, 2);
  change(3);
  // The age that counts is that of frame 3, the newer pending one. 22 ticks of 66 ms make 1452 ms
  // and the 23rd makes 1518 ms, so the limit lies between them.
  for (int i = 0; i < 22; ++i)
    clock->step(66ms);  // 1452 ms: still held
  EXPECT_EQ(frames(), 3u);
  clock->step(66ms);  // 1518 ms: released, both entries dropped
  EXPECT_EQ(frames(), 4u);
  const FrameFeedback feedback = video->feedback();
  EXPECT_EQ(feedback.count, 1);
  EXPECT_EQ(feedback.dropped.size(), 2u);
}

TEST_F(FrameStreamTest, LevelChangesForceAFrameAndAnnounceNewSizes) {
  start();
  video->acknowledge();  // the first frame, quickly
  // One changed frame acknowledged after 264 ms: a slow acknowledgement.
  auto slowRound = [&](bool changeScreen) {
    // The frame count grows with each round, so the shade differs from the one before and the
    // capture counts as changed.
    if (changeScreen) change(static_cast<uint8_t>(frames() + 40));
    clock->step(66ms);
    for (int i = 0; i < 4; ++i)
      clock->step(66ms);
    video->acknowledge();
  };
  for (int i = 0; i < 3; ++i)
    slowRound(true);
  // Three slow acknowledgements in a row raise the level by one. The next tick must then send even
  // an unchanged screen, because the picture settings differ.
  ASSERT_EQ(video->feedback().level, 1);
  size_t before = frames();
  clock->step(66ms);  // unchanged screen, but the quality of level 1
  EXPECT_EQ(frames(), before + 1);
  EXPECT_EQ(kinds().size(), before + 2) << "same width: no announcement";
  for (int i = 0; i < 4; ++i)
    clock->step(66ms);
  // Acknowledges the forced frame after 264 ms. It is the first of three slow ones at level 1, and
  // the two rounds below supply the others.
  video->acknowledge();
  slowRound(true);
  slowRound(true);
  ASSERT_EQ(video->feedback().level, 2);
  clock->step(66ms);
  // Taken after the last call to a helper such as frames(), which locks the same non-recursive
  // mutex and would deadlock here.
  std::lock_guard lock(mutex);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].kind, "screen");
  // Level 2 lowers the width from 1600 to 1280, so a new size is announced just before its frame.
  EXPECT_EQ(sent[sent.size() - 2].width, 1280);
  EXPECT_EQ(sent[sent.size() - 2].height, 800);
  EXPECT_EQ(sent.back().kind, "frame");
}

TEST_F(FrameStreamTest, RetriesFailedCapturesEveryHalfSecond) {
  // Set before the start so that the very first capture is refused.
  capturer->setAllowed(false);
  start();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(failure,
              "autorize Gravação da Tela para o agente numa sessão X11 (não Wayland) com as extensões XTest "
              "e XFixes");
  }
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(capturer->requests(), 1);
  capturer->setAllowed(true);
  clock->advance(400ms);  // within the half-second wait: no new attempt
  // Real time, not clock time: it gives a wrongly early attempt the chance to show up before the
  // check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(capturer->captures(), 0);
  clock->advance(100ms);
  // The worker needs real time to capture and encode, so this polls for up to about five seconds
  // instead of checking at once.
  for (int i = 0; i < 500 && frames() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"screen", "frame"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(failure, "");
}

TEST_F(FrameStreamTest, EndsWhenTheViewerGoesOrASendFails) {
  start();
  current = false;
  // Uses advance and not step: the task ends on this wake-up, and step would wait for a sleep that
  // never comes.
  clock->advance(66ms);
  worker.join();
  EXPECT_EQ(frames(), 1u);

  current = true;
  sendsWork = false;
  CancelSignal fresh;
  FrameStreamHooks hooks;
  std::atomic<int> announced{0};
  hooks.current = [] { return true; };
  hooks.captureScreen = [this](uint64_t p, int w, int q) { return pipeline->captureScreen(p, w, q); };
  hooks.captureFailed = [](const std::string&) {};
  hooks.captureSucceeded = [] {};
  hooks.announce = [&](int, int) {
    ++announced;
    return false;
  };
  hooks.sendFrame = [](std::vector<uint8_t>) { return true; };
  FrameStream failing(std::make_shared<ViewerVideo>(clock), std::move(hooks), clock);
  // Runs on the test's own thread with a signal that is never cancelled, so the failed
  // announcement is what makes it return.
  failing.run(fresh);  // returns by itself
  EXPECT_EQ(announced, 1);
}

TEST(FrameFeedback, AcknowledgementDelaysMoveTheLevel) {
  const auto t0 = Clock::time_point{} + 1h;
  // Acknowledges each frame before the next is sent, so there is never more than one pending and
  // each delay is measured alone.
  auto run = [&](int level, const std::vector<int>& delays) {
    FrameFeedback f;
    f.level = level;
    auto now = t0;
    for (int delay : delays) {
      f.sent(now);
      now += std::chrono::milliseconds(delay);
      f.confirm(now);
    }
    return f.level;
  };
  EXPECT_EQ(run(0, {250, 250, 250}), 1);
  // The 200 ms acknowledgement breaks the series of slow ones: there are three in total, but not
  // in a row.
  EXPECT_EQ(run(0, {250, 250, 200, 250}), 0);
  EXPECT_EQ(run(3, {250, 250, 250}), 3);
  // It takes 24 quick acknowledgements to go down one level; 23 leave it at 2. Level 0 is the
  // floor and level 3 the ceiling.
  EXPECT_EQ(run(2, std::vector<int>(24, 100)), 1);
  EXPECT_EQ(run(2, std::vector<int>(23, 100)), 2);
  EXPECT_EQ(run(0, std::vector<int>(48, 100)), 0);
  EXPECT_EQ(run(1, {100, 100, 150, 100}), 1);

  FrameFeedback idle;
  idle.confirm(t0);  // nothing pending: nothing happens
  EXPECT_EQ(idle.count, 0);
  EXPECT_EQ(idle.fast, 0);
}

TEST(FrameFeedback, AcknowledgementsOfDroppedFramesAreTimedAgainstTheirOwnFrames) {
  const auto t0 = Clock::time_point{} + 1h;
  FrameFeedback f;
  f.sent(t0);
  f.sent(t0 + 66ms);
  f.sent(t0 + 1600ms);  // both dropped to let this one out
  EXPECT_EQ(f.count, 1);
  // The two late acknowledgements are slow ones, not quick acknowledgements of the new frame.
  f.confirm(t0 + 1610ms);
  f.confirm(t0 + 1620ms);
  EXPECT_EQ(f.fast, 0);
  EXPECT_EQ(f.slow, 2);
  EXPECT_EQ(f.count, 1);
  f.confirm(t0 + 1700ms);  // the new frame's own, after 100 ms
  EXPECT_EQ(f.fast, 1);
  EXPECT_EQ(f.count, 0);
}

class ClipboardLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the loop starts, so that it becomes the known text that must not be sent.
    clipboard->set("já estava lá");
    ClipboardLoopHooks hooks;
    hooks.current = [this] { return current.load(); };
    hooks.send = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      sent.push_back(text);
    };
    loop = std::make_unique<ClipboardLoop>(clipboard, std::move(hooks), clock);
    worker = std::thread([this] { loop->run(cancel); });
    ASSERT_TRUE(clock->waitForSleeps(1));
  }
  // Joins without checking joinable(), so a test that joins the worker itself has to put a fresh
  // thread in its place.
  void TearDown() override {
    loop->stop();
    worker.join();
  }
  std::vector<std::string> sentTexts() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::unique_ptr<ClipboardLoop> loop;
  std::atomic<bool> current{true};
  std::mutex mutex;
  std::vector<std::string> sent;
  CancelSignal cancel;
  std::thread worker;
};

TEST_F(ClipboardLoopTest, SendsChangesButNeitherOldTextNorEchoes) {
  clock->step(600ms);
  EXPECT_TRUE(sentTexts().empty()) << "text from before the session is not sent";
  clipboard->set("copiado aqui");
  clock->step(600ms);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"copiado aqui"}));
  clock->step(600ms);
  EXPECT_EQ(sentTexts().size(), 1u);

  // Read before the offer, which wakes the task without any clock step. Read afterwards, the count
  // could already include the new sleep, and the wait would then time out.
  const int before = clock->sleeps();
  ASSERT_TRUE(loop->offer("do técnico"));
  ASSERT_TRUE(clock->waitForSleeps(before + 1));
  EXPECT_EQ(clipboard->text(), "do técnico");
  clock->step(600ms);
  EXPECT_EQ(sentTexts().size(), 1u) << "the viewer's own text is not echoed";

  clipboard->set(std::string(kClipboardTextLimit + 1, 'x'));
  clock->step(600ms);
  clipboard->set("");
  clock->step(600ms);
  EXPECT_EQ(sentTexts().size(), 1u) << "over the limit or empty: nothing sent";
  EXPECT_FALSE(loop->offer(std::string(kClipboardTextLimit + 1, 'y')));
}

TEST_F(ClipboardLoopTest, EndsWhenTheViewerIsGone) {
  current = false;
  clipboard->set("mudou");
  clock->advance(600ms);
  worker.join();
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_FALSE(loop->offer("tarde"));
  worker = std::thread([] {});
}

TEST_F(ClipboardLoopTest, TheInboxHoldsFourTexts) {
  // The task is parked on the clock; texts wake it, so the queue is checked by holding the task
  // inside a slow write.
  loop->stop();
  worker.join();
  // This loop is never run, so nothing empties its inbox: four offers fit and the fifth is
  // refused.
  ClipboardLoop idle(clipboard, {[] { return true; }, [](const std::string&) {}}, clock);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(idle.offer("t" + std::to_string(i)));
  EXPECT_FALSE(idle.offer("quinto"));
  worker = std::thread([] {});
}

}  // namespace
}  // namespace vn::native
