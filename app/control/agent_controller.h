#pragma once
// The application's one controller of the embedded sharing agent: it runs `varnelo-agent` as a child
// process, learns its loopback address from the agent's first output line, and drives it over the
// agent's token-protected HTTP interface, polling its status and publishing what the views show.
//
// Everything here lives on the main thread. The child process is started the first time an operation
// needs it and reused while it runs; at quit the agent's standard input is closed, which lets the
// agent stop sharing and exit by itself, and it is terminated only if it still runs 1.5 s later.
//
// The controller knows the agent's address only while that very process runs: a dead or replaced
// agent clears it at once, so the control token never reaches a port that the agent no longer owns.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "control/phase.h"

class QNetworkAccessManager;
class QNetworkReply;

// Why the agent could not be brought up. None of these is shown as such.
enum class AgentError {
  missing,  // no executable, output ended before the listen line, or an address that is no URL
  timeout,  // no listen line in time
  launch,   // the system could not start the program
};

struct AgentLaunch {
  std::optional<QUrl> base;
  AgentError error = AgentError::missing;
  bool ok() const { return base.has_value(); }
};

namespace agenttext {
inline const QString unresponsive =
    QStringLiteral("O agente deste computador não respondeu. Reinstale o Tembrix Remote se continuar.");
inline const QString startRefused = QStringLiteral("O compartilhamento não pôde começar.");
inline const QString passwordRefused = QStringLiteral("Não foi possível gerar a senha.");
inline const QString connectionLost = QStringLiteral("A conexão com o servidor caiu.");
inline const QString permission = QStringLiteral(
    "Para compartilhar este computador, entre numa sessão X11 (não Wayland) com as extensões XTest e "
    "XFixes e ligue de novo.");
}  // namespace agenttext

class AgentController final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Empty: "varnelo-agent" beside the application's own executable.
    QString agentPath;
    std::chrono::milliseconds listenLimit{5000};
    std::chrono::milliseconds pollInterval{800};
    std::chrono::milliseconds requestLimit{5000};
    std::chrono::milliseconds terminateGrace{1500};
  };

  // The application's one controller, made on first use and never destroyed: destroying a running
  // child's QProcess kills it, which would rob the agent of its own orderly stop at quit.
  static AgentController& shared();

  explicit AgentController(Options options, QObject* parent = nullptr);
  AgentController() : AgentController(Options{}) {}
  ~AgentController() override;

  const Phase& phase() const { return phase_; }
  const QString& computerID() const { return computerID_; }
  const QString& code() const { return code_; }
  bool needsPermission() const { return needsPermission_; }
  bool isOn() const { return phase_.isOn(); }

  // Operations for the views; each returns at once.
  void prepare();
  void start(const QString& relay, const QString& accessKey);
  void stop();
  void answer(bool allow);
  void newPassword();
  // There is no settings pane for screen capture on an X11 desktop; false tells the caller so.
  static bool openPrivacySettings() { return false; }

  // Brings the agent up, or reuses the running one. `done` runs later on the main thread (skipped
  // once `context` is gone); every caller while a launch waits for its line shares that launch.
  void ensureRunning(QObject* context, std::function<void(AgentLaunch)> done);
  // Quit: polling stops, the agent's standard input is closed, and the agent is terminated after the
  // grace period only if it still runs then. Returns at once.
  void shutdown();

  // For tests and logs.
  std::optional<QUrl> base() const { return base_; }
  bool polling() const { return pollActive_; }
  bool launching() const { return launch_ != nullptr; }
  qint64 agentPid() const;
  bool agentRunning() const;
  const QProcess* agentProcess() const { return process_; }

 signals:
  void phaseChanged();
  void computerIDChanged();
  void codeChanged();
  void needsPermissionChanged();
  // A new access request waits: the user's attention is wanted (once per request).
  void attentionRequested();

 private:
  struct Launch;
  struct Reply {
    bool transportOk = false;  // an HTTP answer arrived
    int status = 0;
    QByteArray body;
  };
  using ReplyHandler = std::function<void(const Reply&)>;

  QString agentPath() const;
  void finishLaunch(QProcess* process, AgentLaunch outcome);
  void onOutput(QProcess* process);
  void onEnded(QProcess* process);
  void retire(QProcess* process);

  QNetworkReply* request(const QString& route, const QByteArray& method,
                         const std::optional<QByteArray>& body, ReplyHandler handler);
  void startPolling();
  void cancelPolling();
  void pollOnce();
  void refresh(std::function<void()> done);
  void apply(const QByteArray& statusBody);
  void fail(const QString& text);

  void setPhase(Phase phase);
  void setComputerID(const QString& id);
  void setCode(const QString& code);
  void setNeedsPermission(bool needs);

  Options options_;
  const QString token_;
  QNetworkAccessManager* network_;

  Phase phase_;
  QString computerID_;
  QString code_;
  bool needsPermission_ = false;

  QPointer<QProcess> process_;
  std::optional<QUrl> base_;
  std::unique_ptr<Launch> launch_;
  bool shutDown_ = false;

  bool pollActive_ = false;
  quint64 pollGeneration_ = 0;
  QTimer pollTimer_;
  QPointer<QNetworkReply> pollReply_;

  // Bumped by every start and stop, so that a start whose launch finishes after the user switched
  // sharing off again sends nothing.
  quint64 intent_ = 0;
};
