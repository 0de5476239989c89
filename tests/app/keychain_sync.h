#pragma once
// Blocking forms of the keychain's asynchronous calls, for tests: each waits, keeping the main
// thread's events flowing, for the answer (which the keychain's own bound always brings).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

#include "foundation/keychain.h"

namespace keychain_sync {

inline std::optional<QString> wait(const std::function<void(QObject*, Keychain::Reply)>& read) {
  QObject context;
  bool answered = false;
  std::optional<QString> value;
  read(&context, [&](std::optional<QString> got) {
    answered = true;
    value = std::move(got);
  });
  const QDeadlineTimer deadline(10000);
  while (!answered && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return value;
}

inline std::optional<QString> session() {
  return wait(&Keychain::readSession);
}
inline std::optional<QString> machineCode(const QString& id) {
  return wait([id](QObject* context, Keychain::Reply reply) { Keychain::machineCode(id, context, reply); });
}
inline std::optional<QString> relayKey() {
  return wait(&Keychain::read);
}

// Every call made so far has reached the keyring, and its answer has been delivered.
inline bool settle() {
  const bool drained = Keychain::drain(std::chrono::seconds(10));
  QCoreApplication::processEvents();
  return drained;
}

}  // namespace keychain_sync
