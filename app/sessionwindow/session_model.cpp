/*
 * Runs one remote session: it takes the page's messages, turns them into the phase, title,
 * transfer, chat and clipboard state that the window shows, and passes the user's actions to the
 * page. start() creates the page, pageReady() hands it the connection settings, and from then on
 * handle() spreads incoming messages over the handlers. Uploads wait in a queue and share a single
 * transfer bar with downloads, so the code that ends a transfer also looks at the queue. stop() is
 * final, and answers that come back late are recognised by a dead QPointer or by an upload that is
 * no longer the current one.
 */
#include "sessionwindow/session_model.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cerrno>
#include <cmath>
#include <limits>

#include "foundation/format.h"
#include "foundation/keychain.h"
#include "internal/cli/request.h"
#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/cli_commands.h"
#include "sessionwindow/download_names.h"

using namespace std::chrono_literals;
using Kind = SessionPhase::Kind;
using TransferState = SessionTransfer::State;

namespace {

// Bounds on what the remote side may hand us, so that no message can grow the window's state
// without limit.
constexpr int kMaxPlatformChars = 64;
constexpr int kMaxMessageChars = 2000;
constexpr int kMaxNameChars = 1024;
constexpr int kMaxPathChars = 4096;
constexpr int kMaxScreenSide = 65536;
constexpr int kMaxMonitors = 64;
constexpr int kMaxFps = 1000;

const QString kUploadsArrive = QStringLiteral("Downloads › Tembrix Remote");
const QString kDownloadsArrive = QStringLiteral("Downloads deste computador");
const QString kDownloadPrefix = QStringLiteral("⬇ ");
const QString kUploadCancelled = QStringLiteral("Envio cancelado.");
const QString kDownloadCancelled = QStringLiteral("Download cancelado.");

// Takes strings alone and converts nothing: the number 5 under the key gives nullopt, not "5", and
// so does a missing key.
std::optional<QString> readText(const QVariantMap& body, const char* key) {
  const QVariant value = body.value(QLatin1String(key));
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

// A missing key or a value of another type counts as false, so a capability has to be announced
// with a real boolean.
bool readBool(const QVariantMap& body, const char* key) {
  const QVariant value = body.value(QLatin1String(key));
  return value.typeId() == QMetaType::Bool && value.toBool();
}

// Lists the numeric types explicitly because QVariant would also convert booleans and numeric
// strings, which must not pass as numbers here.
bool isNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// A number of the message taken as a 64-bit integer (fractions cut off, far values held at the
// ends of the range).
std::optional<qint64> readNumber(const QVariantMap& body, const char* key) {
  const QVariant value = body.value(QLatin1String(key));
  if (!isNumber(value)) return std::nullopt;
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    const double number = value.toDouble();
    if (!std::isfinite(number)) return std::nullopt;
    // 2^63 is about 9.22e18, and casting a double beyond the target range is undefined behaviour,
    // so values this far out are replaced before the cast below.
    if (number >= 9.2e18) return std::numeric_limits<qint64>::max();
    if (number <= -9.2e18) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(number);
  }
  if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
    const qulonglong number = value.toULongLong();
    // The upper half of the unsigned range has no signed counterpart and would turn negative if it
    // were simply cast.
    return number > static_cast<qulonglong>(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : static_cast<qint64>(number);
  }
  return value.toLongLong();
}

// A whole number of the message; a fraction does not count as one.
std::optional<qint64> readInteger(const QVariantMap& body, const char* key) {
  const QVariant value = body.value(QLatin1String(key));
  // 60.0 passes and 59.5 does not. NaN differs from itself and stops here, while infinity equals
  // its own truncation and is turned away by readNumber.
  if ((value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) &&
      std::trunc(value.toDouble()) != value.toDouble()) {
    return std::nullopt;
  }
  return readNumber(body, key);
}

// Clamps in 64 bits before narrowing. Narrowing first would let 4294967296 wrap to 0 instead of
// being held at the upper bound.
int clampInt(qint64 value, int low, int high) {
  return static_cast<int>(std::clamp<qint64>(value, low, high));
}

qint64 nonNegative(std::optional<qint64> value) {
  return std::max<qint64>(value.value_or(0), 0);
}

// At most `chars` UTF-16 units, never splitting a surrogate pair.
QString cut(const QString& text, int chars) {
  if (text.size() <= chars) return text;
  qsizetype end = chars;
  // A high surrogate in the last kept place has its other half beyond the cut. Two emoji of two
  // units each, cut to 3 units, therefore leave one whole emoji of 2 units.
  if (text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end);
}

// write() may accept fewer bytes than asked, so the loop continues from where it stopped and
// retries after a signal. A result of 0 counts as failure, otherwise the loop could spin forever.
// On false, part of the data may already be in the file.
bool writeAll(int fd, const QByteArray& data) {
  const char* next = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, static_cast<size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    left -= written;
  }
  return true;
}

}  // namespace

// Keeps the system from throttling the application while a session is live. Linux does not nap
// applications, so holding it has no effect beyond being visible to tests.
class SessionModel::ActivityToken {
 public:
  explicit ActivityToken(QString reason) : reason_(std::move(reason)) {}

