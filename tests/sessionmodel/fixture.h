/*
 * Builds a real session model for each test while the test plays the page and the desktop.
 * startSessionTestApp has to come before any widget or settings object, so the fixture calls it
 * once per suite. SetUp installs a fresh recording keyring and gives the model a page factory,
 * which runs only when the model asks for a page; until then the page pointer is null. Tests post
 * page messages through that pointer and read the outcome from the model, the page, the keyring
 * and the fake services.
 */
#pragma once
// A session model on a fake page and fake desktop services, with an in-memory keyring.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <memory>

#include "foundation/keychain.h"
#include "sessionwindow/session_model.h"
#include "tests/app/fake_cloud.h"
#include "tests/sessionmodel/fake_page.h"
#include "tests/sessionmodel/fake_services.h"
#include "tests/support/tempdir.h"

inline void PrintTo(const SessionTransfer& t, std::ostream* os) {
  *os << "{" << t.name.toStdString() << ", " << t.size << ", " << t.sent << ", state "
      << static_cast<int>(t.state) << ", " << t.text.toStdString() << "}";
}
inline void PrintTo(const SessionPhase& p, std::ostream* os) {
  *os << "{kind " << static_cast<int>(p.kind) << ", " << p.text.toStdString() << "}";
}

// The one QApplication of the program, its user defaults in a private folder.
inline void startSessionTestApp() {
  // Each suite calls this, but Qt allows one application object per process, so later calls return
  // here.
  if (QCoreApplication::instance() != nullptr) return;
  static vn::testing::TempDir config;
  QCoreApplication::setOrganizationName(QStringLiteral("Tembrix Test"));
  QCoreApplication::setApplicationName(QStringLiteral("sessionmodel"));
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.path()));
  // QApplication keeps references to argc and argv for its whole life, so both must be static.
  static int argc = 1;
  static char name[] = "sessionmodel_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

inline SessionConfig testConfig(const QString& id = QStringLiteral("123456789012"), bool remember = true) {
  return SessionConfig(QStringLiteral("wss://relay.example"), QStringLiteral("chave"), id,
                       QStringLiteral("s3nh4"), QStringLiteral("token-1"), remember);
}

inline QVariantMap fields(std::initializer_list<std::pair<const char*, QVariant>> list) {
  QVariantMap map;
  for (const auto& [key, value] : list)
    map.insert(QString::fromLatin1(key), value);
  return map;
}

class SessionFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSessionTestApp(); }

  void SetUp() override {
    secrets = std::make_shared<RecordingSecretStore>();
    Keychain::setStore(secrets);
    model = std::make_unique<SessionModel>(
        [this]() -> std::unique_ptr<SessionPage> {
          ++pagesMade;
          if (!pageAvailable) return nullptr;
          auto made = std::make_unique<FakeSessionPage>();
          page = made.get();
          return made;
        },
        fakes.services());
  }
  void TearDown() override {
    // The model goes first, while the test keyring is still installed and the fake services its
    // callbacks point into still exist. Its page dies with it, hence the null pointer next.
    model.reset();
    page = nullptr;
    Keychain::setStore(nullptr);
  }

  void start(const SessionConfig& config = testConfig()) {
    model->start(config);
    // No page exists when pageAvailable is false; the model must then cope without a ready signal.
    if (page != nullptr) page->becomeReady();
  }
  // Started, joined and showing the first frame.
  void startLive(const SessionConfig& config = testConfig()) {
    start(config);
    page->post(QStringLiteral("joined"));
    page->post(QStringLiteral("firstFrame"));
  }
  void enableClipboard() {
    page->post(QStringLiteral("caps"), fields({{"clipboard", true}, {"file", true}, {"download", true}}));
  }

  FakeServices fakes;
  std::shared_ptr<RecordingSecretStore> secrets;
  bool pageAvailable = true;
  int pagesMade = 0;
  FakeSessionPage* page = nullptr;  // owned by the model
  std::unique_ptr<SessionModel> model;
};
