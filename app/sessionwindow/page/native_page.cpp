/*
 * Runs one remote session and presents it as a SessionPage. start() builds a FrameDecoder and a
 * viewer::Connection; results come back as posted variant maps or as answers to callbacks. Frames
 * go straight from the connection to the decoder, while other events are queued to the page's
 * thread for apply(), so transfers and listings need no lock. The newest frame is shared between
 * threads and has its own mutex. stopRequested_, finished_ and stoppedPosted_ decide what may
 * still be sent or posted.
 */
#include "sessionwindow/page/native_page.h"

#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>

#include "internal/encoding/base64.h"
#include "internal/viewer/messages.h"
#include "sessionwindow/page/frame_decoder.h"
#include "sessionwindow/page/remote_screen_view.h"
#include "sessionwindow/page/text_pieces.h"

namespace viewer = vn::viewer;
namespace wire = vn::wire;
using namespace std::chrono_literals;

namespace {

// The two transfer limits measure silence, not total time, because progress restarts them. The
// listing limit runs once for each request.
constexpr auto kUploadSilence = 60s;
constexpr auto kDownloadSilence = 90s;
constexpr auto kListingLimit = 20s;
constexpr auto kFpsPeriod = 1s;
// Names that come from the far end are cut to this many bytes before they are shown.
constexpr std::size_t kMaxShownNameBytes = 255;

const QString kNotLive = QStringLiteral("A sessão não está ativa.");
const QString kBusy = QStringLiteral("Já há uma transferência em andamento.");
const QString kNoFiles = QStringLiteral("O computador remoto não recebe arquivos.");
const QString kNoDownload = QStringLiteral("O computador remoto não permite baixar arquivos.");
const QString kNoBrowsing = QStringLiteral("O computador remoto não permite navegar nos arquivos.");
const QString kNoAnswer = QStringLiteral("O computador remoto não respondeu.");
const QString kUploadCancelled = QStringLiteral("Envio cancelado.");
const QString kDownloadCancelled = QStringLiteral("Download cancelado.");
const QString kSessionOver = QStringLiteral("A sessão foi encerrada.");
const QString kBadData = QStringLiteral("Dados inválidos.");
const QString kNoUpload = QStringLiteral("Nenhum envio em andamento.");

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The engine's and the agent's short texts as sentences for the status card and the transfer bar.
QString sentence(std::string_view text) {
  // "connection lost" becomes "Connection lost."; text that is empty after trimming stays empty.
  QString out = qs(text).trimmed();
  if (out.isEmpty()) return out;
  out[0] = out[0].toUpper();
  if (!out.endsWith('.') && !out.endsWith('!') && !out.endsWith('?')) out += '.';
  return out;
}

// Two causes have fixed texts. The others use the reason that came with the change, or the default
// for the cause when that reason is empty.
QString finalText(const viewer::event::PhaseChanged& change) {
  switch (change.cause) {
    case viewer::Cause::wrongPassword:
      // The model forgets a remembered password when the text names it in lower case.
      return QStringLiteral("A senha está incorreta.");
    case viewer::Cause::agentUnproven:
      return QStringLiteral("O computador remoto não se identificou corretamente.");
    default:
      return sentence(change.reason.empty() ? viewer::defaultReason(change.cause) : change.reason);
  }
}

QString shownName(std::string_view name) {
  // name[cut] is the first byte left out. If byte 255 is a UTF-8 continuation byte (10xxxxxx), the
  // cut steps back to where that character starts, so a two-byte character at 254 and 255 is
  // dropped whole and cut becomes 254.
  std::size_t cut = std::min<std::size_t>(name.size(), kMaxShownNameBytes);
  // Never in the middle of a character.
  if (cut < name.size())
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
  return QString::fromUtf8(name.data(), qsizetype(cut));
}

// Both separators count, since the path follows the remote computer's conventions: "C:\docs\a.pdf"
// gives "a.pdf". A path that ends in a separator gives an empty name.
QString remoteBaseName(const QString& path) {
  const qsizetype cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.mid(cut + 1);
}

// Checks the shape alone, 1 to 32 ASCII letters or digits. "KeyA" passes, and so would "Foo1",
// which names no key.
bool isKeyCodeName(const QString& code) {
  if (code.isEmpty() || code.size() > 32) return false;
  return std::all_of(code.begin(), code.end(),
                     [](QChar c) { return c.unicode() < 128 && (c.isLetterOrNumber()); });
}

// Clamped so that an age is not reported as negative when `then` lies after `now`.
qint64 ageMs(PageTimers::TimePoint now, PageTimers::TimePoint then) {
  return std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace

// One upload, from fileBegin() until it completes, fails or is dropped. It holds at most one piece
// that the flow's window does not let out yet. chunkDone stays unanswered until another piece may
// come, which ties the caller's pace to the agent's acknowledgements, and endDone waits until
// everything sent is acknowledged. A silence of 0 means that no timer is armed.
struct NativeSessionPage::Upload {
  Upload(std::string name, int64_t size) : flow(std::move(name), size) {}
  viewer::UploadFlow flow;
  std::optional<std::string> waitingPiece;
  PageCallback chunkDone;
  PageCallback endDone;
  bool endRequested = false;
  PageTimers::Id silence = 0;
};

// One download. `name` starts as the last element of the requested path and is replaced when the
// agent announces a usable name of its own.
struct NativeSessionPage::Download {
  explicit Download(std::string path) : flow(std::move(path)) {}
  viewer::DownloadFlow flow;
  QString name;
  PageTimers::Id silence = 0;
};

NativeSessionPage::NativeSessionPage(NativePageOptions options)
    : timers_(options.timers ? std::move(options.timers) : makeQtPageTimers()),
      dial_(std::move(options.dial)),
      view_(new RemoteScreenView()) {
  connectView();
  // Queued, so that whoever constructs the page can connect to ready() before it is emitted.
  QMetaObject::invokeMethod(
      this, [this] { emit ready(); }, Qt::QueuedConnection);
}

NativeSessionPage::~NativeSessionPage() {
  // Set first, so that isLive() is false and queued work that still looks at the flag does
  // nothing.
  stopRequested_ = true;
  // Both strands end before anything they use goes away; no handler runs after this.
  if (connection_) connection_->stop();
  // The connection's handler calls into the decoder and the decoder's callback calls into the
  // connection. Both objects therefore stay allocated until both have stopped; resetting either
  // one earlier would leave the other with a dead pointer.
  if (decoder_) decoder_->stop();
  for (auto& [path, waits] : listingWaits_)
    for (auto& wait : waits)
      timers_->cancel(wait.timer);
  delete view_.data();
}

// Zero before start(), when there is no decoder yet.
int NativeSessionPage::undecodableFrames() const {
  return decoder_ ? decoder_->undecodable() : 0;
}

QWidget* NativeSessionPage::widget() {
  return view_;
}

RemoteScreenView* NativeSessionPage::view() const {
  return view_;
}

// Turns the view's signals into input messages. The connections exist from construction on,
// because send() refuses messages while the session is not live.
void NativeSessionPage::connectView() {
  RemoteScreenView* view = view_;
  connect(view, &RemoteScreenView::pointerMoved, this,
          [this](QPoint at) { sendInput(viewer::input::move(at.x(), at.y())); });
  connect(view, &RemoteScreenView::buttonPressed, this, [this](QPoint at, const QString& button) {
    sendInput(viewer::input::down(at.x(), at.y(), button.toStdString()));
  });
  connect(view, &RemoteScreenView::buttonReleased, this, [this](QPoint at, const QString& button) {
    sendInput(viewer::input::up(at.x(), at.y(), button.toStdString()));
  });
  connect(view, &RemoteScreenView::wheelTurned, this, [this](QPoint at, int vertical, int horizontal) {
    // A diagonal turn becomes two messages, one for each axis; an axis that did not move sends
    // none.
    if (vertical != 0) sendInput(viewer::input::wheel(at.x(), at.y(), vertical));
    if (horizontal != 0) sendInput(viewer::input::hwheel(at.x(), at.y(), horizontal));
  });
  connect(view, &RemoteScreenView::keyPressed, this,
          [this](const QString& code) { sendInput(viewer::input::keyDown(code.toStdString())); });
  connect(view, &RemoteScreenView::keyReleased, this,
          [this](const QString& code) { sendInput(viewer::input::keyUp(code.toStdString())); });
  connect(view, &RemoteScreenView::textEntered, this, [this](const QString& text) { typeText(text); });
  // Dropped files are passed on as the page's own signal; an upload starts with fileBegin().
  connect(view, &RemoteScreenView::filesDropped, this, &SessionPage::filesDropped);
}

// --- life -------------------------------------------------------------------------------------

void NativeSessionPage::start(const PageSettings& settings) {
  // A page runs a single session: a second start(), or one after stop(), does nothing.
  if (started_ || stopRequested_) return;
  started_ = true;
  viewer::ConnectionOptions options;
  options.relay = settings.relay.toStdString();
  options.path = "/viewer";
  options.machineID = settings.id.toStdString();
  options.password = settings.code.toStdString();  // wiped by the connection once the engine has it
  options.accessKey = settings.accessKey.toStdString();
  options.token = settings.token.toStdString();
  options.dial = dial_;
  // A frame is acknowledged once decoded, so that the agent paces its stream by what is drawn.
  options.ackFrames = false;
  // Created before the connection, whose first frame goes to decoder_ without a null check. The
  // first callback runs on the decoder's worker, so drawing is queued to the page's thread.
  decoder_ = std::make_unique<FrameDecoder>(
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { drawNewest(); }, Qt::QueuedConnection);
      },
      [this] {
        // Runs on the decoder's worker, or on the thread inside submit() when a frame is replaced.
        // Replaced and undecodable frames are acknowledged as well, so acknowledgements keep up
        // with the frames handed in.
        if (connection_) connection_->postFrameAck();
      });
  connection_ = std::make_unique<viewer::Connection>(
      std::move(options), [this](viewer::Event& event) { onConnectionEvent(event); });
  // Started only after connection_ is assigned, because the frame acknowledgement above reads that
  // pointer from another thread.
  connection_->start();
}

