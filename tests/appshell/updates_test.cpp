// The rule that holds back a relaunch after an update while the application is busy, on a fake clock.
#include <gtest/gtest.h>

#include <map>

#include "control/updates.h"
#include "tests/app/asking_updater.h"
#include "tests/appshell/support.h"

namespace {

using namespace std::chrono_literals;

// Timers that fire only when the test moves the clock.
class FakeTimers final : public TimerSource {
 public:
  // `next` is an absolute time on the fake clock, not a remaining wait.
  struct Entry {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds next;
    std::function<void()> tick;
  };
  // The handle is what keeps a timer in entries_: destroying it erases the entry, so running()
  // counts the timers somebody still holds. It keeps a plain reference, so the FakeTimers must
  // outlive it.
  class Handle final : public RepeatingTimer {
   public:
    Handle(FakeTimers& owner, int id) : owner_(owner), id_(id) {}
    ~Handle() override { owner_.entries_.erase(id_); }

   private:
    FakeTimers& owner_;
    int id_;
  };

  std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                         std::function<void()> tick) override {
    entries_[++lastId_] = {interval, now_ + interval, std::move(tick)};
    return std::make_unique<Handle>(*this, lastId_);
  }

  // Runs due ticks in time order, repeats included: a 1 s timer created at 0 ticks twice in
  // advance(2s), since a deadline exactly at the end counts. On equal deadlines the lower id goes
  // first, because the comparison is strict.
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      auto due = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.next <= until && (due == entries_.end() || it->second.next < due->second.next))
          due = it;
      if (due == entries_.end()) break;
      // The clock stands at the tick's own deadline while it runs, so a timer created inside the
      // tick counts from there and not from the end of the span.
      now_ = due->second.next;
      // Rescheduled before the call, because a tick that erases its entry leaves `due` dangling.
      due->second.next += due->second.interval;
      auto tick = due->second.tick;  // the tick may destroy its own timer
      tick();
    }
    now_ = until;
  }
  size_t running() const { return entries_.size(); }

 private:
  std::map<int, Entry> entries_;
  std::chrono::milliseconds now_{0};
  int lastId_ = 0;
};

// `updates` is declared last and so destroyed first, while the phase and the counter used by its
// callbacks still exist.
class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    MacUpdates::Options options;
    options.agentPhase = [this] { return phase; };
    options.timers = timers;
    options.makeUpdater = [this] {
      auto updater = std::make_unique<AskingUpdater>(&relaunches);
      fake = updater.get();
      return updater;
    };
    updates = std::make_unique<MacUpdates>(options);
    // The factory must have run by the time this returns, because the tests dereference `fake`
    // straight away.
    updates->controller();
  }

  Phase phase = Phase::off();
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  int relaunches = 0;
  AskingUpdater* fake = nullptr;
  std::unique_ptr<MacUpdates> updates;
};

// Waiting and failed count as idle just as off does: each round relaunches within updateReady()
// and leaves no timer behind.
TEST_F(UpdatesTest, IdleApplicationRelaunchesAtOnce) {
  for (const Phase& idle : {Phase::off(), Phase::waiting(), Phase::failed("x")}) {
    phase = idle;
    fake->updateReady();
  }
  EXPECT_EQ(relaunches, 3);
  EXPECT_EQ(timers->running(), 0u);
}

// The update is ready at 0 and the checks fall on whole seconds: the one at 11 s finds the agent
// starting, the one at 12 s relaunches, and at 11.999 s nothing may have happened.
TEST_F(UpdatesTest, OpenSessionWindowHoldsTheRelaunchUntilTheNextTickAfterItCloses) {
  const QUuid window = QUuid::createUuid();
  updates->active.insert(window);
  fake->updateReady();
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(updates->postponing());
  timers->advance(10s);
  EXPECT_EQ(relaunches, 0);

  updates->active.remove(window);
  phase = Phase::starting();  // meanwhile the agent starts: still busy
  timers->advance(1s);
  EXPECT_EQ(relaunches, 0);
  phase = Phase::waiting();
  timers->advance(999ms);
  EXPECT_EQ(relaunches, 0);
  timers->advance(1ms);
  EXPECT_EQ(relaunches, 1);
  EXPECT_FALSE(updates->postponing());
  timers->advance(10s);
  EXPECT_EQ(relaunches, 1);  // the action runs once
}

TEST_F(UpdatesTest, AgentRequestOrSessionHoldsTheRelaunch) {
  for (const Phase& busy : {Phase::request(), Phase::inSession(), Phase::starting()}) {
    SCOPED_TRACE(describe(busy).toStdString());
    // The rounds share one fixture, so the count has to start again at zero.
    relaunches = 0;
    phase = busy;
    fake->updateReady();
    timers->advance(5s);
    EXPECT_EQ(relaunches, 0);
    phase = Phase::off();
    timers->advance(1s);
    EXPECT_EQ(relaunches, 1);
  }
}

TEST(PackageManagerUpdaterTest, SaysWhereUpdatesComeFrom) {
  ensureApp();
  PackageManagerUpdater updater;
  updater.start([](Updater::Relaunch) { return false; });
  EXPECT_TRUE(updater.checkNow().contains("gerenciador de pacotes"));
}

}  // namespace
