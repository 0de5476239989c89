#include "control/updates.h"

#include <QTimer>

#include "control/agent_controller.h"
#include "foundation/text.h"

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
    timer_.start(interval);
  }

 private:
  QTimer timer_;
};

class QtTimerSource final : public TimerSource {
 public:
  std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                         std::function<void()> tick) override {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
  }
};

}  // namespace

std::shared_ptr<TimerSource> qtTimerSource() {
  return std::make_shared<QtTimerSource>();
}

void PackageManagerUpdater::start(PostponeQuestion) {
  // Nothing to start: no update ever arrives through the application itself.
}

QString PackageManagerUpdater::checkNow() {
  return L("As atualizações do Tembrix Remote chegam pelo gerenciador de pacotes do sistema.");
}

MacUpdates& MacUpdates::shared() {
  // Never destroyed: a pending relaunch may still hold on to it while the application winds down.
  static MacUpdates* instance = new MacUpdates(Options{});
  return *instance;
}

MacUpdates::MacUpdates(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  if (!options_.agentPhase) options_.agentPhase = [] { return AgentController::shared().phase(); };
  if (!options_.timers) options_.timers = qtTimerSource();
  if (!options_.makeUpdater) options_.makeUpdater = [] { return std::make_unique<PackageManagerUpdater>(); };
}

MacUpdates::~MacUpdates() = default;

Updater& MacUpdates::controller() {
  if (!updater_) {
    updater_ = options_.makeUpdater();
    updater_->start(
        [this](Updater::Relaunch relaunch) { return shouldPostponeRelaunch(std::move(relaunch)); });
  }
  return *updater_;
}

bool MacUpdates::busy() const {
  if (!active.isEmpty()) return true;
  const Phase phase = options_.agentPhase();
  return phase.is(Phase::Kind::request) || phase.is(Phase::Kind::inSession) ||
         phase.is(Phase::Kind::starting);
}

bool MacUpdates::shouldPostponeRelaunch(Updater::Relaunch relaunch) {
  if (!busy()) return false;
  // A second question while one relaunch already waits replaces the action; the updater only ever
  // has one relaunch to finish.
  relaunch_ = std::move(relaunch);
  waiting_ = options_.timers->repeat(options_.interval, [this] { tick(); });
  return true;
}

void MacUpdates::tick() {
  if (busy()) return;
  waiting_.reset();
  // Taken out first so that the action runs once, even if it re-enters the rule.
  Updater::Relaunch relaunch = std::move(relaunch_);
  relaunch_ = nullptr;
  if (relaunch) relaunch();
}