// Answers waiting callers at once. While a connection is running, "stopped" is left to finish(),
// which runs when the final phase arrives. Before start(), or after the session has ended by
// itself, no such phase will come, so the message is posted here.
void NativeSessionPage::stop() {
  if (stopRequested_) return;
  // Set before dropAwaited(), which discards the transfers only when it sees this flag.
  stopRequested_ = true;
  dropAwaited(kSessionOver);
  if (connection_ && !finished_) {
    connection_->end(viewer::Cause::endedHere);
    return;  // "stopped" follows once the connection has closed
  }
  stoppedPosted_ = true;
  post({{QStringLiteral("type"), QStringLiteral("stopped")}});
}

// Called by the connection, off the page's thread. A frame skips the page's event queue, so a busy
// main thread does not pile up pictures. Its bytes are shared between newest_, which serves
// aiFrame(), and the decoder, without a copy.
void NativeSessionPage::onConnectionEvent(viewer::Event& event) {
  if (auto* frame = std::get_if<viewer::event::Frame>(&event)) {
    auto jpeg = std::make_shared<const std::string>(std::move(frame->jpeg));
    // Computed before the lock is taken, so that the mutex is held just for the assignment.
    const std::uint64_t hash = viewer::frameSum(*jpeg);
    const auto at = timers_->now();
    {
      std::lock_guard lock(frameMutex_);
      newest_ = NewestFrame{jpeg, at, hash};
    }
    decoder_->submit(std::move(jpeg));
    return;
  }
  // The event belongs to the caller, so it is moved into shared storage that the queued call keeps
  // alive after this handler returns.
  auto shared = std::make_shared<viewer::Event>(std::move(event));
  QMetaObject::invokeMethod(
      this, [this, shared] { apply(*shared); }, Qt::QueuedConnection);
}

