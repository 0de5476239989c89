#pragma once
// The command-line tool's commands inside one session window: the permission gate, the queue that
// runs the session's commands one at a time, and each command turned into calls of the session
// page's AI functions with fixed pauses between input events. Everything runs on the main thread.

#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/cli/env.h"
#include "internal/cli/json_text.h"
#include "sessionwindow/cli_server.h"

class SessionPage;

// What the commands read of their session, and the setting they may switch off.
class CLISessionFacts {
 public:
  struct Account {
    std::string token;  // the session's account token
    std::string relay;  // the session's relay address
  };
  struct Status {
    std::string computerID;
    std::string title;
    int64_t width = 0, height = 0, fps = 0;
    std::string platform;
    int64_t monitors = 1;
    int64_t monitor = 0;  // counted from 0
  };

  virtual ~CLISessionFacts() = default;
  // The "Linha de comando" setting.
  virtual bool cliEnabled() const = 0;
  virtual void switchCLIOff() = 0;
  // The session is live and not stopped.
  virtual bool isLive() const = 0;
  // The session's account token and relay; none while the session has no settings.
  virtual std::optional<Account> account() const = 0;
  // The cloud account's permission for AI control (AccountStore.allowsAI); answers once.
  virtual void allowsAI(const Account& account, std::function<void(bool)> done) = 0;
  virtual Status status() const = 0;
};

// Pauses and the time they are measured by; tests drive a fake one.
class CLITimer {
 public:
  virtual ~CLITimer() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Runs `then` once `delay` has passed, on the main thread, unless `context` is gone by then.
  virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> then) = 0;
};
std::unique_ptr<CLITimer> makeQtTimer();

class CLICommands : public QObject, public CLISession {
  Q_OBJECT
 public:
  // How long the AI badge stays after the last command.
  static constexpr std::chrono::milliseconds kBadgeLinger{4000};

  CLICommands(SessionPage& page, CLISessionFacts& facts, CLITimer& timer,
              vn::cli::Env env = vn::cli::Env::fromProcess(), QObject* parent = nullptr);

  bool isLiveForCLI() const override;
  std::string computerID() const override;
  void allowsCLI(std::function<void(bool)> done) override;
  vn::cli::Json cliStatus() const override;
  void cliCommand(const vn::cli::Json& request, std::function<void(vn::cli::Json)> done) override;

  bool aiActive() const { return aiActive_; }
  // The badge's "Desligar": command-line access off, badge gone.
  void disableCLI();
  // The session failed, ended or was stopped.
  void hideBadge();

 signals:
  void aiActiveChanged(bool active);

 private:
  struct Run;
  struct Step;
  using Answer = std::function<void(vn::cli::Json)>;

  void startNext();
  void runCLI(std::shared_ptr<Run> run);
  void runCommand(std::shared_ptr<Run> run);
  void frameInfo(std::shared_ptr<Run> run);
  void screenshot(std::shared_ptr<Run> run);
  void waitForFreshFrame(std::shared_ptr<Run> run, std::chrono::steady_clock::time_point start);
  void takeFrame(std::shared_ptr<Run> run);
  void click(std::shared_ptr<Run> run);
  void type(std::shared_ptr<Run> run);
  void key(std::shared_ptr<Run> run);
  void clipboardGet(std::shared_ptr<Run> run);
  void clipboardSet(std::shared_ptr<Run> run);
  void input(const QVariantList& events, std::function<void(bool)> accepted);
  // Hands `steps` to the page one after the other from `index`; `finished` gets the index of the
  // step whose events counted and were not accepted, or nothing when all went through.
  void runSteps(std::shared_ptr<std::vector<Step>> steps, std::size_t index,
                std::function<void(std::optional<std::size_t>)> finished);
  void markAI();
  void setAIActive(bool active);

  SessionPage& page_;
  CLISessionFacts& facts_;
  CLITimer& timer_;
  vn::cli::Env env_;
  struct Queued {
    vn::cli::Json request;
    Answer done;
  };
  std::deque<Queued> queue_;
  bool running_ = false;
  bool aiActive_ = false;
  uint64_t badgeGeneration_ = 0;
};
