/*
 * Runs one-shot callbacks on the Qt event loop, each timer held in a map under its id. Firing and
 * cancelling both remove the entry first, so a callback runs at most once and a stale id is
 * harmless.
 */
#include "sessionwindow/page/page_timers.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <unordered_map>

namespace {

class QtPageTimers final : public PageTimers {
 public:
  // Deletes pending timers outright, so their callbacks never run.
  ~QtPageTimers() override {
    for (auto& [id, timer] : timers_)
      delete timer;
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  Id after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    // Ids start at 1, which leaves 0 free to mean no timer.
    const Id id = ++lastId_;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, fire = std::move(fire)] {
      // Forget the timer before firing: the callback may start or cancel others.
      auto found = timers_.find(id);
      if (found == timers_.end()) return;
      // Deletion is deferred because this lambda, and the callback stored in it, belong to the
      // timer's own connection and are still running.
      found->second->deleteLater();
      timers_.erase(found);
      fire();
    });
    timers_.emplace(id, timer);
    timer->start(delay);
    return id;
  }

  void cancel(Id id) override {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    found->second->deleteLater();
    timers_.erase(found);
  }

 private:
  Id lastId_ = 0;
  std::unordered_map<Id, QTimer*> timers_;
};

}  // namespace

std::unique_ptr<PageTimers> makeQtPageTimers() {
  return std::make_unique<QtPageTimers>();
}
