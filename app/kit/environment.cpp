/*
 * Reads and writes the stored preferences through a short-lived QSettings per call. Setters store
 * first and then emit, even for an unchanged value, so a listener that reads back sees the new
 * one.
 */
#include "kit/environment.h"

#include <QSettings>

#include "control/settings.h"

UserDefaults& UserDefaults::shared() {
  // Never deleted, so it stays valid while other static objects are destroyed at exit.
  static UserDefaults* instance = new UserDefaults;
  return *instance;
}

QString UserDefaults::relay() {
  return defaults::readText(QSettings(), defaults::relay).value_or(QString());
}

void UserDefaults::setRelay(const QString& relay) {
  QSettings().setValue(defaults::relay, relay);
  emit shared().changed(defaults::relay);
}

bool UserDefaults::saveKey() {
  return defaults::flag(QSettings(), defaults::saveKey, false);
}

void UserDefaults::setSaveKey(bool on) {
  QSettings().setValue(defaults::saveKey, on);
  emit shared().changed(defaults::saveKey);
}

bool UserDefaults::cliAccess() {
  return defaults::flag(QSettings(), defaults::cliAccess, true);
}

void UserDefaults::setCliAccess(bool on) {
  QSettings().setValue(defaults::cliAccess, on);
  emit shared().changed(defaults::cliAccess);
}
