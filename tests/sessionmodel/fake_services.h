#pragma once
// Recording stand-ins for the desktop services of a session model: timers that run only when the
// test advances them (also the command-line commands' pauses), the cloud's AI permission answered
// when the test says so, a clipboard in memory, a private Downloads folder and recorders for the file
// manager, the file chooser and the attention request.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "sessionwindow/cli_commands.h"
#include "sessionwindow/session_services.h"
#include "tests/support/tempdir.h"

class ManualTimers final : public SessionTimers, public CLITimer {
 public:
  using ms = std::chrono::milliseconds;

  std::unique_ptr<TimerHandle> after(ms delay, std::function<void()> fire) override {
    return std::make_unique<Handle>(add(delay, ms(0), std::move(fire)));
  }
  std::unique_ptr<TimerHandle> every(ms interval, std::function<void()> fire) override {
    return std::make_unique<Handle>(add(interval, interval, std::move(fire)));
  }
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(now_);
  }
  void after(ms delay, QObject* context, std::function<void()> then) override {
    add(delay, ms(0), [context = QPointer<QObject>(context), then = std::move(then)] {
      if (context) then();
    });
  }
  ms elapsed() const { return now_; }

  // Moves time on, firing every timer that comes due, in order of its due time.
  void advance(ms step) {
    const ms target = now_ + step;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& entry : entries_) {
        if (*entry->alive && entry->due <= target && (!next || entry->due < next->due)) next = entry;
      }
      if (!next) break;
      now_ = next->due;
      if (next->interval > ms(0)) {
        next->due += next->interval;
      } else {
        *next->alive = false;
      }
      const std::function<void()> fire = next->fire;
      fire();
    }
    now_ = target;
    std::erase_if(entries_, [](const auto& entry) { return !*entry->alive; });
  }
  int pending() const {
    int n = 0;
    for (const auto& entry : entries_)
      n += *entry->alive ? 1 : 0;
    return n;
  }
  int repeating() const {
    int n = 0;
    for (const auto& entry : entries_)
      n += (*entry->alive && entry->interval > ms(0)) ? 1 : 0;
    return n;
  }

 private:
  struct Entry {
    ms due;
    ms interval;
    std::function<void()> fire;
    std::shared_ptr<bool> alive;
  };
  class Handle final : public TimerHandle {
   public:
    explicit Handle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    ~Handle() override { cancel(); }
    void cancel() override { *alive_ = false; }

   private:
    std::shared_ptr<bool> alive_;
  };

  std::shared_ptr<bool> add(ms delay, ms interval, std::function<void()> fire) {
    auto alive = std::make_shared<bool>(true);
    entries_.push_back(std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(fire), alive}));
    return alive;
  }

  ms now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

class MemoryClipboard final : public LocalClipboard {
 public:
  qint64 changeCount() const override { return count; }
  QString text() const override { return content; }
  void setText(const QString& text) override {
    content = text;
    ++count;
    written.append(text);
  }
  // The user copies something in another program.
  void copy(const QString& text) {
    content = text;
    ++count;
  }

  QString content;
  qint64 count = 0;
  QStringList written;  // what the model put on the clipboard
};

struct FakeServices {
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  vn::testing::TempDir downloads;
  QStringList shown;   // files shown in the file manager
  int attention = 0;   // attention requests
  bool active = true;  // the session window is the active window
  QString chosenFile;  // what the file chooser answers; empty: the user cancels
  int chooserOpened = 0;

  struct AIQuestion {
    QString token;
    QString relay;
    QPointer<QObject> context;
    std::function<void(bool)> done;
  };
  std::vector<AIQuestion> aiQuestions;  // the cloud's permission questions not answered yet
  int aiAsked = 0;
  // The cloud answers every waiting question.
  void answerAI(bool allowed) {
    auto waiting = std::move(aiQuestions);
    aiQuestions.clear();
    for (auto& question : waiting)
      if (question.context) question.done(allowed);
  }

  QString downloadsPath() const { return QString::fromStdString(downloads.path()); }

  SessionServices services() {
    SessionServices s;
    s.timers = timers;
    s.clipboard = clipboard;
    s.downloadsFolder = [this] { return downloadsPath(); };
    s.showInFolder = [this](const QString& path) { shown.append(path); };
    s.chooseFile = [this](QWidget*, std::function<void(const QString&)> chosen) {
      ++chooserOpened;
      if (!chosenFile.isEmpty()) chosen(chosenFile);
    };
    s.windowActive = [this](QWidget*) { return active; };
    s.requestAttention = [this](QWidget*) { ++attention; };
    s.cliTimer = timers;
    s.allowsAI = [this](const QString& token, const QString& relay, QObject* context,
                        std::function<void(bool)> done) {
      ++aiAsked;
      aiQuestions.push_back({token, relay, context, std::move(done)});
    };
    return s;
  }
};
