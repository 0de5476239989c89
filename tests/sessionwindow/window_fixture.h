#pragma once
// A session window on a recording fake page, fake desktop services and its own update rule, for the
// tests of the window, its toolbar and its side panels. Offscreen; screenshots go to the test output.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QVariantAnimation>
#include <memory>

#include "control/session_store.h"
#include "control/updates.h"
#include "kit/theme.h"
#include "sessionwindow/session_toolbar.h"
#include "sessionwindow/session_window.h"
#include "tests/app/asking_updater.h"
#include "tests/sessionmodel/fixture.h"
#include "tests/support/process.h"

// Repeating timers that tick only when the test says so.
class ManualTickTimers final : public TimerSource {
 public:
  class Handle final : public RepeatingTimer {
   public:
    Handle(ManualTickTimers& owner, int id) : owner_(owner), id_(id) {}
    ~Handle() override { owner_.ticks_.erase(id_); }

   private:
    ManualTickTimers& owner_;
    int id_;
  };
  std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds, std::function<void()> tick) override {
    ticks_[++lastId_] = std::move(tick);
    return std::make_unique<Handle>(*this, lastId_);
  }
  void tick() {
    const auto ticks = ticks_;  // a tick may end its own timer
    for (const auto& [id, run] : ticks)
      if (ticks_.count(id) != 0) run();
  }

 private:
  std::map<int, std::function<void()>> ticks_;
  int lastId_ = 0;
};

// Stands in for the page's remote screen: a recognisable desktop picture.
class PictureScreen final : public QWidget {
 public:
  bool showing = false;  // a page draws nothing before the first frame

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!showing) return;
    QLinearGradient sky(0, 0, width(), height());
    sky.setColorAt(0, QColor(32, 74, 135));
    sky.setColorAt(1, QColor(18, 30, 60));
    painter.fillRect(rect(), sky);
    painter.fillRect(QRect(0, height() - 34, width(), 34), QColor(20, 20, 24, 230));
    const QRect window(width() / 6, height() / 7, width() / 2, height() / 2);
    painter.fillRect(window, QColor(245, 245, 247));
    painter.fillRect(QRect(window.topLeft(), QSize(window.width(), 28)), QColor(225, 225, 230));
    painter.setPen(QColor(60, 60, 70));
    painter.drawText(window.adjusted(16, 40, -16, -16), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("Relatório mensal.docx\n\nVendas por região…"));
  }
};

class WindowFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    startSessionTestApp();
    Type::registerFonts();
  }

  void SetUp() override {
    secrets = std::make_shared<RecordingSecretStore>();
    Keychain::setStore(secrets);
    QSettings().clear();
    SessionStore::Options storeOptions;
    storeOptions.builtInKey = [] { return QString(); };
    storeOptions.savedKey = [](QObject*, std::function<void(std::optional<QString>)> reply) {
      reply(std::nullopt);
    };
    store = std::make_unique<SessionStore>(storeOptions);
    MacUpdates::Options options;
    options.agentPhase = [] { return Phase::off(); };
    options.timers = updateTimers;
    options.makeUpdater = [this] {
      auto updater = std::make_unique<AskingUpdater>(&relaunches);
      updater_ = updater.get();
      return updater;
    };
    updates = std::make_unique<MacUpdates>(options);
    updates->controller();
  }

  void TearDown() override {
    delete window.data();
    page = nullptr;
    Keychain::setStore(nullptr);
  }

  // A window for settings stored under a new UUID (or for none), shown and with its page ready.
  SessionWindow& open(bool stored = true) {
    if (stored) id = store->add(testConfig());
    window = new SessionWindow(
        stored ? std::optional<QUuid>(id) : std::nullopt, *store,
        [this]() -> std::unique_ptr<SessionPage> {
          ++pagesMade;
          auto made = std::make_unique<FakeSessionPage>();
          made->screen = new PictureScreen();
          page = made.get();
          return made;
        },
        fakes.services(), updates.get());
    window->show();
    QCoreApplication::processEvents();
    if (page != nullptr) page->becomeReady();
    return *window;
  }
  SessionModel& model() const { return window->model(); }
  SessionToolbar& toolbar() const { return *window->toolbar(); }

  void live(bool file = true, bool download = true, bool chat = true) {
    page->post(QStringLiteral("joined"));
    page->post(QStringLiteral("screen"), fields({{"platform", "linux"}, {"width", 1920}, {"height", 1080}}));
    page->post(QStringLiteral("caps"),
               fields({{"file", file}, {"download", download}, {"chat", chat}, {"clipboard", false}}));
    page->post(QStringLiteral("firstFrame"));
    static_cast<PictureScreen*>(page->screen)->showing = true;
  }

  // Lets the window's slides finish (each deletes itself when done), within a bound, then lets the
  // last frame be drawn.
  void settle() {
    EXPECT_TRUE(QTest::qWaitFor(
        [this] {
          return window == nullptr ||
                 window->findChildren<QVariantAnimation*>(QStringLiteral("slide")).isEmpty();
        },
        3000))
        << "a slide did not finish";
    QTest::qWait(30);
  }

  std::string shoot(const std::string& name) {
    settle();
    const std::string path = vn::testing::outputDir() + "/session-window-" + name + ".png";
    window->grab().save(QString::fromStdString(path));
    return path;
  }

  FakeServices fakes;
  std::shared_ptr<RecordingSecretStore> secrets;
  std::unique_ptr<SessionStore> store;
  std::shared_ptr<ManualTickTimers> updateTimers = std::make_shared<ManualTickTimers>();
  std::unique_ptr<MacUpdates> updates;
  AskingUpdater* updater_ = nullptr;
  int relaunches = 0;
  QUuid id;
  QPointer<SessionWindow> window;
  FakeSessionPage* page = nullptr;  // owned by the window's model
  int pagesMade = 0;
};
