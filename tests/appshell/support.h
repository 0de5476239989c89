#pragma once
// Shared pieces of the application shell's tests: the one QApplication of a test executable, a bounded
// wait that keeps events flowing, and the scripted fake agent's folder.

#include <QString>
#include <QStringList>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/tempdir.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

// Makes the QApplication (widgets need one) with the application's names, once.
void ensureApp();
bool waitFor(const std::function<bool()>& condition, int limitMs = 10000);
// Lets the event loop run for a while.
void spin(int ms);

// The control folder of tests/appshell/fake_agent.
class FakeAgentDir {
 public:
  FakeAgentDir();
  const std::string& path() const { return dir_.path(); }
  static QString program();

  void set(const std::string& name, const std::string& content);
  void remove(const std::string& name);
  void status(const std::string& json) { set("status", json); }
  QStringList log() const;
  QStringList logMatching(const QString& needle) const;
  int count(const QString& needle) const { return static_cast<int>(logMatching(needle).size()); }
  // Waits until the agent has served two more status polls, so that one of them saw the newest file
  // and its answer has been applied.
  bool pollsAfterChange(int limitMs = 5000);

 private:
  vn::testing::TempDir dir_;
};