 private:
  QString reason_;
};

// What the command-line commands read of this session and the setting they may switch off.
class SessionModel::CLIFacts final : public CLISessionFacts {
 public:
  explicit CLIFacts(SessionModel& model) : model_(model) {}

  bool cliEnabled() const override { return CLIBridge::enabled(); }
  // Changes the stored setting and nothing in the model; the badge is dealt with separately in
  // disableCLI.
  void switchCLIOff() override {
    QSettings settings;
    settings.setValue(QString::fromLatin1(CLIBridge::enabledKey), false);
  }
  bool isLive() const override { return model_.isLiveForCLI(); }
  // There is no account before start() or after stop(), because config_ is empty then.
  std::optional<Account> account() const override {
    if (!model_.config_) return std::nullopt;
    return Account{model_.config_->token.toStdString(), model_.config_->relay.toStdString()};
  }
  void allowsAI(const Account& account, std::function<void(bool)> done) override {
    // Without the service the answer is a refusal, given at once within this call.
    if (!model_.services_.allowsAI) return done(false);
    model_.services_.allowsAI(QString::fromStdString(account.token), QString::fromStdString(account.relay),
                              &model_, std::move(done));
  }
  Status status() const override {
    Status status;
    status.computerID = model_.computerID_.toStdString();
    status.title = model_.title_.toStdString();
    status.width = model_.remoteWidth_;
    status.height = model_.remoteHeight_;
    status.fps = model_.fps_;
    status.platform = model_.platform_.toStdString();
    status.monitors = model_.monitors_;
    status.monitor = model_.monitor_;
    return status;
  }

 private:
  SessionModel& model_;
};

// Shared between upload_ and the callbacks waiting for the page, so the open file outlives a
// cancel until the last callback lets go. The pointer also serves as identity: a callback whose
// upload is no longer upload_ does nothing.
struct SessionModel::Upload {
  QFile file;
  QString name;
  qint64 size = 0;
};

// fd >= 0 means the file is still being written and may be deleted; -1 means it was never opened
// or is closed. written does not pass announced, because a chunk is checked before it is written.
struct SessionModel::Download {
  int fd = -1;
  QString path;  // the file being written, kept after the end like the last download's location
  qint64 announced = 0;
  qint64 written = 0;
  // This side gave up on the download; the page's later messages about it are not shown.
  bool failedLocally = false;
};

SessionModel::SessionModel(SessionPageFactory pageFactory, SessionServices services, QObject* parent)
    : QObject(parent),
      pageFactory_(std::move(pageFactory)),
      services_(std::move(services)),
      title_(QStringLiteral("Tembrix Remote")),
      cliFacts_(std::make_unique<CLIFacts>(*this)) {
  // Only the command timer gets a default. timers and clipboard are used later without a null
  // check, so the caller must supply both.
  if (!services_.cliTimer) services_.cliTimer = makeQtTimer();
}

// A model destroyed in the middle of a download takes the partial file with it; a finished file
// has fd -1 and stays.
SessionModel::~SessionModel() {
  closeDownload(true);
}

QWidget* SessionModel::screenWidget() const {
  return page_ ? page_->widget() : nullptr;
}

void SessionModel::setShowFiles(bool show) {
  if (showFiles_ == show) return;
  showFiles_ = show;
  emit showFilesChanged();
}

void SessionModel::setShowChat(bool show) {
  if (showChat_ != show) {
    showChat_ = show;
    emit showChatChanged();
  }
  // Stands outside the change check, so asking for a panel that is already open still clears the
  // unread mark.
  if (show && unreadChat_) {
    unreadChat_ = false;
    emit unreadChatChanged();
  }
}

// --- lifecycle ---

void SessionModel::start(const SessionConfig& config) {
  // One start per model: a second call is ignored, and so is a call after stop().
  if (started_ || stopped_) return;
  started_ = true;
  config_.emplace(config.relay, config.accessKey, config.computerID, QString(), config.token,
                  config.remember);
  // The code is kept apart from config_ so that it can be dropped as soon as the page has received
  // it.
  pageCode_ = config.code;
  // Held back until the "joined" message, so a code that did not get the user in is not saved.
  if (config.remember) rememberCode_ = config.code;
  computerID_ = config.computerID;
  CLIBridge::shared().registerSession(this);
  displayID_ = Format::grouped(computerID_, 3);
  // Uses the end of the ID: 123456789 gives a title ending in 6789, and an ID of four characters
  // or fewer appears whole.
  setTitle(QStringLiteral("Computador ") + computerID_.right(4));
  refreshSubtitle();

  page_ = pageFactory_ ? pageFactory_() : nullptr;
  if (!page_) {
    // started_ stays true here, so trying again takes a new model. With cli_ still null, the
    // command methods at the end of the file give their fallback answers.
    setPhase(Phase::failed(QStringLiteral("Arquivos do aplicativo ausentes. Reinstale o Tembrix Remote.")));
    return;
  }
  cli_ = std::make_shared<CLICommands>(*page_, *cliFacts_, *services_.cliTimer);
  connect(cli_.get(), &CLICommands::aiActiveChanged, this, &SessionModel::setAIActive);
  // The page reaches the model only through queued signals, so nothing it posts runs inside one of
  // the model's own calls.
  connect(page_.get(), &SessionPage::ready, this, &SessionModel::pageReady, Qt::QueuedConnection);
  connect(page_.get(), &SessionPage::message, this, &SessionModel::handle, Qt::QueuedConnection);
  connect(
      page_.get(), &SessionPage::filesDropped, this,
      [this](const QStringList& paths) {
        // Each dropped path joins the upload queue, so several files dropped together go one after
        // another.
        for (const QString& path : paths)
          send(path);
      },
      Qt::QueuedConnection);
  emit screenWidgetChanged();
}