// Nothing may follow "stopped", hence the first check. After a stop request phase changes still
// pass, because finish() needs the last one, while the other events are discarded further down.
void NativeSessionPage::apply(viewer::Event& event) {
  if (stoppedPosted_) return;
  if (auto* change = std::get_if<viewer::event::PhaseChanged>(&event)) {
    switch (change->phase) {
      case viewer::Phase::verifying:
        if (!stopRequested_) post({{QStringLiteral("type"), QStringLiteral("verifying")}});
        break;
      case viewer::Phase::awaitingApproval:
        if (!stopRequested_) post({{QStringLiteral("type"), QStringLiteral("approval")}});
        break;
      case viewer::Phase::live:
        // Set even after a stop request; isLive() checks stopRequested_ too, so this does not
        // reopen sending.
        live_ = true;
        if (!stopRequested_) post({{QStringLiteral("type"), QStringLiteral("joined")}});
        break;
      case viewer::Phase::ended:
      case viewer::Phase::failed:
        finish(*change);
        break;
      case viewer::Phase::connecting:
        break;
    }
    return;
  }
  if (stopRequested_ || finished_) return;
  if (auto* shown = std::get_if<viewer::event::ScreenChanged>(&event)) {
    screen_ = shown->screen;
    // Clamped before the 64-bit values are narrowed to int: a width of 5000000000 becomes 16384
    // instead of wrapping. The message below carries the announced values unchanged.
    view_->setRemoteSize(QSize(int(std::clamp<int64_t>(screen_.width, 0, kMaxFrameSide)),
                               int(std::clamp<int64_t>(screen_.height, 0, kMaxFrameSide))));
    post({{QStringLiteral("type"), QStringLiteral("screen")},
          {QStringLiteral("platform"), qs(screen_.platform)},
          {QStringLiteral("width"), qint64(screen_.width)},
          {QStringLiteral("height"), qint64(screen_.height)},
          {QStringLiteral("monitors"), qint64(screen_.monitors)},
          {QStringLiteral("monitor"), qint64(screen_.monitor)}});
    // The same capabilities are checked again in fileBegin(), download() and listFiles(), so a
    // listener that ignores this message still gets a refusal.
    post({{QStringLiteral("type"), QStringLiteral("caps")},
          {QStringLiteral("file"), screen_.has("file")},
          {QStringLiteral("clipboard"), screen_.has("clipboard")},
          {QStringLiteral("download"), screen_.has("download")},
          {QStringLiteral("chat"), screen_.has("chat")}});
  } else if (auto* line = std::get_if<viewer::event::Chat>(&event)) {
    post({{QStringLiteral("type"), QStringLiteral("chat")}, {QStringLiteral("text"), qs(line->text)}});
  } else if (auto* copied = std::get_if<viewer::event::Clipboard>(&event)) {
    // Kept with its arrival time so that aiClipboard() can answer later.
    lastClipboard_ = ClipboardText{qs(copied->text), timers_->now()};
    post({{QStringLiteral("type"), QStringLiteral("clipboard")},
          {QStringLiteral("text"), lastClipboard_->text}});
  } else if (auto* reply = std::get_if<viewer::event::FileReply>(&event)) {
    onFileReply(reply->message);
  } else if (auto* reply = std::get_if<viewer::event::DownloadReply>(&event)) {
    onDownloadReply(reply->message);
  } else if (auto* listing = std::get_if<viewer::event::FolderListing>(&event)) {
    onListing(listing->json);
  } else if (auto* bytes = std::get_if<viewer::event::FileBytes>(&event)) {
    onDownloadPiece(bytes->bytes);
  }
}

// Closes the session once, whichever of the two final phases comes first. It settles what is still
// running and posts one last message: "stopped" after a requested stop, otherwise "failed" or
// "ended".
void NativeSessionPage::finish(const viewer::event::PhaseChanged& change) {
  if (finished_) return;
  finished_ = true;
  live_ = false;
  if (fpsTimer_) timers_->cancel(fpsTimer_);
  fpsTimer_ = 0;
  // stop() has already answered the waiting callers and discarded the transfers, so no failure is
  // reported for them.
  if (stopRequested_) {
    stoppedPosted_ = true;
    post({{QStringLiteral("type"), QStringLiteral("stopped")}});
    return;
  }
  const QString text = finalText(change);
  // A transfer that was running cannot finish any more; its bar must not stay at "sending".
  if (upload_) failUpload(text);
  if (download_) failDownload(text);
  // Both transfers are gone by now, so just the waiting listings are answered here.
  dropAwaited(text);
  const bool failed = change.phase == viewer::Phase::failed;
  post({{QStringLiteral("type"), failed ? QStringLiteral("failed") : QStringLiteral("ended")},
        {QStringLiteral("message"), text},
        {QStringLiteral("cause"), qs(viewer::causeName(change.cause))}});
}

