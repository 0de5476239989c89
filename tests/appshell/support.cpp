/*
 * Creates the test application, runs its event loop for limited times, and scripts the fake agent
 * through files in a temporary folder. A test sets control files, lets events run with waitFor()
 * or spin(), then reads the agent's log to see which requests arrived. The folder reaches the
 * agent through FAKE_AGENT_DIR, so a FakeAgentDir must exist before the agent starts.
 */
#include "tests/appshell/support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "tests/support/process.h"

void ensureApp() {
  if (QCoreApplication::instance()) return;
  // QApplication keeps using argc and argv after its constructor returns, so they must be static.
  static int argc = 1;
  static char name[] = "appshell_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tembrix"));
  QCoreApplication::setApplicationName(QStringLiteral("Tembrix Remote"));
}

// The condition is checked before the deadline, so one that has just become true still counts when
// time is up.
bool waitFor(const std::function<bool()>& condition, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  QTimer tick;  // wakes the blocking wait below to look at the deadline
  tick.start(10);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void spin(int ms) {
  QDeadlineTimer deadline(ms);
  QTimer tick;
  tick.start(10);
  while (!deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

FakeAgentDir::FakeAgentDir() {
  qputenv("FAKE_AGENT_DIR", QByteArray::fromStdString(dir_.path()));
}

QString FakeAgentDir::program() {
  return QString::fromStdString(vn::testing::buildPath("tests/appshell/appshell_fake_agent"));
}

void FakeAgentDir::set(const std::string& name, const std::string& content) {
  // Written aside and renamed, so that the agent never reads half a file.
  const std::string temporary = dir_.file(name + ".tmp");
  vn::testing::writeFile(temporary, content);
  std::rename(temporary.c_str(), dir_.file(name).c_str());
}

void FakeAgentDir::remove(const std::string& name) {
  std::remove(dir_.file(name).c_str());
}

QStringList FakeAgentDir::log() const {
  QFile file(QString::fromStdString(dir_.file("log")));
  // No log yet, as before the first start, reads as an empty list.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FakeAgentDir::logMatching(const QString& needle) const {
  QStringList out;
  for (const QString& line : log())
    if (line.contains(needle)) out << line;
  return out;
}

// Call after set(). With 7 status requests logged it waits for 9, then handles events for 20 ms
// more so that the latest answer can be processed.
bool FakeAgentDir::pollsAfterChange(int limitMs) {
  const int before = count(QStringLiteral("GET /api/status"));
  if (!waitFor([&] { return count(QStringLiteral("GET /api/status")) >= before + 2; }, limitMs)) return false;
  spin(20);
  return true;
}