void SessionModel::pageReady() {
  // The signal is queued and can arrive after stop(), when there is no config to send.
  // pageStarted_ keeps a repeated ready signal from starting the page twice, the second time with
  // an empty code.
  if (stopped_ || !config_ || pageStarted_) return;
  pageStarted_ = true;
  PageSettings settings;
  settings.relay = config_->relay;
  settings.id = config_->computerID;
  settings.code = pageCode_.value_or(QString());
  pageCode_.reset();
  settings.accessKey = config_->accessKey;
  settings.token = config_->token;
  page_->start(settings);
}

// stopped_ is set before anything else, so startNextQueuedUpload refuses to begin another file
// during the teardown. The page object itself is kept, because screenWidget() still hands out its
// widget.
void SessionModel::stop() {
  if (stopped_) return;
  stopped_ = true;
  unregister();
  dropActivity();
  stopClipboardSync();
  hideAIBadge();
  config_.reset();
  pageCode_.reset();
  queuedUploads_.clear();
  if (page_) page_->stop();
  // Nothing more arrives for a running transfer: its partial download goes, and the bar tells so
  // instead of showing progress forever.
  if (upload_) {
    upload_->file.close();
    // Clearing upload_ also silences the page's outstanding answers, since their callbacks compare
    // against it.
    upload_.reset();
  }
  closeDownload(true);
  if (transfer_ && transfer_->active()) {
    const bool download = transfer_->download;
    // Queued download messages can still reach handleDownload after this point. The mark makes it
    // skip later chunk, done and failed messages, so they do not replace the text set below.
    if (download && download_) download_->failedLocally = true;
    setTransfer(Transfer{transfer_->name, transfer_->size, transfer_->sent, TransferState::failed,
                         download ? kDownloadCancelled : kUploadCancelled, download});
    scheduleClear(8s);
  }
}

void SessionModel::unregister() {
  CLIBridge::shared().unregisterSession(this);
}

void SessionModel::dropActivity() {
  activity_.reset();
}

// --- messages ---

void SessionModel::handle(const QVariantMap& body) {
  // Messages without a text type, or with a type not listed below, are ignored.
  const std::optional<QString> type = readText(body, "type");
  if (!type) return;
  if (*type == u"verifying") {
    // The early phases only move forward: a late "verifying" does not pull the session back from
    // the approval or image phase.
    if (phase_.is(Kind::connecting)) setPhase(Phase::of(Kind::verifying));
  } else if (*type == u"approval") {
    if (phase_.is(Kind::connecting) || phase_.is(Kind::verifying))
      setPhase(Phase::of(Kind::awaitingApproval));
  } else if (*type == u"joined") {
    handleJoined();
  } else if (*type == u"firstFrame") {
    handleFirstFrame();
  } else if (*type == u"screen") {
    handleScreen(body);
  } else if (*type == u"caps") {
    handleCaps(body);
  } else if (*type == u"clipboard") {
    handleClipboard(body);
  } else if (*type == u"file") {
    handleFile(body);
  } else if (*type == u"download") {
    handleDownload(body);
  } else if (*type == u"chat") {
    handleChat(body);
  } else if (*type == u"fps") {
    // A missing or fractional rate becomes 0, which makes refreshSubtitle leave the FPS part out.
    fps_ = clampInt(readInteger(body, "value").value_or(0), 0, kMaxFps);
    refreshSubtitle();
  } else if (*type == u"failed" || *type == u"ended" || *type == u"stopped") {
    handleEnd(*type, body);
  }
}

void SessionModel::handleJoined() {
  // A join reported while the picture is already live must not send the window back to waiting for
  // an image.
  if (!phase_.is(Kind::live)) setPhase(Phase::of(Kind::waitingImage));
  // Joining shows that the code was accepted, so this is the moment to save it. The reset keeps a
  // later join from saving it again.
  if (rememberCode_) {
    Keychain::saveMachineCode(computerID_, *rememberCode_);
    rememberCode_.reset();
  }
  // Shortcuts go to the remote computer from the join until handleEnd turns this off again.
  setForwardsShortcuts(true);
  if (page_) page_->focus();
}

void SessionModel::handleFirstFrame() {
  // Live is the phase that lets the clipboard timer push text, the command tool see a live session
  // and the subtitle show the frame rate.
  setPhase(Phase::of(Kind::live));
  // A repeated first frame keeps the token already held.
  if (!activity_) activity_ = std::make_unique<ActivityToken>(QStringLiteral("Sessão remota aberta"));
}