// Answers the callers that still wait, with `text` as the error. After a stop request the
// transfers are discarded as well, without a "failed" message.
void NativeSessionPage::dropAwaited(const QString& text) {
  if (upload_) {
    // The exchange empties the stored callback, so that no later step can answer it a second time.
    if (upload_->chunkDone) answer(std::exchange(upload_->chunkDone, {}), {{}, text});
    if (upload_->endDone) answer(std::exchange(upload_->endDone, {}), {{}, text});
    timers_->cancel(upload_->silence);
    if (stopRequested_) upload_.reset();
  }
  if (download_ && stopRequested_) {
    timers_->cancel(download_->silence);
    download_.reset();
  }
  for (auto& [path, waits] : listingWaits_)
    for (auto& wait : waits) {
      // Cancelled so that listingTimedOut() does not run later for a caller answered here.
      timers_->cancel(wait.timer);
      answer(wait.done, {{}, text});
    }
  listingWaits_.clear();
}

// Queued, so that a listener does not run inside the method that posts. It may then call
// fileCancel() or start a transfer without pulling upload_ or download_ away from code still using
// them.
void NativeSessionPage::post(QVariantMap body) {
  QMetaObject::invokeMethod(
      this, [this, body = std::move(body)] { emit message(body); }, Qt::QueuedConnection);
}

// Delivers the result from the event loop, after the current method has returned, for the same
// reason as post(). A result is a value followed by an error text: {{}, text} reports an error and
// {QVariant(), {}} plain success. An empty callback is skipped.
void NativeSessionPage::answer(const PageCallback& done, PageResult result) {
  if (!done) return;
  QMetaObject::invokeMethod(
      this, [done, result = std::move(result)] { done(result); }, Qt::QueuedConnection);
}

// live_ stays true between a stop request and the final phase, so it is not enough by itself.
bool NativeSessionPage::isLive() const {
  return live_ && !finished_ && !stopRequested_;
}

bool NativeSessionPage::send(const wire::Message& message, viewer::Completion done) {
  return send(viewer::Outgoing::control(message), std::move(done));
}

// True means queued, not written; `done` reports the writing later. On false the callers settle
// the outcome themselves.
bool NativeSessionPage::send(viewer::Outgoing message, viewer::Completion done) {
  if (!connection_ || !isLive()) return false;
  return connection_->post(std::move(message), std::move(done)).ok();
}

void NativeSessionPage::sendInput(const wire::Message& message) {
  // Input while the session is not live has nowhere to go; a full queue drops it.
  send(message);
}

void NativeSessionPage::typeText(const QString& text) {
  // Long text goes out as several messages, in order.
  for (const std::string& piece : textPieces(text.toStdString()))
    sendInput(viewer::input::text(piece));
}

// --- frames -----------------------------------------------------------------------------------

void NativeSessionPage::drawNewest() {
  // This call was queued by the decoder's worker and can arrive after the session was stopped or
  // has ended.
  if (!decoder_ || stopRequested_ || finished_) return;
  std::optional<QImage> image = decoder_->take();
  if (!image) return;
  view_->showFrame(std::move(*image));
  // Counts images drawn, not frames received, so frames replaced before drawing do not raise the
  // rate.
  ++framesThisSecond_;
  if (!firstFrameDrawn_) {
    firstFrameDrawn_ = true;
    post({{QStringLiteral("type"), QStringLiteral("firstFrame")}});
  }
  // Started by drawing, so no timer runs while the picture stands still.
  if (!fpsTimer_) fpsTimer_ = timers_->after(kFpsPeriod, [this] { tickFps(); });
}

void NativeSessionPage::tickFps() {
  // This timer has fired. With the id cleared, drawNewest() can start a new one and finish() does
  // not cancel a spent id.
  fpsTimer_ = 0;
  // Reads the count and resets it for the next period: 25 images in one second post 25, and a
  // quiet second after that posts 0.
  const int frames = std::exchange(framesThisSecond_, 0);
  if (frames == 0) {
    // A still remote screen sends nothing: say so once instead of showing the last rate forever.
    if (!zeroFpsPosted_)
      post({{QStringLiteral("type"), QStringLiteral("fps")}, {QStringLiteral("value"), 0}});
    zeroFpsPosted_ = true;
    // No timer is armed here; the next drawn image starts one.
    return;
  }
  zeroFpsPosted_ = false;
  post({{QStringLiteral("type"), QStringLiteral("fps")}, {QStringLiteral("value"), frames}});
  fpsTimer_ = timers_->after(kFpsPeriod, [this] { tickFps(); });
}

// --- fire-and-forget --------------------------------------------------------------------------

void NativeSessionPage::focus() {
  view_->setFocus(Qt::OtherFocusReason);
}

void NativeSessionPage::setFit(bool fit) {
  view_->setFit(fit);
}

void NativeSessionPage::setForwardsShortcuts(bool on) {
  view_->setForwardsShortcuts(on);
}

void NativeSessionPage::setMonitor(int index) {
  // With two monitors, indexes 0 and 1 pass and 2 is ignored.
  if (index < 0 || index >= screen_.monitors) return;
  send(viewer::showMonitor(index));
}

// Presses in list order and releases in reverse, so a modifier stays down while the key after it
// is pressed and released. MetaLeft, KeyR becomes Meta down, R down, R up, Meta up. Codes of the
// wrong shape are left out of both passes, so nothing is released that was not pressed.
void NativeSessionPage::sendCombo(const QStringList& codes) {
  QStringList pressed;
  for (const QString& code : codes)
    if (isKeyCodeName(code)) pressed << code;
  for (const QString& code : pressed)
    sendInput(viewer::input::keyDown(code.toStdString()));
  for (auto it = pressed.crbegin(); it != pressed.crend(); ++it)
    sendInput(viewer::input::keyUp(it->toStdString()));
}

void NativeSessionPage::chat(const QString& text) {
  if (text.isEmpty()) return;
  send(viewer::chat(text.toStdString()));
}

void NativeSessionPage::setClipboard(const QString& text) {
  send(viewer::clipboard(text.toStdString()));
}

