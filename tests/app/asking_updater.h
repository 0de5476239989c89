#pragma once
// An updater that offers a ready update the way an update framework does: it asks first, and
// relaunches at once when nobody holds it back.

#include "control/updates.h"

class AskingUpdater final : public Updater {
 public:
  explicit AskingUpdater(int* relaunches) : relaunches_(relaunches) {}
  void start(PostponeQuestion postpone) override { postpone_ = std::move(postpone); }
  QString checkNow() override { return {}; }
  void updateReady() {
    auto relaunch = [this] { ++*relaunches_; };
    if (!postpone_(relaunch)) relaunch();
  }

 private:
  int* relaunches_;
  PostponeQuestion postpone_;
};
