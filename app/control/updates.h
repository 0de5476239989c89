#pragma once
// Software updates. What the application adds to an updater is one rule: an installed update must not
// relaunch the application while it is in use for remote work (a session window holds a session, or
// the embedded agent is starting, asking for approval or serving a session). The updater itself sits
// behind a small interface; on Linux the package manager delivers new versions, so the built-in
// updater only says so.

#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>

#include "control/phase.h"

// A repeating timer, so that the rule runs on a fake clock in tests.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Calls `tick` every `interval` until the returned timer is destroyed.
  virtual std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                                 std::function<void()> tick) = 0;
};

// QTimer on the calling thread's event loop.
std::shared_ptr<TimerSource> qtTimerSource();

class Updater {
 public:
  // Finishes the installation and relaunches the application.
  using Relaunch = std::function<void()>;
  // Asked when an update is ready and the application would be relaunched: true holds the relaunch
  // back, and the one who answered runs `relaunch` later.
  using PostponeQuestion = std::function<bool(Relaunch relaunch)>;

  virtual ~Updater() = default;
  // Starts the updater at once; it asks `postpone` before every relaunch.
  virtual void start(PostponeQuestion postpone) = 0;
  // Checks now, with the updater's own way of telling the user; returns a text for the caller to
  // show, or empty text when the updater told the user itself.
  virtual QString checkNow() = 0;
};

// The updater of Linux builds: new versions come from the system's package manager.
class PackageManagerUpdater final : public Updater {
 public:
  void start(PostponeQuestion postpone) override;
  QString checkNow() override;
};

class MacUpdates final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The embedded agent's phase; by default the shared agent controller's.
    std::function<Phase()> agentPhase;
    std::shared_ptr<TimerSource> timers;
    std::function<std::unique_ptr<Updater>()> makeUpdater;
    std::chrono::milliseconds interval{1000};
  };

  // The application's one instance, made on first use and kept for the life of the process.
  static MacUpdates& shared();

  explicit MacUpdates(Options options, QObject* parent = nullptr);
  ~MacUpdates() override;

  // Session windows that hold their session.
  QSet<QUuid> active;

  // The first call makes and starts the updater.
  Updater& controller();

  // The updater's question before a relaunch (see Updater::PostponeQuestion).
  bool shouldPostponeRelaunch(Updater::Relaunch relaunch);
  bool busy() const;
  bool postponing() const { return static_cast<bool>(waiting_); }

 private:
  void tick();

  Options options_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<RepeatingTimer> waiting_;
  Updater::Relaunch relaunch_;
};
