#pragma once
// The state of one remote session window and the only party that talks to its session page. It
// hands the page the connection settings once, turns the page's messages into the phase and the
// values the window shows, and carries uploads, downloads, remote listings, the clipboard sync and
// the chat between the user and the page. Main thread only; no locks.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "control/session_store.h"
#include "internal/base/result.h"
#include "sessionwindow/session_page.h"
#include "sessionwindow/session_services.h"
#include "sessionwindow/session_types.h"

class SessionModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(SessionPhase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString title READ title NOTIFY titleChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY subtitleChanged)
  Q_PROPERTY(bool fit READ fit WRITE setFit NOTIFY fitChanged)
  Q_PROPERTY(bool fileSupported READ fileSupported NOTIFY fileSupportedChanged)
  Q_PROPERTY(int monitors READ monitors NOTIFY monitorsChanged)
  Q_PROPERTY(bool downloadSupported READ downloadSupported NOTIFY downloadSupportedChanged)
  Q_PROPERTY(bool showFiles READ showFiles WRITE setShowFiles NOTIFY showFilesChanged)
  Q_PROPERTY(bool chatSupported READ chatSupported NOTIFY chatSupportedChanged)
  Q_PROPERTY(bool showChat READ showChat WRITE setShowChat NOTIFY showChatChanged)
  Q_PROPERTY(bool unreadChat READ unreadChat NOTIFY unreadChatChanged)
  Q_PROPERTY(ChatLines chatLines READ chatLines NOTIFY chatLinesChanged)
  Q_PROPERTY(int monitor READ monitor NOTIFY monitorChanged)
  Q_PROPERTY(OptionalTransfer transfer READ transfer NOTIFY transferChanged)
  Q_PROPERTY(bool aiActive READ aiActive NOTIFY aiActiveChanged)
  Q_PROPERTY(QWidget* screenWidget READ screenWidget NOTIFY screenWidgetChanged)

 public:
  using Phase = SessionPhase;
  using Transfer = SessionTransfer;

  // Chat keeps this many of the newest lines, each cut to at most kMaxChatChars characters.
  static constexpr int kMaxChatLines = 200;
  static constexpr int kMaxChatChars = 2000;
  // Uploads go to the page in pieces of this many bytes, one at a time.
  static constexpr qint64 kUploadPiece = 256 * 1024;
  // Clipboard texts longer than this (UTF-16 units) are not exchanged.
  static constexpr int kMaxClipboardUnits = 262144;
  // A remote listing shows at most this many entries.
  static constexpr int kMaxListingEntries = 10000;

  explicit SessionModel(SessionPageFactory pageFactory, SessionServices services = SessionServices::system(),
                        QObject* parent = nullptr);
  ~SessionModel() override;

  // --- published state ---
  const Phase& phase() const { return phase_; }
  const QString& title() const { return title_; }
  const QString& subtitle() const { return subtitle_; }
  bool fit() const { return fit_; }
  bool fileSupported() const { return fileSupported_; }
  int monitors() const { return monitors_; }
  bool downloadSupported() const { return downloadSupported_; }
  bool showFiles() const { return showFiles_; }
  void setShowFiles(bool show);
  bool chatSupported() const { return chatSupported_; }
  bool showChat() const { return showChat_; }
  // Opening the chat marks it read.
  void setShowChat(bool show);
  bool unreadChat() const { return unreadChat_; }
  const ChatLines& chatLines() const { return chatLines_; }
  int monitor() const { return monitor_; }
  const OptionalTransfer& transfer() const { return transfer_; }
  bool aiActive() const { return aiActive_; }
  // The page's screen, for the window to place; null before start() and for pages that draw nothing.
  QWidget* screenWidget() const;

  // --- other state ---
  const QString& computerID() const { return computerID_; }
  const QString& displayID() const { return displayID_; }
  int remoteWidth() const { return remoteWidth_; }
  int remoteHeight() const { return remoteHeight_; }
  const QString& platform() const { return platform_; }
  const QString& resolution() const { return resolution_; }
  int fps() const { return fps_; }
  bool clipboardSupported() const { return clipboardSupported_; }
  bool stopped() const { return stopped_; }
  // The connection settings from start() until stop(); the account token and relay stay here for
  // the command-line permission check while the page got them once.
  const std::optional<SessionConfig>& config() const { return config_; }
  // Ctrl shortcuts go to the remote computer (from "joined" until the session ends).
  bool forwardsShortcuts() const { return forwardsShortcuts_; }
  // The process-activity token is held while the session is live.
  bool holdsActivity() const { return activity_ != nullptr; }
  SessionPage* page() const { return page_.get(); }

  // --- lifecycle ---
  // Takes the settings, registers with the command-line bridge and makes the page. Once.
  void start(const SessionConfig& config);
  // Ends the session from this side. Once; the phase stays as it is.
  void stop();

  // --- screen and keys ---
  void setFit(bool fit);
  // Asks for another remote monitor; `monitor` follows when the page reports it.
  void setMonitor(int index);
  void send(const KeyCombo& combo);
  void focus();

  // --- transfers ---
  // Lets the user choose a file and uploads it.
  void pickFile();
  // Uploads a local file; files handed over while another transfer runs wait their turn.
  void send(const QString& localPath);
  void cancelFile();
  void clearTransfer();
  void download(const QString& remotePath);
  using ListingDone = std::function<void(vn::Result<RemoteListing>)>;
  // Lists a remote folder; an empty path lists the start places. `done` runs later, on the main
  // thread, unless the model is gone by then.
  void listFiles(const QString& remotePath, ListingDone done);

  // --- chat ---
  void sendChat(const QString& text);

  // --- command line ---
  // Switches command-line access off for the whole application and hides the AI badge at once.
  void disableCLI();

 signals:
  void phaseChanged();
  void titleChanged();
  void subtitleChanged();
  void fitChanged();
  void fileSupportedChanged();
  void monitorsChanged();
  void downloadSupportedChanged();
  void showFilesChanged();
  void chatSupportedChanged();
  void showChatChanged();
  void unreadChatChanged();
  void chatLinesChanged();
  void monitorChanged();
  void transferChanged();
  void aiActiveChanged();
  void screenWidgetChanged();

 private:
  struct Upload;
  struct Download;
  class ActivityToken;

  void pageReady();
  void handle(const QVariantMap& body);
  void handleJoined();
  void handleFirstFrame();
  void handleScreen(const QVariantMap& body);
  void handleCaps(const QVariantMap& body);
  void handleClipboard(const QVariantMap& body);
  void handleFile(const QVariantMap& body);
  void handleDownload(const QVariantMap& body);
  void handleChat(const QVariantMap& body);
  void handleEnd(const QString& type, const QVariantMap& body);
  void refreshSubtitle();

  void setPhase(Phase phase);
  void setTitle(const QString& title);
  void setTransfer(OptionalTransfer transfer);
  void setAIActive(bool active);
  void setForwardsShortcuts(bool on);
  void dropActivity();
  void unregister();

  void scheduleClear(std::chrono::milliseconds delay);
  void startUpload(const QString& localPath);
  void sendNextPiece(const std::shared_ptr<Upload>& upload);
  void finishUpload(const std::shared_ptr<Upload>& upload, bool cancelAtPage);
  void startNextQueuedUpload();
  void failDownloadLocally(const QString& text);
  void closeDownload(bool removeFile);

  void startClipboardSync();
  void stopClipboardSync();
  void pushClipboardIfChanged();
  void appendChatLine(bool mine, const QString& text);

  SessionPageFactory pageFactory_;
  SessionServices services_;
  std::unique_ptr<SessionPage> page_;

  Phase phase_;
  QString title_;
  QString subtitle_;
  bool fit_ = true;
  bool fileSupported_ = false;
  int monitors_ = 1;
  bool downloadSupported_ = false;
  bool showFiles_ = false;
  bool chatSupported_ = false;
  bool showChat_ = false;
  bool unreadChat_ = false;
  ChatLines chatLines_;
  int monitor_ = 0;
  OptionalTransfer transfer_;
  bool aiActive_ = false;

  QString computerID_;
  int remoteWidth_ = 0;
  int remoteHeight_ = 0;
  QString platform_;
  std::unique_ptr<ActivityToken> activity_;
  std::unique_ptr<TimerHandle> clearTimer_;
  bool clipboardSupported_ = false;
  qint64 pasteboardCount_ = -1;
  std::optional<QString> lastRemoteText_;
  std::unique_ptr<TimerHandle> clipboardTimer_;
  std::optional<SessionConfig> config_;
  std::optional<QString> rememberCode_;
  QString displayID_;
  QString resolution_;
  int fps_ = 0;
  bool started_ = false;
  bool pageStarted_ = false;
  bool stopped_ = false;
  bool forwardsShortcuts_ = false;

  std::shared_ptr<Upload> upload_;      // the upload being sent, if any
  std::deque<QString> queuedUploads_;   // files waiting for their turn
  std::unique_ptr<Download> download_;  // the download being written, if any
};
