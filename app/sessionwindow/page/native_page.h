#pragma once
// The session page written in C++: speaks the viewer side of the relay protocol through the shared
// viewer engine and draws the remote screen in a RemoteScreenView. The relay connection reads and
// writes on threads of its own and JPEG frames are decoded on a worker; everything the model sees
// (messages and the answers of awaited calls) reaches it queued on the main thread, and nothing is
// sealed or written there.

#include <QPointer>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/viewer/connection.h"
#include "internal/viewer/transfers.h"
#include "sessionwindow/page/page_timers.h"
#include "sessionwindow/session_page.h"

class FrameDecoder;
class RemoteScreenView;

struct NativePageOptions {
  std::unique_ptr<PageTimers> timers;  // empty: Qt timers on the steady clock
  vn::viewer::Dialer dial;             // empty: the connection's default
};

class NativeSessionPage final : public SessionPage {
  Q_OBJECT
 public:
  explicit NativeSessionPage(NativePageOptions options = {});
  ~NativeSessionPage() override;

  void start(const PageSettings& settings) override;
  void focus() override;
  void stop() override;
  void setFit(bool fit) override;
  void setMonitor(int index) override;
  void sendCombo(const QStringList& codes) override;
  void chat(const QString& text) override;
  void download(const QString& remotePath) override;
  void setClipboard(const QString& text) override;
  void fileCancel() override;
  void setForwardsShortcuts(bool on) override;

  void fileBegin(const QString& name, qint64 size, PageCallback done) override;
  void fileChunk(const QByteArray& base64, PageCallback done) override;
  void fileEnd(PageCallback done) override;
  void listFiles(const QString& path, PageCallback done) override;
  void aiInfo(PageCallback done) override;
  void aiFrameInfo(PageCallback done) override;
  void aiFrame(PageCallback done) override;
  void aiInput(const QVariantList& events, PageCallback done) override;
  void aiClipboard(PageCallback done) override;
  void setClipboardAwaited(const QString& text, PageCallback done) override;

  QWidget* widget() override;
  RemoteScreenView* view() const;
  // Frames that arrived and did not decode.
  int undecodableFrames() const;

 private:
  struct Upload;
  struct Download;
  struct ListingWait {
    PageCallback done;
    PageTimers::Id timer = 0;
    quint64 serial = 0;
  };
  struct NewestFrame {
    std::shared_ptr<const std::string> jpeg;
    PageTimers::TimePoint at;
    std::uint64_t hash = 0;
  };

  // Reader thread.
  void onConnectionEvent(vn::viewer::Event& event);
  // Main thread.
  void apply(vn::viewer::Event& event);
  void finish(const vn::viewer::event::PhaseChanged& change);
  void drawNewest();
  void tickFps();
  void post(QVariantMap body);
  void answer(const PageCallback& done, PageResult result);
  bool isLive() const;
  bool send(const vn::wire::Message& message, vn::viewer::Completion done = {});
  bool send(vn::viewer::Outgoing message, vn::viewer::Completion done = {});
  void sendInput(const vn::wire::Message& message);
  void typeText(const QString& text);
  void connectView();

  void onFileReply(const vn::wire::Message& reply);
  void pumpUpload();
  void armUploadSilence();
  void failUpload(const QString& text);
  void onDownloadReply(const vn::wire::Message& reply);
  void onDownloadPiece(const std::string& bytes);
  void armDownloadSilence();
  void failDownload(const QString& text);
  void onListing(const std::string& json);
  void answerListings();
  void listingTimedOut(const std::string& path, quint64 serial);
  void dropAwaited(const QString& text);

  std::unique_ptr<PageTimers> timers_;
  vn::viewer::Dialer dial_;
  QPointer<RemoteScreenView> view_;

  bool started_ = false;
  bool stopRequested_ = false;
  bool stoppedPosted_ = false;
  bool finished_ = false;
  bool live_ = false;
  vn::viewer::Screen screen_;

  bool firstFrameDrawn_ = false;
  int framesThisSecond_ = 0;
  bool zeroFpsPosted_ = false;
  PageTimers::Id fpsTimer_ = 0;

  struct ClipboardText {
    QString text;
    PageTimers::TimePoint at;
  };
  std::optional<ClipboardText> lastClipboard_;

  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
  vn::viewer::FolderListings listings_;
  std::map<std::string, std::deque<ListingWait>> listingWaits_;
  quint64 listingSerial_ = 0;

  mutable std::mutex frameMutex_;
  std::optional<NewestFrame> newest_;  // guarded by frameMutex_; written by the reader thread

  // Declared last: destroyed first, after being stopped in the destructor.
  std::unique_ptr<FrameDecoder> decoder_;
  std::unique_ptr<vn::viewer::Connection> connection_;
};

// The page of a new session window.
std::unique_ptr<SessionPage> makeNativeSessionPage();
std::unique_ptr<NativeSessionPage> makeNativeSessionPage(NativePageOptions options);
