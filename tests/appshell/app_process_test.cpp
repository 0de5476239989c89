// The real program: tembrix-remote on a private X server with a fresh keyring starts its agent from
// beside its own executable, applies the launch steps, and on the desktop's request to end runs the
// quit steps, after which the agent stops by itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// The pid of a child of `parent` running `name`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(stat.readAll());
    const int open = text.indexOf('('), close = text.lastIndexOf(')');
    if (open < 0 || close < 0) continue;
    const QStringList rest = text.mid(close + 2).split(' ');
    if (text.mid(open + 1, close - open - 1).toStdString() == name && rest.value(1).toInt() == parent)
      return entry.toInt();
  }
  return 0;
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QString text = QString::fromUtf8(stat.readAll());
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AppProcessTest, LaunchesWithItsAgentAndQuitsInOrder) {
  vn::testing::Xvfb display;
  vn::testing::TempDir home;
  const QString config = QString::fromStdString(home.file("config"));
  const QString cache = QString::fromStdString(home.file("cache")) + "/Tembrix/Tembrix Remote";
  const QString settingsFile = config + "/Tembrix/Tembrix Remote.conf";
  QDir().mkpath(cache + "/http");
  vn::testing::writeFile((cache + "/http/entry").toStdString(), "x");
  {
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue("saveKey", false);
    settings.setValue("cliAccess", false);
  }

  vn::testing::ProcessOptions options;
  options.args = {vn::testing::buildPath("cmd/agent/tembrix-remote")};
  options.env = {{"DISPLAY", display.display()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"XDG_CONFIG_HOME", config.toStdString()},
                 {"XDG_CACHE_HOME", home.file("cache")},
                 {"XDG_DATA_HOME", home.file("data")},
                 {"XDG_RUNTIME_DIR", home.path()},
                 {"VARNELO_IDENTITY_FILE", home.file("identity.json")}};
  vn::testing::Process app(options);
  ASSERT_TRUE(app.started());

  // Opening the share section (as a person would, with a click on its sidebar entry) asks for the
  // agent, found beside the program. Without a window manager the window's origin is its content's.
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    vn::testing::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"DISPLAY", display.display()}};
    return vn::testing::run(o, 20s);
  };
  auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tembrix Remote$"});
  ASSERT_EQ(found.exitCode, 0) << found.err << app.stderrText();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_TRUE(eventually(
      [&] {
        xdotool({"mousemove", "--window", window, "110", "228", "click", "1"});
        return childNamed(app.pid(), "varnelo-agent") != 0;
      },
      15s))
      << app.stderrText();
  pid_t agent = 0;
  ASSERT_TRUE(eventually([&] { return (agent = childNamed(app.pid(), "varnelo-agent")) != 0; }, 15s))
      << app.stderrText();
  EXPECT_FALSE(QFileInfo::exists(cache));  // wiped at launch
  {
    QSettings settings(settingsFile, QSettings::IniFormat);
    EXPECT_EQ(settings.value("NSQuitAlwaysKeepsWindows").toString(), "false");
    EXPECT_TRUE(settings.contains("relay"));
    EXPECT_EQ(settings.value("cliAccess").toString(), "false");  // left as the user set it
  }

  QDir().mkpath(cache);
  app.signal(SIGTERM);
  auto code = app.exitCode(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << app.stderrText();
  EXPECT_FALSE(QFileInfo::exists(cache));  // wiped at quit
  // Its input closed, the agent stops and exits by itself; nobody is left to terminate it.
  EXPECT_TRUE(eventually([&] { return ended(agent); }, 5s));
}

TEST(AppProcessTest, ASecondLaunchBringsTheFirstForwardAndEnds) {
  vn::testing::Xvfb display;
  vn::testing::TempDir home;
  vn::testing::ProcessOptions options;
  options.args = {vn::testing::buildPath("cmd/agent/tembrix-remote")};
  options.env = {{"DISPLAY", display.display()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"XDG_CONFIG_HOME", home.file("config")},
                 {"XDG_CACHE_HOME", home.file("cache")},
                 {"XDG_DATA_HOME", home.file("data")},
                 {"XDG_RUNTIME_DIR", home.path()},
                 {"VARNELO_IDENTITY_FILE", home.file("identity.json")}};
  auto tool = [&](std::vector<std::string> args) {
    vn::testing::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"DISPLAY", display.display()}};
    return vn::testing::run(o, 20s);
  };
  // Top-level windows as xwininfo lists them: from the top of the stack down.
  auto stacking = [&] {
    std::vector<std::string> ids;
    std::istringstream lines(tool({"/usr/bin/xwininfo", "-root", "-children"}).out);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("0x");
      if (at != std::string::npos && line.find("\"") != std::string::npos)
        ids.push_back(std::to_string(std::stoul(line.substr(at), nullptr, 16)));
    }
    return ids;
  };
  auto above = [&](const std::string& upper, const std::string& lower) {
    const auto ids = stacking();
    const auto u = std::find(ids.begin(), ids.end(), upper), l = std::find(ids.begin(), ids.end(), lower);
    return u != ids.end() && l != ids.end() && u < l;
  };
  auto mainWindows = [&] {
    return tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tembrix Remote$"}).out;
  };

  vn::testing::Process first(options);
  ASSERT_TRUE(first.started());
  auto found = tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tembrix Remote$"});
  ASSERT_EQ(found.exitCode, 0) << found.err << first.stderrText();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  // Another program's window opens over it.
  vn::testing::ProcessOptions other;
  other.args = {"/usr/bin/xmessage", "-geometry", "1200x800+0+0", "outra janela"};
  other.env = {{"DISPLAY", display.display()}};
  vn::testing::Process cover(other);
  auto covering = tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--class", "Xmessage"});
  ASSERT_EQ(covering.exitCode, 0) << covering.err;
  const std::string coverWindow = covering.out.substr(0, covering.out.find('\n'));
  ASSERT_TRUE(eventually([&] { return above(coverWindow, window); }, 10s));

  vn::testing::Process second(options);
  ASSERT_TRUE(second.started());
  auto code = second.exitCode(15s);
  ASSERT_TRUE(code) << second.stderrText();
  EXPECT_EQ(*code, 0) << second.stderrText();
  EXPECT_TRUE(eventually([&] { return above(window, coverWindow); }, 10s)) << first.stderrText();
  EXPECT_EQ(mainWindows(), window + "\n");
  EXPECT_FALSE(ended(first.pid()));
  // The rendezvous lives in a folder nobody else may enter.
  EXPECT_EQ(
      QFileInfo(QString::fromStdString(home.file("tembrix-remote"))).permissions() &
          (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
      QFileDevice::Permissions());

  first.signal(SIGTERM);
  code = first.exitCode(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