void SessionModel::handleScreen(const QVariantMap& body) {
  if (const auto platform = readText(body, "platform")) platform_ = cut(*platform, kMaxPlatformChars);
  const auto width = readInteger(body, "width");
  const auto height = readInteger(body, "height");
  // Both sides are needed; a message with just one of them leaves the previous size and its text
  // as they were.
  if (width && height) {
    remoteWidth_ = clampInt(*width, 0, kMaxScreenSide);
    remoteHeight_ = clampInt(*height, 0, kMaxScreenSide);
    resolution_ = QStringLiteral("%1 × %2").arg(remoteWidth_).arg(remoteHeight_);
    refreshSubtitle();
  }
  // A missing count means one monitor, and the result is at least 1 even if the message says 0.
  const int monitors = clampInt(readInteger(body, "monitors").value_or(1), 1, kMaxMonitors);
  if (monitors != monitors_) {
    monitors_ = monitors;
    emit monitorsChanged();
  }
  // Monitor indexes start at 0, so the highest one allowed is one below the highest count.
  const int monitor = clampInt(readInteger(body, "monitor").value_or(0), 0, kMaxMonitors - 1);
  if (monitor != monitor_) {
    monitor_ = monitor;
    emit monitorChanged();
  }
}

void SessionModel::handleCaps(const QVariantMap& body) {
  // Writes the field before emitting, so a slot that reads the property sees the new value, and
  // stays quiet when nothing changed.
  const auto update = [this](bool& field, bool value, void (SessionModel::*changed)()) {
    if (field == value) return;
    field = value;
    emit(this->*changed)();
  };
  update(fileSupported_, readBool(body, "file"), &SessionModel::fileSupportedChanged);
  clipboardSupported_ = readBool(body, "clipboard");
  update(downloadSupported_, readBool(body, "download"), &SessionModel::downloadSupportedChanged);
  update(chatSupported_, readBool(body, "chat"), &SessionModel::chatSupportedChanged);
  // The timer may start before the first frame, because pushClipboardIfChanged checks the phase
  // itself. If a later message withdraws the capability, the timer ticks on without pushing
  // anything.
  if (clipboardSupported_) startClipboardSync();
}

// The cleanup is shared by "failed", "ended" and "stopped"; the last one leaves the phase as it
// is.
void SessionModel::handleEnd(const QString& type, const QVariantMap& body) {
  stopClipboardSync();
  unregister();
  dropActivity();
  hideAIBadge();
  setForwardsShortcuts(false);
  queuedUploads_.clear();
  // The connection is gone: a download still being written can never complete.
  if (download_ && download_->fd >= 0) {
    // Must come before the bar is settled, while fd still shows that the file is incomplete. A
    // download that has already finished has fd -1 and skips this block.
    closeDownload(true);
    if (transfer_ && transfer_->active() && transfer_->download) {
      setTransfer(Transfer{transfer_->name, transfer_->size, 0, TransferState::failed,
                           QStringLiteral("Falha no download."), true});
      scheduleClear(8s);
    }
  }

  const std::optional<QString> message = readText(body, "message");
  const auto textOr = [&message](const char* fallback) {
    // An empty message counts as none, so the user sees the fallback text and not a blank reason.
    return message && !message->isEmpty() ? cut(*message, kMaxMessageChars) : QString::fromUtf8(fallback);
  };
  if (type == u"failed") {
    // Only a refused password makes the saved one useless; other failures (a lockout, a pairing
    // taken over by another viewer) say nothing about it.
    if (readText(body, "cause") == QStringLiteral("wrongPassword")) Keychain::deleteMachineCode(computerID_);
    setPhase(Phase::failed(textOr("Conexão recusada.")));
  } else if (type == u"ended") {
    // An "ended" that follows a failure must not hide the more precise reason already on screen.
    if (!phase_.is(Kind::failed)) setPhase(Phase::ended(textOr("A conexão foi encerrada.")));
  }
}

// Builds the line from the parts known so far, for example the ID, then 1920 × 1080, then 60 FPS.
// It has to be called whenever one of these parts changes, and it emits only if the text differs.
void SessionModel::refreshSubtitle() {
  QStringList parts{QStringLiteral("ID ") + displayID_};
  if (!resolution_.isEmpty()) parts.append(resolution_);
  if (phase_.is(Kind::live) && fps_ > 0) parts.append(QStringLiteral("%1 FPS").arg(fps_));
  const QString subtitle = parts.join(QStringLiteral(" · "));
  if (subtitle == subtitle_) return;
  subtitle_ = subtitle;
  emit subtitleChanged();
}

