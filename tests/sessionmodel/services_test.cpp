// The real desktop services that a session model uses outside tests: Qt timers and the clipboard
// with its change counter.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "sessionwindow/session_services.h"
#include "tests/sessionmodel/fixture.h"

namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop in slices of at most 20 ms until the condition holds, since Qt timers
// fire only while events are processed. After 5 seconds it returns false, so a wait that never
// ends fails its ASSERT instead of hanging the run.
bool spinUntil(const std::function<bool()>& condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class ServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSessionTestApp(); }
};

TEST_F(ServicesTest, QtTimersFireOnceRepeatAndStopWhenCancelled) {
  auto timers = makeQtTimers();
  int once = 0;
  int repeated = 0;
  int cancelled = 0;
  auto single = timers->after(1ms, [&once] { ++once; });
  auto every = timers->every(1ms, [&repeated] { ++repeated; });
  // Cancelled before the event loop has run at all, so it cannot have fired first, however short
  // its delay.
  auto never = timers->after(1ms, [&cancelled] { ++cancelled; });
  never->cancel();
  ASSERT_TRUE(spinUntil([&] { return repeated >= 3 && once == 1; }));
  // Destroying the handle is the second way to stop a timer. The count is read right after it,
  // with no events processed in between.
  every.reset();
  const int atStop = repeated;
  auto marker = timers->after(5ms, [] {});
  int markerFired = 0;
  // Ten milliseconds leave a 1 ms timer that was still running time to fire again and push the
  // count past atStop.
  auto last = timers->after(10ms, [&markerFired] { ++markerFired; });
  ASSERT_TRUE(spinUntil([&] { return markerFired == 1; }));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, atStop);
  EXPECT_EQ(cancelled, 0);
}

TEST_F(ServicesTest, HandleMayGoFromInsideItsOwnCallback) {
  auto timers = makeQtTimers();
  std::unique_ptr<TimerHandle> self;
  int fired = 0;
  // The callback destroys the handle of the timer that is calling it, so it touches nothing after
  // the reset. The assignment to self finishes before the event loop first runs.
  self = timers->every(1ms, [&] {
    ++fired;
    self.reset();
  });
  ASSERT_TRUE(spinUntil([&] { return self == nullptr; }));
  auto later = timers->after(10ms, [] {});
  int settled = 0;
  auto settle = timers->after(20ms, [&settled] { ++settled; });
  ASSERT_TRUE(spinUntil([&] { return settled == 1; }));
  EXPECT_EQ(fired, 1);
}

TEST_F(ServicesTest, SystemClipboardCountsChanges) {
  auto clipboard = makeSystemClipboard();
  // Only differences from this starting value are compared, so the test does not depend on what
  // the clipboard held before.
  const qint64 before = clipboard->changeCount();
  clipboard->setText(QStringLiteral("primeiro"));
  ASSERT_TRUE(spinUntil([&] { return clipboard->changeCount() > before; }));
  EXPECT_EQ(clipboard->text(), "primeiro");
  const qint64 after = clipboard->changeCount();
  clipboard->setText(QStringLiteral("segundo"));
  ASSERT_TRUE(spinUntil([&] { return clipboard->changeCount() > after; }));
  EXPECT_EQ(clipboard->text(), "segundo");
}

TEST_F(ServicesTest, SystemDefaultsPointAtTheUsersFolders) {
  const SessionServices services = SessionServices::system();
  ASSERT_TRUE(services.downloadsFolder);
  EXPECT_FALSE(services.downloadsFolder().isEmpty());
  ASSERT_TRUE(services.windowActive);
  // A null window counts as not active.
  EXPECT_FALSE(services.windowActive(nullptr));
  EXPECT_TRUE(services.showInFolder && services.chooseFile && services.requestAttention && services.timers &&
              services.clipboard);
}

}  // namespace