void NativeSessionPage::fileCancel() {
  if (upload_) {
    // The cancel message is built from the flow, so it goes before failUpload(), which destroys
    // it.
    send(upload_->flow.cancel());
    failUpload(kUploadCancelled);
  }
  if (download_) {
    send(download_->flow.cancel());
    failDownload(kDownloadCancelled);
  }
}

// --- uploads ----------------------------------------------------------------------------------

void NativeSessionPage::fileBegin(const QString& name, qint64 size, PageCallback done) {
  // A refusal travels as the value, not as the error: a null value means that the upload was
  // accepted, a text says why it was not.
  auto refuse = [&](const QString& why) { answer(done, {why, {}}); };
  if (!isLive()) return refuse(kNotLive);
  if (!screen_.has("file")) return refuse(kNoFiles);
  // One transfer at a time, in either direction.
  if (upload_ || download_) return refuse(kBusy);
  // The agent gets the last path element, not the local folder.
  const QString baseName = QFileInfo(name).fileName();
  if (baseName.isEmpty() || size < 0) return refuse(QStringLiteral("Arquivo inválido."));
  upload_ = std::make_unique<Upload>(baseName.toStdString(), size);
  if (!send(upload_->flow.begin())) {
    // Without this the next fileBegin() would be refused as busy.
    upload_.reset();
    return refuse(kNotLive);
  }
  armUploadSilence();
  // Accepted means that the begin message was queued. The agent may not be ready yet; a piece
  // handed in before that waits in pumpUpload().
  answer(done, {QVariant(), {}});
}

void NativeSessionPage::fileChunk(const QByteArray& base64, PageCallback done) {
  if (!upload_ || upload_->flow.finished() || upload_->endRequested)
    return answer(done, {{}, upload_ ? sentence(upload_->flow.error()) : kNoUpload});
  // The caller has to wait for the answer to one piece before handing in the next.
  if (upload_->chunkDone || upload_->waitingPiece) return answer(done, {{}, kBusy});
  std::optional<std::string> bytes =
      vn::encoding::base64Decode(std::string_view(base64.data(), base64.size()));
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (!bytes || bytes->size() > viewer::kPieceBytes) return answer(done, {{}, kBadData});
  upload_->waitingPiece = std::move(*bytes);
  // Answered by pumpUpload() when there is room for another piece, or with an error when the
  // upload fails or is dropped.
  upload_->chunkDone = std::move(done);
  pumpUpload();
}

void NativeSessionPage::fileEnd(PageCallback done) {
  if (!upload_ || upload_->flow.finished() || upload_->endRequested)
    return answer(done, {{}, upload_ ? sentence(upload_->flow.error()) : kNoUpload});
  // From here on fileChunk() takes no more pieces. One still waiting is sent before the end
  // message.
  upload_->endRequested = true;
  upload_->endDone = std::move(done);
  pumpUpload();
}

// Advances the upload as far as it can go; called after a new piece, an end request and a reply
// that lets it continue. It sends the waiting piece, then lets the caller bring another, then
// sends the end message. Outside the sending stage it does nothing, so an early piece stays in
// waitingPiece until a reply pumps again.
void NativeSessionPage::pumpUpload() {
  if (!upload_ || upload_->flow.stage() != viewer::UploadFlow::Stage::sending) return;
  Upload& up = *upload_;
  if (up.waitingPiece && up.flow.windowOpen()) {
    // Read before the string is moved away, because pieceSent() needs it afterwards.
    const std::size_t size = up.waitingPiece->size();
    const bool queued =
        send(viewer::Outgoing::file(std::move(*up.waitingPiece)), [this](const vn::Status& written) {
          // The completion does not touch the upload directly but queues the failure to the page's
          // thread. The upload may be gone by then, hence the check there.
          if (written) return;
          QMetaObject::invokeMethod(
              this,
              [this] {
                if (upload_) failUpload(kSessionOver);
              },
              Qt::QueuedConnection);
        });
    up.waitingPiece.reset();
    // `up` refers into upload_, which failUpload() releases, so nothing may use it after this
    // line.
    if (!queued) return failUpload(kNotLive);
    up.flow.pieceSent(size);
  }
  // If the piece just sent closed the window, the caller stays unanswered until a progress reply
  // opens it and pumps again. This keeps more than one piece from piling up here.
  if (!up.waitingPiece && up.chunkDone && up.flow.windowOpen())
    answer(std::exchange(up.chunkDone, {}), {QVariant(), {}});
  // Taking endDone out also marks the end message as sent, so a later pump does not send it twice.
  if (up.endRequested && up.endDone && !up.waitingPiece && up.flow.allAcknowledged()) {
    if (!send(up.flow.end())) return failUpload(kNotLive);
    answer(std::exchange(up.endDone, {}), {QVariant(), {}});
  }
}

// Lets the flow judge the agent's reply, then reports the new state and moves the upload on. A
// reply without an upload, such as a late one after a cancel, is dropped.
void NativeSessionPage::onFileReply(const wire::Message& reply) {
  if (!upload_) return;
  Upload& up = *upload_;
  const auto outcome = up.flow.onReply(reply);
  auto fileMessage = [&](const QString& state, qint64 sent) {
    post({{QStringLiteral("type"), QStringLiteral("file")},
          {QStringLiteral("state"), state},
          {QStringLiteral("name"), qs(up.flow.name())},
          {QStringLiteral("size"), qint64(up.flow.size())},
          {QStringLiteral("sent"), sent}});
  };
  switch (outcome) {
    // The silence timer is not restarted, so ignored replies cannot keep a stalled upload alive.
    case viewer::UploadFlow::Reply::ignored:
      return;
    case viewer::UploadFlow::Reply::ready:
      fileMessage(QStringLiteral("start"), 0);
      armUploadSilence();
      return pumpUpload();
    case viewer::UploadFlow::Reply::progress:
      fileMessage(QStringLiteral("progress"), up.flow.acked());
      armUploadSilence();
      return pumpUpload();
    case viewer::UploadFlow::Reply::done:
      // Posted before the reset, since the name and size are read from the flow.
      fileMessage(QStringLiteral("done"), up.flow.size());
      timers_->cancel(up.silence);
      upload_.reset();
      return;
    case viewer::UploadFlow::Reply::failed:
      return failUpload(sentence(up.flow.error()));
  }
}