// Like the setters below, emits only on a real change and after the new value is stored, so
// repeated messages do not cause repeated redraws.
void SessionModel::setPhase(Phase phase) {
  if (phase_ == phase) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void SessionModel::setTitle(const QString& title) {
  if (title_ == title) return;
  title_ = title;
  emit titleChanged();
}

void SessionModel::setTransfer(OptionalTransfer transfer) {
  if (transfer_ == transfer) return;
  transfer_ = std::move(transfer);
  emit transferChanged();
}

void SessionModel::setAIActive(bool active) {
  if (aiActive_ == active) return;
  aiActive_ = active;
  emit aiActiveChanged();
}

void SessionModel::hideAIBadge() {
  // The command object is told first; the call after it also covers a model that has no command
  // object.
  if (cli_) cli_->hideBadge();
  setAIActive(false);
}

void SessionModel::setForwardsShortcuts(bool on) {
  forwardsShortcuts_ = on;
  if (page_) page_->setForwardsShortcuts(on);
}

// --- screen and keys ---

void SessionModel::setFit(bool fit) {
  if (fit_ != fit) {
    fit_ = fit;
    emit fitChanged();
  }
  // The page is told even if the value is unchanged; only the signal depends on a change.
  if (page_) page_->setFit(fit);
}

void SessionModel::setMonitor(int index) {
  // monitor_ is not touched here. It follows the next "screen" message, so the window shows what
  // the remote side reports and not what was asked for.
  if (page_) page_->setMonitor(index);
}

void SessionModel::send(const KeyCombo& combo) {
  if (page_) page_->sendCombo(combo.codes);
}

void SessionModel::focus() {
  if (page_) page_->focus();
}

// --- transfers ---

void SessionModel::scheduleClear(std::chrono::milliseconds delay) {
  // Dropping the previous timer stops an older delay from clearing a newer result too early: a
  // failure shown 4 s after another one still gets its full 8 s.
  clearTimer_.reset();
  QPointer<SessionModel> self(this);
  clearTimer_ = services_.timers->after(delay, [self] {
    if (self.isNull()) return;
    // Another transfer may have started during the delay; an active bar is left alone.
    if (self->transfer_ && !self->transfer_->active()) self->setTransfer(std::nullopt);
  });
}

// The bar settles here and now, whether or not the page still answers for the transfer; what the
// page reports afterwards about it is a failure too, so nothing can bring the progress back.
void SessionModel::cancelFile() {
  if (!transfer_ || !transfer_->active()) {
    // The page is told even when the bar shows nothing running, as it may be busy with a transfer
    // that has not reported yet.
    if (page_) page_->fileCancel();
    return;
  }
  if (transfer_->download) {
    failDownloadLocally(kDownloadCancelled);
    return;
  }
  if (upload_) {
    upload_->file.close();
    // Cleared before the page is told, so an answer to a piece still under way finds another
    // upload_ and cannot continue the cancelled file.
    upload_.reset();
  }
  if (page_) page_->fileCancel();
  setTransfer(
      Transfer{transfer_->name, transfer_->size, transfer_->sent, TransferState::failed, kUploadCancelled});
  scheduleClear(8s);
  startNextQueuedUpload();
}

void SessionModel::clearTransfer() {
  clearTimer_.reset();
  setTransfer(std::nullopt);
  startNextQueuedUpload();
}

void SessionModel::pickFile() {
  QWidget* screen = screenWidget();
  if (!services_.chooseFile) return;
  QPointer<SessionModel> self(this);
  services_.chooseFile(screen, [self](const QString& path) {
    // The chooser may answer after the model is gone, hence the QPointer.
    if (!self.isNull()) self->send(path);
  });
}

void SessionModel::send(const QString& localPath) {
  queuedUploads_.push_back(localPath);
  startNextQueuedUpload();
}

// One transfer at a time: the page refuses a second one, and its refusal would replace the bar of
// the transfer that is still running.
void SessionModel::startNextQueuedUpload() {
  // upload_ covers the time before the page first reports the transfer, when the bar may still be
  // empty. The check of transfer_ below covers a running download, and an upload whose pieces are
  // all sent but not yet confirmed as done.
  if (stopped_ || upload_ || queuedUploads_.empty()) return;
  if (transfer_ && transfer_->active()) return;
  const QString path = queuedUploads_.front();
  // Taken off the queue before starting, because a file that cannot be read makes startUpload call
  // this method again, which must then see the next path.
  queuedUploads_.pop_front();
  startUpload(path);
}

// Opens the file and announces it with fileBegin. After the page agrees, sendNextPiece sends a
// piece, waits for the answer and calls itself until the file is through, and finishUpload closes
// it.
void SessionModel::startUpload(const QString& localPath) {
  if (!page_) return;
  const QFileInfo info(localPath);
  auto upload = std::make_shared<Upload>();
  upload->name = info.fileName();
  upload->size = info.exists() ? info.size() : 0;
  upload->file.setFileName(localPath);
  // An unreadable file or a folder shows its failure and gives way to the next path in the queue,
  // so one bad path does not hold up the rest.
  if (info.isDir() || !upload->file.open(QIODevice::ReadOnly)) {
    setTransfer(Transfer{upload->name, upload->size, 0, TransferState::failed,
                         QStringLiteral("Não foi possível ler o arquivo.")});
    scheduleClear(8s);
    startNextQueuedUpload();
    return;
  }
  upload_ = upload;
  QPointer<SessionModel> self(this);
  page_->fileBegin(upload->name, upload->size, [self, upload](PageResult result) {
    if (self.isNull() || self->upload_ != upload) return;
    if (!result.ok()) {
      self->finishUpload(upload, true);
      return;
    }
    // A successful answer that carries text is a refusal, and the text is the reason to show. The
    // upload ends without sending the page a cancel.
    if (result.value.typeId() == QMetaType::QString && !result.value.toString().isEmpty()) {
      self->setTransfer(Transfer{upload->name, upload->size, 0, TransferState::failed,
                                 cut(result.value.toString(), kMaxMessageChars)});
      self->scheduleClear(8s);
      self->finishUpload(upload, false);
      return;
    }
    self->sendNextPiece(upload);
  });
}

void SessionModel::sendNextPiece(const std::shared_ptr<Upload>& upload) {
  if (!page_) return;
  // Pieces are read on demand, so a large file is not loaded whole.
  const QByteArray piece = upload->file.read(kUploadPiece);
  QPointer<SessionModel> self(this);
  if (piece.isEmpty()) {
    // An empty read is the normal end only at the end of the file and without an error. Otherwise
    // the upload is cancelled, so a truncated file is not reported as complete.
    if (!upload->file.atEnd() || upload->file.error() != QFileDevice::NoError) {
      finishUpload(upload, true);
      return;
    }
    // The answer only closes the local side. The finished bar comes from the page's "done" message
    // in handleFile.
    page_->fileEnd([self, upload](PageResult result) {
      if (self.isNull() || self->upload_ != upload) return;
      self->finishUpload(upload, !result.ok());
    });
    return;
  }
  // The next piece is read after this one is answered, so the page sets the pace and holds one
  // unanswered piece at a time.
  page_->fileChunk(piece.toBase64(), [self, upload](PageResult result) {
    if (self.isNull() || self->upload_ != upload) return;
    if (!result.ok()) {
      self->finishUpload(upload, true);
      return;
    }
    self->sendNextPiece(upload);
  });
}

void SessionModel::finishUpload(const std::shared_ptr<Upload>& upload, bool cancelAtPage) {
  upload->file.close();
  // A cancel is sent only while the bar is active; once the page has reported the end itself,
  // there is nothing left to cancel.
  if (cancelAtPage && page_ && transfer_ && transfer_->active()) page_->fileCancel();
  // The comparison keeps a late call for an old upload from clearing the one that replaced it.
  if (upload_ == upload) upload_.reset();
  startNextQueuedUpload();
}

// Moves the bar for uploads, while the file itself is handled by the sendNextPiece chain. A name
// or size missing from the message is taken from the bar.
void SessionModel::handleFile(const QVariantMap& body) {
  const QString state = readText(body, "state").value_or(QString());
  const QString name =
      cut(readText(body, "name").value_or(transfer_ ? transfer_->name : QString()), kMaxNameChars);
  const qint64 size = std::max<qint64>(readNumber(body, "size").value_or(transfer_ ? transfer_->size : 0), 0);
  const qint64 sent = nonNegative(readNumber(body, "sent"));
  if (state == u"start" || state == u"progress") {
    setTransfer(Transfer{name, size, sent, TransferState::sending, {}});
  } else if (state == u"done") {
    setTransfer(Transfer{name, size, size, TransferState::done, kUploadsArrive});
    scheduleClear(5s);
  } else if (state == u"failed") {
    // A failure leaves the bar at the last progress shown, whatever the message says was sent.
    const qint64 sentBefore = transfer_ ? transfer_->sent : 0;
    const std::optional<QString> message = readText(body, "message");
    setTransfer(Transfer{name, size, sentBefore, TransferState::failed,
                         message ? cut(*message, kMaxMessageChars) : QStringLiteral("Falha no envio.")});
    scheduleClear(8s);
  }
  // The end of a transfer arrives both here and in finishUpload, in either order. Both look at the
  // queue, and the checks there let the later one start the next file.
  startNextQueuedUpload();
}

// Only a file still being written is ever removed: a finished download is the user's.
void SessionModel::closeDownload(bool removeFile) {
  // Makes the method harmless to repeat and protects a finished download, whose fd is already -1.
  if (!download_ || download_->fd < 0) return;
  ::close(download_->fd);
  download_->fd = -1;
  if (removeFile) QFile::remove(download_->path);
}

void SessionModel::failDownloadLocally(const QString& text) {
  // A chunk can arrive with no download begun. An empty record is made so that there is somewhere
  // to keep the failedLocally mark.
  if (!download_) download_ = std::make_unique<Download>();
  // The partial file goes first; its announced size is still needed for the bar below.
  if (download_->fd >= 0) closeDownload(true);
  download_->failedLocally = true;
  const QString name = transfer_ ? transfer_->name : kDownloadPrefix + QStringLiteral("arquivo");
  setTransfer(Transfer{name, download_->announced, 0, TransferState::failed, text, true});
  scheduleClear(8s);
  if (page_) page_->fileCancel();
}

// "begin" creates the file, "chunk" checks and appends data, and "done" or "failed" closes it.
// Trouble on this side goes through failDownloadLocally, after which the remaining messages of
// that download are skipped.
void SessionModel::handleDownload(const QVariantMap& body) {
  const QString state = readText(body, "state").value_or(QString());
  QString messageName = readText(body, "name").value_or(QString());
  if (messageName.isEmpty()) messageName = QStringLiteral("arquivo");
  const qint64 size = nonNegative(readNumber(body, "size"));
  // Prefers the name on the bar, because createUnique may have given the file a different name
  // from the one in the message.
  const auto currentName = [&] {
    return transfer_ ? transfer_->name : kDownloadPrefix + download_names::clean(messageName);
  };

  if (state == u"begin") {
    // A new download replaces one that never finished, whose partial file is removed.
    if (download_ && download_->fd >= 0) closeDownload(true);
    // The new record also drops the failedLocally mark of the previous download, so messages are
    // shown again.
    download_ = std::make_unique<Download>();
    download_->announced = size;
    const QString name = download_names::clean(messageName);
    const QString folder = services_.downloadsFolder ? services_.downloadsFolder() : QString();
    vn::Result<download_names::CreatedFile> created = download_names::createUnique(folder, name);
    if (!created) {
      // The bar is filled before the failure is reported because failDownloadLocally takes the
      // name from it.
      setTransfer(Transfer{kDownloadPrefix + name, size, 0, TransferState::sending, {}, true});
      failDownloadLocally(QString::fromStdString(created.error().text));
      return;
    }
    download_->fd = created->fd;
    download_->path = created->path;
    setTransfer(Transfer{kDownloadPrefix + created->name, size, 0, TransferState::sending, {}, true});
    return;
  }
  // Comes after the "begin" branch on purpose: a new download must get through even if the last
  // one was given up.
  if (download_ && download_->failedLocally) return;

  if (state == u"chunk") {
    if (!download_ || download_->fd < 0) {
      failDownloadLocally(QStringLiteral("O download chegou sem ter começado."));
      return;
    }
    const QByteArray encoded = readText(body, "b64").value_or(QString()).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
      failDownloadLocally(QStringLiteral("O download chegou com dados inválidos."));
      return;
    }
    // Checked before writing, so the file cannot outgrow what was announced. With 10 bytes
    // announced and 8 written, a chunk of 3 exceeds the remaining 2 and fails. Subtracting, rather
    // than adding to written, cannot overflow.
    if (decoded.decoded.size() > download_->announced - download_->written) {
      failDownloadLocally(QStringLiteral("O download passou do tamanho anunciado."));
      return;
    }
    if (!writeAll(download_->fd, decoded.decoded)) {
      failDownloadLocally(QStringLiteral("Não foi possível gravar o arquivo na pasta Downloads."));
      return;
    }
    download_->written += decoded.decoded.size();
    // The page's own count is held to what is really on disk: a claim of 500 with 300 bytes
    // written shows 300.
    const qint64 got = std::clamp<qint64>(nonNegative(readNumber(body, "got")), 0, download_->written);
    setTransfer(Transfer{currentName(), size, got, TransferState::sending, {}, true});
  } else if (state == u"done") {
    // Being short is the only mismatch possible here, since longer data was refused chunk by
    // chunk.
    if (download_ && download_->fd >= 0 && download_->written != download_->announced) {
      failDownloadLocally(QStringLiteral("O download chegou incompleto."));
      return;
    }
    // Closes without deleting. With fd at -1, a later stop() or "begin" leaves the finished file
    // alone, and path remains for showing it in its folder.
    closeDownload(false);
    setTransfer(Transfer{currentName(), size, size, TransferState::done, kDownloadsArrive, true});
    if (download_ && !download_->path.isEmpty() && services_.showInFolder)
      services_.showInFolder(download_->path);
    scheduleClear(5s);
  } else if (state == u"failed") {
    closeDownload(true);
    const std::optional<QString> message = readText(body, "message");
    setTransfer(Transfer{currentName(), size, 0, TransferState::failed,
                         message ? cut(*message, kMaxMessageChars) : QStringLiteral("Falha no download."),
                         true});
    scheduleClear(8s);
  } else {
    // An unknown state changes nothing, so it does not touch the queue either.
    return;
  }
  startNextQueuedUpload();
}

