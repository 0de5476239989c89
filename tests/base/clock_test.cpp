/*
 * Checks a clock that tests move by hand, the real clock's cancellable sleep, and a result that
 * holds either a value or an error. The threaded fake-clock tests keep one order: start a sleeper,
 * wait until the clock counts it, advance or cancel, then join. Without that wait the clock could
 * move before the sleep begins, and the sleeper's deadline would then lie beyond it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/result.h"

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenItsDeadlineIsReached) {
  vn::FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.sleepFor(30s));
    woke = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(29s);
  // Real time, so that a sleeper wrongly woken at 29 s has a chance to set the flag before it is
  // read.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, CancelWakesSleeperEarly) {
  vn::FakeClock clock;
  vn::CancelSignal cancel;
  std::thread t([&] { EXPECT_FALSE(clock.sleepFor(1h, &cancel)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  cancel.cancel();
  t.join();
  EXPECT_FALSE(clock.sleepFor(1s, &cancel)) << "an already cancelled signal never sleeps";
}

TEST(SystemClock, CancelEndsSleepAtOnce) {
  vn::SystemClock clock;
  vn::CancelSignal cancel;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { EXPECT_FALSE(clock.sleepFor(60s, &cancel)); });
  std::this_thread::sleep_for(10ms);
  cancel.cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Result, CarriesValueOrErrorText) {
  vn::Result<int> good = 7;
  vn::Result<int> bad = vn::Error{"senha incorreta"};
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "senha incorreta");
}

TEST(FakeClock, WokenSleeperNoLongerCountsBeforeItLeaves) {
  vn::FakeClock clock;
  std::thread t([&] { clock.sleepFor(10s); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(10s);
  // The sleeper may not have run yet, but its deadline is behind: it is not parked any more.
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_FALSE(clock.waitForSleepers(1, 50ms));
  t.join();
}