// Restarts the limit and needs upload_ to be set. A progress reply 50 seconds after the last start
// moves the deadline to 110 seconds. On expiry the agent is told to cancel before the upload is
// failed here.
void NativeSessionPage::armUploadSilence() {
  timers_->cancel(upload_->silence);
  upload_->silence = timers_->after(kUploadSilence, [this] {
    if (!upload_) return;
    // The timer has fired, so its id is cleared before failUpload() gets to cancel it.
    upload_->silence = 0;
    send(upload_->flow.cancel());
    failUpload(sentence(viewer::transfer_text::kNoResponse));
  });
}

// The common way out for an upload that ends badly: it stops the timer, answers both possible
// waiters with `text` and posts "failed" with the bytes acknowledged so far.
void NativeSessionPage::failUpload(const QString& text) {
  if (!upload_) return;
  // Taken out first, so the page counts as free from here on while the local pointer keeps the
  // flow readable for the message below.
  std::unique_ptr<Upload> up = std::move(upload_);
  timers_->cancel(up->silence);
  if (!up->flow.finished()) up->flow.giveUp(text.toStdString());
  if (up->chunkDone) answer(up->chunkDone, {{}, text});
  if (up->endDone) answer(up->endDone, {{}, text});
  post({{QStringLiteral("type"), QStringLiteral("file")},
        {QStringLiteral("state"), QStringLiteral("failed")},
        {QStringLiteral("name"), qs(up->flow.name())},
        {QStringLiteral("size"), qint64(up->flow.size())},
        {QStringLiteral("sent"), qint64(up->flow.acked())},
        {QStringLiteral("message"), text}});
}

// --- downloads --------------------------------------------------------------------------------

void NativeSessionPage::download(const QString& remotePath) {
  const QString name = shownName(remoteBaseName(remotePath).toStdString());
  // There is no callback to answer, so a refusal is posted as a failed download.
  auto refuse = [&](const QString& why) {
    post({{QStringLiteral("type"), QStringLiteral("download")},
          {QStringLiteral("state"), QStringLiteral("failed")},
          {QStringLiteral("name"), name},
          {QStringLiteral("size"), 0},
          {QStringLiteral("message"), why}});
  };
  if (!isLive()) return refuse(kNotLive);
  if (!screen_.has("download")) return refuse(kNoDownload);
  if (upload_ || download_) return refuse(kBusy);
  // The flow gets the full remote path; the shortened name is used in messages alone.
  download_ = std::make_unique<Download>(remotePath.toStdString());
  download_->name = name;
  if (!send(download_->flow.get())) {
    download_.reset();
    return refuse(kNotLive);
  }
  armDownloadSilence();
}

// Handles the agent's control replies; the contents arrive separately through onDownloadPiece().
void NativeSessionPage::onDownloadReply(const wire::Message& reply) {
  if (!download_) return;
  Download& down = *download_;
  switch (down.flow.onReply(reply)) {
    case viewer::DownloadFlow::Reply::ignored:
      return;
    case viewer::DownloadFlow::Reply::begun: {
      const QString announced = shownName(down.flow.name());
      // An announced "docs/report.pdf" is shown as "report.pdf". One that ends in a separator has
      // no last element, so the name from the request stays.
      if (!remoteBaseName(announced).isEmpty()) down.name = remoteBaseName(announced);
      post({{QStringLiteral("type"), QStringLiteral("download")},
            {QStringLiteral("state"), QStringLiteral("begin")},
            {QStringLiteral("name"), down.name},
            {QStringLiteral("size"), qint64(down.flow.size())}});
      return armDownloadSilence();
    }
    case viewer::DownloadFlow::Reply::done:
      post({{QStringLiteral("type"), QStringLiteral("download")},
            {QStringLiteral("state"), QStringLiteral("done")},
            {QStringLiteral("name"), down.name},
            {QStringLiteral("size"), qint64(down.flow.size())},
            {QStringLiteral("got"), qint64(down.flow.received())}});
      timers_->cancel(down.silence);
      download_.reset();
      return;
    // In this case the agent still has to be told to stop; a plain failure needs no cancel
    // message.
    case viewer::DownloadFlow::Reply::failedMustCancel:
      send(down.flow.cancel());
      [[fallthrough]];
    case viewer::DownloadFlow::Reply::failed:
      return failDownload(sentence(down.flow.error()));
  }
}

void NativeSessionPage::onDownloadPiece(const std::string& bytes) {
  if (!download_) return;
  Download& down = *download_;
  // The flow judges the piece by its size. An accepted one is posted, acknowledged and restarts
  // the silence timer; an overflowing one cancels the download, and its bytes are not posted.
  switch (down.flow.onPiece(bytes.size())) {
    case viewer::DownloadFlow::Piece::ignored:
      return;
    case viewer::DownloadFlow::Piece::overflow:
      send(down.flow.cancel());
      return failDownload(sentence(down.flow.error()));
    case viewer::DownloadFlow::Piece::accepted:
      break;
  }
  post({{QStringLiteral("type"), QStringLiteral("download")},
        {QStringLiteral("state"), QStringLiteral("chunk")},
        {QStringLiteral("name"), down.name},
        {QStringLiteral("size"), qint64(down.flow.size())},
        {QStringLiteral("b64"), QString::fromLatin1(vn::encoding::base64Encode(bytes))},
        {QStringLiteral("got"), qint64(down.flow.received())}});
  // Follows the chunk message, so a piece is acknowledged after it has been queued for the
  // listener.
  if (connection_) connection_->postDownloadAck(down.flow.received());
  armDownloadSilence();
}