void SessionModel::download(const QString& remotePath) {
  if (page_) page_->download(remotePath);
}

void SessionModel::listFiles(const QString& remotePath, ListingDone done) {
  QPointer<SessionModel> self(this);
  if (!page_) {
    // Queued rather than called directly, so done does not run before listFiles has returned to
    // its caller.
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done(vn::Error{"A sessão não está ativa."}); },
        Qt::QueuedConnection);
    return;
  }
  page_->listFiles(remotePath, [self, done = std::move(done)](PageResult result) {
    if (self.isNull()) return;
    if (!result.ok()) {
      done(vn::Error{result.error->toStdString()});
      return;
    }
    RemoteListing listing;
    // An answer that is not a map gives an empty listing and not an error.
    if (result.value.typeId() != QMetaType::QVariantMap) {
      done(listing);
      return;
    }
    const QVariantMap map = result.value.toMap();
    const QVariant entries = map.value(QStringLiteral("entries"));
    if (entries.typeId() == QMetaType::QVariantList) {
      for (const QVariant& item : entries.toList()) {
        // Counts accepted entries, so skipped ones do not use up the limit.
        if (listing.entries.size() >= kMaxListingEntries) break;
        if (item.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap fields = item.toMap();
        RemoteEntry entry;
        entry.name = readText(fields, "name").value_or(QString());
        entry.path = readText(fields, "path").value_or(QString());
        // A name or path this long is no real file; cutting it would name another one.
        if (entry.name.size() > kMaxNameChars || entry.path.size() > kMaxPathChars) continue;
        entry.dir = readBool(fields, "dir");
        entry.size = nonNegative(readNumber(fields, "size"));
        listing.entries.append(entry);
      }
    }
    const QString parent = readText(map, "parent").value_or(QString());
    // A parent path that is too long is left out, not cut, since a shortened path would point to
    // another folder.
    if (parent.size() <= kMaxPathChars) listing.parent = parent;
    done(listing);
  });
}

