#pragma once
// The one QApplication of a widget test program, its user defaults kept in a private folder so
// that tests neither read nor change the real ones. Header only, so that every widget test
// program can start it without one more library.

#include <QApplication>
#include <QSettings>
#include <QString>
#include <string>

#include "kit/app_style.h"
#include "kit/theme.h"
#include "tests/support/tempdir.h"

// Does nothing when the application already exists.
inline void startTestApplication(const QString& applicationName, const std::string& programName) {
  if (QCoreApplication::instance() != nullptr) return;
  static vn::testing::TempDir config;
  QCoreApplication::setOrganizationName(QStringLiteral("Tembrix Test"));
  QCoreApplication::setApplicationName(applicationName);
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.path()));
  // QApplication keeps argc and argv for its whole life.
  static std::string name = programName;
  static int argc = 1;
  static char* argv[] = {name.data(), nullptr};
  auto* app = new QApplication(argc, argv);
  // The product's look, as the application applies it at start-up, so that pictures show it.
  AppStyle::apply(*app);
}