// Works like armUploadSilence() with the longer limit, and needs download_ to be set.
void NativeSessionPage::armDownloadSilence() {
  timers_->cancel(download_->silence);
  download_->silence = timers_->after(kDownloadSilence, [this] {
    if (!download_) return;
    download_->silence = 0;
    send(download_->flow.cancel());
    failDownload(sentence(viewer::transfer_text::kNoResponse));
  });
}

void NativeSessionPage::failDownload(const QString& text) {
  if (!download_) return;
  // Released first, as in failUpload(), so the page counts as free.
  std::unique_ptr<Download> down = std::move(download_);
  timers_->cancel(down->silence);
  post({{QStringLiteral("type"), QStringLiteral("download")},
        {QStringLiteral("state"), QStringLiteral("failed")},
        {QStringLiteral("name"), down->name},
        {QStringLiteral("size"), qint64(std::max<int64_t>(0, down->flow.size()))},
        {QStringLiteral("got"), qint64(down->flow.received())},
        {QStringLiteral("message"), text}});
}

// --- folder listings --------------------------------------------------------------------------

void NativeSessionPage::listFiles(const QString& path, PageCallback done) {
  // Listing has no capability of its own: it depends on "download", like fetching a file.
  if (!isLive()) return answer(done, {{}, kNotLive});
  if (!screen_.has("download")) return answer(done, {{}, kNoBrowsing});
  const std::string remote = path.toStdString();
  if (remote.size() > viewer::kMaxEntryPathBytes) return answer(done, {{}, kBadData});
  if (!send(listings_.request(remote))) return answer(done, {{}, kNotLive});
  // Several requests may wait for the same path. The serial lets a timer find its own request
  // among them.
  const quint64 serial = ++listingSerial_;
  const PageTimers::Id timer =
      timers_->after(kListingLimit, [this, remote, serial] { listingTimedOut(remote, serial); });
  // Callers queue by path, and answerListings() serves the oldest first.
  listingWaits_[remote].push_back({std::move(done), timer, serial});
}

void NativeSessionPage::onListing(const std::string& json) {
  // The waiting callers are gone through only when offer() returns true.
  if (listings_.offer(json)) answerListings();
}

// Hands finished listings to the callers waiting for them. A path that still has waiters stays in
// the map; one without is forgotten and erased.
void NativeSessionPage::answerListings() {
  // No increment here: erase() returns the next position, and the other branch advances by itself.
  for (auto it = listingWaits_.begin(); it != listingWaits_.end();) {
    auto& waits = it->second;
    while (!waits.empty()) {
      // A reply serves one waiter. With two callers on a path and one reply at hand, the first is
      // answered and the second goes on waiting.
      std::optional<viewer::FolderReply> reply = listings_.take(it->first);
      if (!reply) break;
      // Moved out before the pop, which destroys the queue's element.
      ListingWait wait = std::move(waits.front());
      waits.pop_front();
      timers_->cancel(wait.timer);
      if (reply->failed) {
        answer(wait.done, {{}, sentence(reply->error)});
        continue;
      }
      QVariantList entries;
      for (const auto& entry : reply->entries)
        entries.push_back(QVariantMap{{QStringLiteral("name"), qs(entry.name)},
                                      {QStringLiteral("path"), qs(entry.path)},
                                      {QStringLiteral("dir"), entry.dir},
                                      {QStringLiteral("size"), qint64(entry.size)}});
      // A listing without a parent folder reports it as an empty string.
      answer(wait.done, {QVariantMap{{QStringLiteral("entries"), entries},
                                     {QStringLiteral("parent"), qs(reply->parent.value_or(std::string()))}},
                         {}});
    }
    if (waits.empty()) {
      listings_.forget(it->first);
      it = listingWaits_.erase(it);
    } else {
      ++it;
    }
  }
}

void NativeSessionPage::listingTimedOut(const std::string& path, quint64 serial) {
  auto found = listingWaits_.find(path);
  if (found == listingWaits_.end()) return;
  auto& waits = found->second;
  // Matched by serial, because the expired request need not be the first in the queue.
  auto wait =
      std::find_if(waits.begin(), waits.end(), [&](const ListingWait& w) { return w.serial == serial; });
  if (wait == waits.end()) return;
  // Answered before the erase, which destroys the stored callback.
  answer(wait->done, {{}, kNoAnswer});
  waits.erase(wait);
  if (waits.empty()) {
    // Same cleanup as in answerListings(), once the last waiter for the path is gone.
    listings_.forget(path);
    listingWaits_.erase(found);
  }
}

// --- command-line tool ------------------------------------------------------------------------

void NativeSessionPage::aiInfo(PageCallback done) {
  answer(done, {QVariantMap{{QStringLiteral("joined"), isLive()},
                            {QStringLiteral("width"), qint64(screen_.width)},
                            {QStringLiteral("height"), qint64(screen_.height)},
                            {QStringLiteral("clipboard"), screen_.has("clipboard")}},
                {}});
}