// --- clipboard ---

void SessionModel::startClipboardSync() {
  // A repeated "caps" message restarts the timer and does not add a second one.
  clipboardTimer_.reset();
  QPointer<SessionModel> self(this);
  clipboardTimer_ = services_.timers->every(500ms, [self] {
    if (!self.isNull()) self->pushClipboardIfChanged();
  });
}

void SessionModel::stopClipboardSync() {
  clipboardTimer_.reset();
}

void SessionModel::pushClipboardIfChanged() {
  if (!clipboardSupported_ || !phase_.is(Kind::live) || !page_) return;
  // Leaves before the change count is read, so text copied while another window is active stays
  // pending and is sent once this window is active again.
  if (!services_.windowActive || !services_.windowActive(screenWidget())) return;
  const qint64 count = services_.clipboard->changeCount();
  if (count == pasteboardCount_) return;
  // Recorded before the text is judged, so empty, oversized or already known text is not fetched
  // again on each tick.
  pasteboardCount_ = count;
  const QString text = services_.clipboard->text();
  // Text that came from the remote computer is not sent back to it, which would bounce the same
  // text between both sides.
  if (text.isEmpty() || text == lastRemoteText_ || text.size() > kMaxClipboardUnits) return;
  page_->setClipboard(text);
}

// Text from the remote computer replaces the local clipboard only while the user is working in this
// session window, so that a session in the background cannot overwrite what the user copies
// elsewhere.
void SessionModel::handleClipboard(const QVariantMap& body) {
  const std::optional<QString> text = readText(body, "text");
  if (!text || text->isEmpty() || text->size() > kMaxClipboardUnits) return;
  if (!services_.windowActive || !services_.windowActive(screenWidget())) return;
  lastRemoteText_ = *text;
  services_.clipboard->setText(*text);
  // The model's own write changes the count too. Reading it after setText makes the next tick see
  // no change.
  pasteboardCount_ = services_.clipboard->changeCount();
}

