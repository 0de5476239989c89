/*
 * Runs the account view tests on one QApplication with real widgets, pumping Qt's event loop by
 * hand because no test enters exec(). ensureApp comes first, since widgets and the default
 * settings need the application. waitFor and settle then drive everything asynchronous: showing
 * and activating windows, animations and the store's requests. Stores take their relay address
 * from the running dev server, and signIn passes a session to them through the process-wide
 * Keychain.
 */
#include "tests/account/fixture.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QSettings>
#include <QThread>
#include <QVBoxLayout>

#include "kit/kit.h"
#include "kit/theme.h"
#include "tests/mainwindow/test_application.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace fixture {

namespace {
class Backdrop : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    GradientBackdrop::paint(painter, rect());
  }
};
}  // namespace

void ensureApp() {
  // Repeated calls return here. The display server is a function static, so it stays up after this
  // call, for as long as the tests draw on it.
  if (QCoreApplication::instance() != nullptr) return;
  static vn::testing::Xvfb xvfb(1600, 1000);
  // Qt reads these variables while the application object is being constructed, so they must be
  // set before startTestApplication.
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("QT_QPA_FONTDIR", "/usr/share/fonts");
  startTestApplication(QStringLiteral("Tembrix Remote Account Test"), "account_test");
}

void clearDefaults() {
  QSettings settings;
  settings.clear();
  settings.sync();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit and without processing an event.
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void settle(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

void activate(QWidget* window) {
  window->activateWindow();
  QApplication::setActiveWindow(window);
  waitFor([&] { return window->isActiveWindow(); }, std::chrono::seconds(2));
}

QWidget* host(QWidget* content, int width, int height) {
  auto* window = new Backdrop;
  // The window deletes itself when closed and takes the content with it, so a caller closes it and
  // deletes neither.
  window->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  window->resize(width, height);
  window->show();
  waitFor([&] { return window->isVisible(); });
  // No window manager runs on the private server: the test makes the window active itself, so that
  // focus and keyboard input reach it.
  activate(window);
  settle();
  return window;
}

std::string screenshot(QWidget* widget, const std::string& name) {
  settle(std::chrono::milliseconds(260));  // past the panes' slides
  QWidget* top = widget->window();
  const std::string path = vn::testing::outputDir() + "/account-" + name + ".png";
  top->grab().save(QString::fromStdString(path));
  return path;
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

std::unique_ptr<AccountStore> storeFor(vn::testing::DevServer& server) {
  AccountStore::Options options;
  const QString relay = q(server.relayUrl());
  // The address is copied into the callback, which therefore holds no reference to the server
  // object.
  options.relaySetting = [relay] { return std::optional<QString>(relay); };
  return std::make_unique<AccountStore>(options);
}

bool signIn(AccountStore& store, vn::testing::DevServer& server, const std::string& email) {
  // The session must be in the Keychain before restore(), which looks for a saved one there.
  Keychain::saveSession(q(server.signIn(email)));
  store.restore();
  return waitFor([&] { return store.stage() == AccountStore::Stage::signedIn() && !store.role().isEmpty(); });
}

std::string uniqueEmail(const char* prefix) {
  static int counter = 0;
  return std::string(prefix) + std::to_string(++counter) + "@tembrix.test";
}

std::optional<QString> MemorySecrets::read(const QString& account) {
  // Looking for the key first keeps a stored empty text apart from an absent entry.
  if (!items.contains(account)) return std::nullopt;
  return items.value(account);
}
bool MemorySecrets::save(const QString& account, const QString& value) {
  items.insert(account, value);
  return true;
}
bool MemorySecrets::remove(const QString& account) {
  items.remove(account);
  return true;
}

}  // namespace fixture