void NativeSessionPage::aiFrameInfo(PageCallback done) {
  std::optional<NewestFrame> newest;
  {
    std::lock_guard lock(frameMutex_);
    // Copying under the lock is cheap, as the JPEG bytes are held by a shared pointer.
    newest = newest_;
  }
  // Before the first frame the answer is a null value without an error.
  if (!newest) return answer(done, {QVariant(), {}});
  // The hash shows whether the picture changed without fetching it. The age runs from the frame's
  // arrival, not from when it was drawn.
  answer(done, {QVariantMap{{QStringLiteral("hash"), QString::fromStdString(viewer::hex16(newest->hash))},
                            {QStringLiteral("age"), ageMs(timers_->now(), newest->at)}},
                {}});
}

void NativeSessionPage::aiFrame(PageCallback done) {
  std::optional<NewestFrame> newest;
  {
    std::lock_guard lock(frameMutex_);
    newest = newest_;
  }
  if (!newest) return answer(done, {QVariant(), {}});
  // Encoded after the lock is released, so the connection can store newer frames meanwhile. Width
  // and height come from the last screen event, not from the JPEG itself.
  answer(done,
         {QVariantMap{{QStringLiteral("b64"), QString::fromLatin1(vn::encoding::base64Encode(*newest->jpeg))},
                      {QStringLiteral("width"), qint64(screen_.width)},
                      {QStringLiteral("height"), qint64(screen_.height)},
                      {QStringLiteral("age"), ageMs(timers_->now(), newest->at)}},
          {}});
}

// Translates the whole list before sending anything, so one unknown action rejects all events
// instead of leaving half a gesture behind. Missing fields read as 0 or as empty text.
void NativeSessionPage::aiInput(const QVariantList& events, PageCallback done) {
  std::vector<wire::Message> messages;
  bool understood = true;
  for (const QVariant& item : events) {
    const QVariantMap event = item.toMap();
    const QString action = event.value(QStringLiteral("action")).toString();
    const qint64 x = event.value(QStringLiteral("x")).toLongLong();
    const qint64 y = event.value(QStringLiteral("y")).toLongLong();
    const std::string key = event.value(QStringLiteral("key")).toString().toStdString();
    if (action == QLatin1String("move")) {
      messages.push_back(viewer::input::move(x, y));
    } else if (action == QLatin1String("down")) {
      messages.push_back(viewer::input::down(x, y, key));
    } else if (action == QLatin1String("up")) {
      messages.push_back(viewer::input::up(x, y, key));
    } else if (action == QLatin1String("wheel")) {
      messages.push_back(viewer::input::wheel(x, y, event.value(QStringLiteral("delta")).toLongLong()));
    } else if (action == QLatin1String("keydown")) {
      messages.push_back(viewer::input::keyDown(key));
    } else if (action == QLatin1String("keyup")) {
      messages.push_back(viewer::input::keyUp(key));
    } else if (action == QLatin1String("text")) {
      // One text event can become several messages, so the tally below counts messages, not
      // events.
      for (std::string& piece : textPieces(event.value(QStringLiteral("text")).toString().toStdString()))
        messages.push_back(viewer::input::text(piece));
    } else {
      understood = false;
    }
  }
  if (!understood || !isLive()) return answer(done, {false, {}});
  if (messages.empty()) return answer(done, {true, {}});

  // The answer waits until every message was written (or refused) by the writer.
  struct Tally {
    std::size_t left;
    bool allWritten = true;
    PageCallback done;
  };
  // Shared, because the completions arrive after this method has returned.
  auto tally = std::make_shared<Tally>(Tally{messages.size(), true, std::move(done)});
  // Runs on the page's thread: completions are queued to it and refusals call it directly from the
  // loop. The counter therefore needs no lock.
  auto settle = [this, tally](bool written) {
    tally->allWritten = tally->allWritten && written;
    // `left` starts at the full count, so an early refusal cannot trigger the answer. With three
    // messages and one refused it goes 3, 2, 1, 0, and then false is answered.
    if (--tally->left == 0) answer(tally->done, {tally->allWritten, {}});
  };
  for (const wire::Message& message : messages) {
    const bool queued = send(message, [this, settle](const vn::Status& written) {
      const bool ok = written.ok();
      QMetaObject::invokeMethod(
          this, [settle, ok] { settle(ok); }, Qt::QueuedConnection);
    });
    // A message that was not queued has no completion to wait for, so it is settled here.
    if (!queued) settle(false);
  }
}

void NativeSessionPage::aiClipboard(PageCallback done) {
  // Null without an error means that no remote clipboard text has arrived yet.
  if (!lastClipboard_) return answer(done, {QVariant(), {}});
  answer(done, {QVariantMap{{QStringLiteral("text"), lastClipboard_->text},
                            {QStringLiteral("age"), ageMs(timers_->now(), lastClipboard_->at)}},
                {}});
}

void NativeSessionPage::setClipboardAwaited(const QString& text, PageCallback done) {
  // Shared between the completion and the refusal below, of which one gives the answer.
  auto shared = std::make_shared<PageCallback>(std::move(done));
  const bool queued = send(viewer::clipboard(text.toStdString()), [this, shared](const vn::Status& written) {
    // Read at once, since the queued call runs after the status reference may be gone. True means
    // that the message was written, not that the remote clipboard has changed.
    const bool ok = written.ok();
    QMetaObject::invokeMethod(
        this,
        [this, shared, ok] {
          answer(*shared, {ok, {}});
        },
        Qt::QueuedConnection);
  });
  if (!queued) answer(*shared, {false, {}});
}

// --- factory ----------------------------------------------------------------------------------

std::unique_ptr<NativeSessionPage> makeNativeSessionPage(NativePageOptions options) {
  return std::make_unique<NativeSessionPage>(std::move(options));
}

// With default options the constructor falls back to makeQtPageTimers().
std::unique_ptr<SessionPage> makeNativeSessionPage() {
  return makeNativeSessionPage(NativePageOptions{});
}