// --- chat ---

void SessionModel::appendChatLine(bool mine, const QString& text) {
  chatLines_.append(ChatLine(mine, cut(text, kMaxChatChars)));
  // Drops the oldest lines first, so the list stays within its limit as the chat grows.
  while (chatLines_.size() > kMaxChatLines)
    chatLines_.removeFirst();
  emit chatLinesChanged();
}

void SessionModel::sendChat(const QString& text) {
  // Trimmed before it is cut, so leading blanks do not use up the length, and a line of blanks
  // alone is not sent.
  const QString line = cut(text.trimmed(), kMaxChatChars);
  if (line.isEmpty() || !page_) return;
  // The line appears in the chat as soon as the page has been given it, without waiting for
  // confirmation.
  page_->chat(line);
  appendChatLine(true, line);
}

void SessionModel::handleChat(const QVariantMap& body) {
  const std::optional<QString> text = readText(body, "text");
  if (!text) return;
  appendChatLine(false, *text);
  // With the panel already open the new line is enough; opening it and asking for attention are
  // for a closed panel.
  if (showChat_) return;
  setShowChat(true);
  if (services_.requestAttention) services_.requestAttention(screenWidget());
}

// --- the command-line tool's commands ---

bool SessionModel::isLiveForCLI() const {
  // stop() leaves the phase unchanged, so a stopped session can still say live; both checks are
  // needed.
  return phase_.is(Kind::live) && !stopped_;
}

void SessionModel::allowsCLI(std::function<void(bool)> done) {
  // Without a command object the callback still gets its answer, at once, so the caller is not
  // left waiting.
  if (!cli_) return done(false);
  cli_->allowsCLI(std::move(done));
}

vn::cli::Json SessionModel::cliStatus() const {
  if (cli_) return cli_->cliStatus();
  return vn::cli::Json::object();
}

void SessionModel::cliCommand(const vn::cli::Json& request, std::function<void(vn::cli::Json)> done) {
  if (!cli_) return done(vn::cli::failure("a sessão não está ativa"));
  cli_->cliCommand(request, std::move(done));
}

void SessionModel::disableCLI() {
  if (cli_) return cli_->disableCLI();
  // Without a command object the stored setting is still switched off here, so the choice holds
  // beyond this session.
  cliFacts_->switchCLIOff();
  setAIActive(false);
}

// A weak pointer does not keep the commands alive past the model; it is empty if start() has not
// created them.
std::weak_ptr<CLISession> SessionModel::cliSession() const {
  return cli_;
}
