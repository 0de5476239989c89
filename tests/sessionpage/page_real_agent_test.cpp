// The native session page end to end: the devtools relay, the real varnelo-agent sharing a private
// X server and approved through its loopback interface, and an X client on that display that
// shows colours, records input and owns the clipboard.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <fstream>
#include <thread>

// Qt's key events, made before the X headers below take the names KeyPress and KeyRelease.
namespace {
// The scan code slot carries the X keycode, while modifiers and native virtual key stay 0, so a
// listener can tell the physical key from it alone. sendEvent delivers before returning, which is
// why the event can live on the stack.
void sendKey(QWidget* to, bool press, int key, quint32 nativeScanCode, const QString& text) {
  QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key, {}, nativeScanCode, 0, 0, text);
  QApplication::sendEvent(to, &event);
}
}  // namespace

#include "internal/encoding/base64.h"
#include "sessionwindow/page/native_page.h"
#include "sessionwindow/page/remote_screen_view.h"
#include "sessionwindow/session_model.h"
#include "tests/native/x_client.h"
#include "tests/sessionpage/fake_timers.h"
#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/real_agent.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the Qt event loop until `condition` holds or `limit` passes.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  // The steady clock keeps the deadline right even if the wall clock is changed during a run.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The condition is tested after a round of events and before the deadline, so it gets at least
    // one look even with a zero limit, and one that comes true in the last round still counts.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // processEvents returns at once when nothing is pending; the short sleep keeps the wait from
    // spinning a core that the agent and the X server also need.
    std::this_thread::sleep_for(5ms);
  }
}

// Compares channel by channel with a tolerance of 16, because the picture travels as lossy JPEG
// and exact colours don't survive. For 0x204080 (32, 64, 128) it accepts red 16 to 48, green 48 to
// 80 and blue 112 to 144.
bool near(QRgb pixel, unsigned rgb) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 16; };
  return close(qRed(pixel), int(rgb >> 16 & 0xFF)) && close(qGreen(pixel), int(rgb >> 8 & 0xFF)) &&
         close(qBlue(pixel), int(rgb & 0xFF));
}

// Reads in binary so the bytes come back unaltered. A file that can't be opened gives an empty
// string, which then shows up as a failed comparison in the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The X server and the relay are shared by the whole suite, while the agent and the page belong to
// one test. Messages from the page are appended to seen_, and the helpers wait by pumping the Qt
// loop until the wanted entry is there, so page callbacks run on the test's own thread.
class PageOnRealAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new Xvfb(1024, 768);
    server_ = new DevServer();
    // QApplication keeps a reference to argc and the argv pointer for as long as it lives, so
    // these must outlast this function. The application is made once per process and isn't deleted
    // with the suite.
    static int argc = 1;
    static char name[] = "sessionpage_real_agent";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete display_;
  }

  void SetUp() override {
    // The relay outlives a single test, so faults set by an earlier one, such as a ten-minute
    // delay, would otherwise still apply here.
    server_->clearFaults();
    ASSERT_TRUE(agent_.start(display_->display(), *server_));
    // The identity and password are read after the start has succeeded, and open() hands them to
    // the page as the address and code of the machine.
    machineId_ = agent_.machineId();
    password_ = agent_.password();
  }

  void TearDown() override {
    // The page goes first, while its message handler can still write to seen_. Left to the
    // destructors, seen_ would be destroyed before page_, since it is declared later.
    page_.reset();
    agent_.stop();
  }

  ControlReply api(const std::string& method, const std::string& path, const std::string& body = "") {
    return agent_.api(method, path, body);
  }
  Json agentStatus() { return agent_.status(); }

  // Assigning page_ destroys any earlier page, but seen_ keeps its messages, so a test that opens
  // twice clears the list in between. Passing fakeTime puts the page's timers under the test's
  // control; without it the page uses its default ones.
  void open(const std::string& password, std::shared_ptr<FakePageTimers::Shared> fakeTime = nullptr) {
    NativePageOptions options;
    if (fakeTime) options.timers = std::make_unique<FakePageTimers>(fakeTime);
    page_ = makeNativeSessionPage(std::move(options));
    // Connected before start() so that messages sent during the start are recorded too.
    QObject::connect(page_.get(), &SessionPage::message,
                     [this](const QVariantMap& body) { seen_.push_back(body); });
    PageSettings settings;
    settings.relay = QString::fromStdString(server_->relayUrl());
    settings.id = QString::fromStdString(machineId_);
    settings.code = QString::fromStdString(password);
    settings.accessKey = QString::fromStdString(server_->accessKey());
    page_->start(settings);
  }

  // The first message of this type from `from` on, waiting for it; its index is kept in `at`.
  std::optional<QVariantMap> message(const QString& type, std::size_t* at = nullptr, std::size_t from = 0,
                                     std::chrono::milliseconds limit = 15s) {
    // Every pass rescans from `from`, so a message that came before the call is found at once. On
    // a timeout the result is empty and `at` keeps its old value. With the default `from` of 0, a
    // false result means the type hasn't been seen since the list was last cleared.
    std::optional<QVariantMap> found;
    pumpUntil(
        [&] {
          for (std::size_t i = from; i < seen_.size(); ++i)
            if (seen_[i].value("type").toString() == type) {
              found = seen_[i];
              if (at) *at = i;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  void approve(bool allow) {
    // The page's "approval" message and the agent's own question are seen through different
    // channels, so the page may report first. Answering before the agent is asking would have
    // nothing to answer.
    ASSERT_TRUE(pumpUntil([&] { return agent_.asking(); })) << agentStatus().dump();
    ASSERT_TRUE(agent_.approve(allow));
  }

  // Takes the page from start to a picture on screen. Both waits search seen_ from its beginning,
  // so before a second use the list must be cleared, or the old session's messages would satisfy
  // them.
  void openLive() {
    open(password_);
    ASSERT_TRUE(message("approval"));
    approve(true);
    ASSERT_TRUE(message("firstFrame"));
  }

  // Turns a callback into a return value. The callback may run inside the call or later from the
  // event loop; both work because the result is looked at afterwards. With no answer in time the
  // expectation fails and an error result is returned, so callers can read it without checking for
  // an empty optional.
  PageResult await(const std::function<void(PageCallback)>& call, std::chrono::milliseconds limit = 15s) {
    std::optional<PageResult> result;
    call([&](PageResult r) { result = std::move(r); });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }, limit));
    return result.value_or(PageResult{{}, QStringLiteral("sem resposta")});
  }

  // Grabbing renders the widget itself, bars included, so pixel positions in the image are widget
  // coordinates and not remote ones.
  QImage shown() {
    RemoteScreenView* view = page_->view();
    return view->grab().toImage();
  }

  static Xvfb* display_;
  static DevServer* server_;
  LiveAgent agent_;
  std::string machineId_, password_;
  std::unique_ptr<NativeSessionPage> page_;
  // Messages in order of arrival; tests compare indices in it to prove that one came before
  // another.
  std::vector<QVariantMap> seen_;
};

Xvfb* PageOnRealAgent::display_ = nullptr;
DevServer* PageOnRealAgent::server_ = nullptr;

TEST_F(PageOnRealAgent, ScreenInputClipboardAndChat) {
  XClient client(display_->display());
  // Painted before the page opens, so the first frame already has the colour that is checked
  // below.
  client.fill(0, 0, client.width(), client.height(), 0x204080);

  open(password_);
  // The indices are kept to check order: verifying before approval, and joined before the first
  // frame.
  std::size_t verifying = 0, approval = 0, joined = 0, first = 0;
  ASSERT_TRUE(message("verifying", &verifying));
  ASSERT_TRUE(message("approval", &approval));
  EXPECT_LT(verifying, approval);
  approve(true);
  ASSERT_TRUE(message("joined", &joined));
  auto screen = message("screen");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->value("platform").toString(), "linux");
  EXPECT_EQ(screen->value("width").toInt(), 1024);
  EXPECT_EQ(screen->value("height").toInt(), 768);
  EXPECT_EQ(screen->value("monitors").toInt(), 1);
  auto caps = message("caps");
  ASSERT_TRUE(caps);
  for (const char* cap : {"file", "clipboard", "download", "chat"})
    EXPECT_TRUE(caps->value(cap).toBool()) << cap;
  ASSERT_TRUE(message("firstFrame", &first));
  EXPECT_LT(joined, first);

  // The picture on the remote display shows in the widget, letterboxed into any shape.
  RemoteScreenView* view = page_->view();
  // The widget has the size of the remote screen, so for now a widget pixel and the remote pixel
  // of the same position match one to one.
  view->resize(1024, 768);
  view->show();
  // Away from the middle, where the remote pointer is drawn into the picture.
  EXPECT_TRUE(pumpUntil([&] { return near(shown().pixel(700, 500), 0x204080); }))
      << std::hex << shown().pixel(700, 500);
  // Later frames follow (each drawn frame is acknowledged, so the stream keeps going).
  client.fill(0, 0, 200, 200, 0xFFFFFF);
  EXPECT_TRUE(pumpUntil([&] { return near(shown().pixel(100, 100), 0xFFFFFF); }));
  EXPECT_TRUE(message("fps"));
  view->resize(1024, 968);  // 100 px bars above and below
  EXPECT_TRUE(pumpUntil([&] {
    // One grab serves all three checks, so they describe the same picture. Widget (512, 50) lies
    // in the upper bar, (100, 200) is remote (100, 100) in the white square, and (700, 600) is
    // remote (700, 500) in the blue.
    const QImage image = shown();
    return near(image.pixel(512, 50), 0x000000) && near(image.pixel(100, 200), 0xFFFFFF) &&
           near(image.pixel(700, 600), 0x204080);
  }));

  // A click lands where it was made on the picture: widget (100, 300) is remote (100, 200).
  client.drain();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(100, 300));
  EXPECT_TRUE(client.leftClickArrivesAt(100, 200));

  // No button is held, so this is a plain move. The 100 px bar is taken off y, which makes widget
  // (300, 500) remote (300, 400).
  QMouseEvent move(QEvent::MouseMove, QPointF(300, 500), QPointF(300, 500), Qt::NoButton, Qt::NoButton, {});
  QApplication::sendEvent(view->viewport(), &move);
  EXPECT_TRUE(pumpUntil([&] { return client.pointer() == std::pair{300, 400}; }, 5s));

  // Two notches up, one to the right.
  client.drain();
  // Qt counts 120 units to a notch, so 240 is two. In X a notch is a button press: 4 is up and 7
  // is right, and Qt's negative x means right. That makes the three presses waited for below.
  QWheelEvent up(QPointF(300, 500), QPointF(300, 500), {}, QPoint(0, 240), Qt::NoButton, {},
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(view->viewport(), &up);
  QWheelEvent right(QPointF(300, 500), QPointF(300, 500), {}, QPoint(-120, 0), Qt::NoButton, {},
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view->viewport(), &right);
  auto wheel = client.collect([](const auto& events) {
    int presses = 0;
    for (const auto& e : events)
      presses += e.type == ButtonPress;
    return presses >= 3;
  });
  std::vector<unsigned> buttons;
  for (const auto& e : wheel)
    if (e.type == ButtonPress) buttons.push_back(e.xbutton.button);
  // The X headers name buttons only up to 5, hence the bare 7.
  EXPECT_EQ(buttons, (std::vector<unsigned>{Button4, Button4, 7}));

  // A key by its X keycode, then text from an input method.
  client.drain();
  const quint32 keyB = 48 + 8;  // evdev KEY_B, as X numbers it
  sendKey(view, true, Qt::Key_B, keyB, QStringLiteral("b"));
  sendKey(view, false, Qt::Key_B, keyB, QStringLiteral("b"));
  QInputMethodEvent composed;
  composed.setCommitString(QStringLiteral("olá, mundo técnico"));
  QApplication::sendEvent(view, &composed);
  auto typed = client.collect([](const auto& events) {
    int presses = 0;
    for (const auto& e : events)
      presses += e.type == KeyPress;
    // One press for the "b" and one for each of the 18 characters of the composed text makes 19.
    return presses >= 19;
  });
  EXPECT_EQ(XClient::typedText(typed), "bolá, mundo técnico");

  // A chord, keys down in order and up in reverse; then a long text from the command-line tool,
  // which goes in pieces the agent accepts.
  client.drain();
  // Four names go in but three keys are expected: "Ctrl+C" isn't the name of a single key and is
  // left out, while the names around it are still pressed. The third release ends the wait, as it
  // is the last of the six events.
  page_->sendCombo({QStringLiteral("ControlLeft"), QStringLiteral("ShiftLeft"), QStringLiteral("Ctrl+C"),
                    QStringLiteral("Escape")});
  auto chord = client.collect([](const auto& events) {
    int releases = 0;
    for (const auto& e : events)
      releases += e.type == KeyRelease;
    return releases >= 3;
  });
  std::vector<std::pair<int, KeySym>> order;
  // Index 0 asks for the unshifted symbol, so the Shift held in the chord doesn't change what
  // Escape is read as.
  for (auto& e : chord)
    if (e.type == KeyPress || e.type == KeyRelease) order.emplace_back(e.type, XLookupKeysym(&e.xkey, 0));
  EXPECT_EQ(order, (std::vector<std::pair<int, KeySym>>{{KeyPress, XK_Control_L},
                                                        {KeyPress, XK_Shift_L},
                                                        {KeyPress, XK_Escape},
                                                        {KeyRelease, XK_Escape},
                                                        {KeyRelease, XK_Shift_L},
                                                        {KeyRelease, XK_Control_L}}));
  client.drain();
  const QString sentence =
      QStringLiteral("uma frase com acentuação, bem mais longa que vinte e quatro bytes");
  PageResult typedByTool = await([&](PageCallback done) {
    page_->aiInput({QVariantMap{{"action", "text"}, {"text", sentence}}}, done);
  });
  EXPECT_EQ(typedByTool.value, QVariant(true));
  auto longText = client.collect([&](const auto& events) {
    int presses = 0;
    for (const auto& e : events)
      presses += e.type == KeyPress;
    // The size counts UTF-16 units, which here equals the number of characters and so of key
    // presses. Counting UTF-8 bytes would wait for too many, since each accented letter takes two.
    return presses >= int(sentence.size());
  });
  EXPECT_EQ(XClient::typedText(longText), sentence.toStdString());

  // The command-line tool's view of the session.
  PageResult info = await([&](PageCallback done) { page_->aiInfo(done); });
  EXPECT_EQ(info.value.toMap().value("joined").toBool(), true);
  EXPECT_EQ(info.value.toMap().value("width").toInt(), 1024);
  PageResult frameInfo = await([&](PageCallback done) { page_->aiFrameInfo(done); });
  const QString hash = frameInfo.value.toMap().value("hash").toString();
  // The hash is 16 lowercase hex digits, the text form of 64 bits.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(hash).hasMatch()) << hash.toStdString();
  PageResult frame = await([&](PageCallback done) { page_->aiFrame(done); });
  auto jpeg = encoding::base64Decode(frame.value.toMap().value("b64").toString().toStdString());
  ASSERT_TRUE(jpeg);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  PageResult input = await([&](PageCallback done) {
    // These coordinates are remote pixels. The widget still has its 100 px bars, yet the pointer
    // is expected at exactly (20, 30), with no offset.
    page_->aiInput({QVariantMap{{"action", "move"}, {"x", 20}, {"y", 30}}}, done);
  });
  EXPECT_EQ(input.value, QVariant(true));
  EXPECT_TRUE(pumpUntil([&] { return client.pointer() == std::pair{20, 30}; }, 5s));

  // Clipboard both ways, with xclip as the other program on the remote display.
  PageResult set =
      await([&](PageCallback done) { page_->setClipboardAwaited(QStringLiteral("do técnico"), done); });
  EXPECT_EQ(set.value, QVariant(true));
  RunResult pasted;
  // Each try starts a new xclip, because a single one reads the selection once and exits. The last
  // output is kept outside the lambda so that a failure can print it.
  EXPECT_TRUE(pumpUntil(
      [&] {
        pasted = run({.args = {"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                      .env = {{"DISPLAY", display_->display()}}},
                     5s);
        return pasted.out == "do técnico";
      },
      10s))
      << pasted.out;
  {
    // An X selection is served by the program that owns it, so this xclip has to stay alive while
    // the agent reads. With -quiet it stays in the foreground instead of forking away, and the
    // scope holds it until the checks are over.
    Process xclip({.args = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"},
                   .env = {{"DISPLAY", display_->display()}},
                   .pipeStdin = true});
    xclip.writeStdin("da máquina");
    // xclip reads its input up to the end of file before offering it, so the pipe must be closed.
    xclip.closeStdin();
    std::size_t from = 0;
    std::optional<QVariantMap> copied;
    // Passes over clipboard messages with other text. message() sets `from` to the index it found,
    // and the increment moves past it: a mismatch at 12 resumes the search at 13. The loop ends on
    // the right text or when 10 seconds bring nothing.
    while ((copied = message("clipboard", &from, from, 10s)) && copied->value("text") != "da máquina")
      ++from;
    ASSERT_TRUE(copied);
    PageResult remote = await([&](PageCallback done) { page_->aiClipboard(done); });
    EXPECT_EQ(remote.value.toMap().value("text").toString(), "da máquina");
  }

  // Chat both ways.
  page_->chat(QStringLiteral("bom dia"));
  EXPECT_TRUE(pumpUntil([&] { return api("GET", "/api/chat").body.find("bom dia") != std::string::npos; }));
  EXPECT_EQ(api("POST", "/api/chat", Json{{"text", "olá técnico"}}.dump()).status, 204);
  // The search covers the whole session, so this also shows that the line the page sent itself
  // didn't come back as a "chat" message.
  auto line = message("chat");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("text").toString(), "olá técnico");

  EXPECT_EQ(agentStatus().value("action", ""), "em sessão");
  page_->stop();
  EXPECT_TRUE(message("stopped"));
  // A stop asked for on this side is reported as "stopped" alone; "ended" is what the page sends
  // when the connection closes under a live session.
  EXPECT_FALSE(message("ended", nullptr, 0, 300ms));
  EXPECT_TRUE(pumpUntil([&] { return agentStatus().value("action", "") == "pronto"; }));
}

TEST_F(PageOnRealAgent, FilesThereAndBackAndTheListing) {
  openLive();
  // With pieces of 262144 bytes this makes 12 full ones and a last one of 5 bytes, so the short
  // tail is covered as well.
  std::string bytes(3 * 1024 * 1024 + 5, '\0');  // more than the 1 MiB in flight
  // The pattern starts 7, 38, 69 and runs through all 256 byte values, zero included, so text
  // handling or a cut at a null byte would show.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 31 + 7);

  PageResult begun =
      await([&](PageCallback done) { page_->fileBegin("ida.bin", qint64(bytes.size()), done); });
  ASSERT_TRUE(begun.ok());
  // An accepted start carries no value. A refusal comes as a text in the value, as the second call
  // shows while the first transfer is open.
  EXPECT_FALSE(begun.value.isValid());
  PageResult busy = await([&](PageCallback done) { page_->fileBegin("outro.bin", 1, done); });
  EXPECT_EQ(busy.value.toString(), "Já há uma transferência em andamento.");
  // The highest total the page has reported as received so far, or 0 before the first progress
  // message.
  auto acknowledged = [&] {
    qint64 most = 0;
    for (const auto& body : seen_)
      if (body.value("type") == "file" && body.value("state") == "progress")
        most = std::max(most, body.value("sent").toLongLong());
    return most;
  };
  for (std::size_t at = 0; at < bytes.size(); at += 262144) {
    const QByteArray piece = QByteArray::fromStdString(bytes.substr(at, 262144)).toBase64();
    ASSERT_TRUE(await([&](PageCallback done) { page_->fileChunk(piece, done); }).ok());
    // A piece is answered only while less than 1 MiB is on its way unacknowledged.
    const qint64 sent = qint64(std::min(bytes.size(), at + 262144));
    // After three pieces 786432 bytes are out, which is still under the limit. The fourth makes
    // exactly 1048576, so its answer has to wait until something has been acknowledged.
    EXPECT_LT(sent - acknowledged(), 1024 * 1024) << "after " << sent;
  }
  ASSERT_TRUE(await([&](PageCallback done) { page_->fileEnd(done); }).ok());
  std::size_t doneAt = 0;
  auto stored = message("file", &doneAt);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value("state").toString(), "start");
  ASSERT_TRUE(pumpUntil([&] {
    return !seen_.empty() && seen_.back().value("type") == "file" && seen_.back().value("state") == "done";
  }));
  EXPECT_EQ(seen_.back().value("sent").toLongLong(), qint64(bytes.size()));
  const std::string folder = agent_.home() + "/Downloads/Tembrix Remote";
  EXPECT_EQ(readFile(folder + "/ida.bin"), bytes);

  PageResult listing =
      await([&](PageCallback done) { page_->listFiles(QString::fromStdString(folder), done); });
  ASSERT_TRUE(listing.ok()) << listing.error->toStdString();
  bool listed = false;
  for (const QVariant& entry : listing.value.toMap().value("entries").toList())
    listed = listed || (entry.toMap().value("name") == "ida.bin" &&
                        entry.toMap().value("size").toLongLong() == qint64(bytes.size()));
  EXPECT_TRUE(listed);
  EXPECT_EQ(listing.value.toMap().value("parent").toString().toStdString(), agent_.home() + "/Downloads");
  PageResult missing =
      await([&](PageCallback done) { page_->listFiles(QString::fromStdString(folder + "/nada"), done); });
  EXPECT_FALSE(missing.ok());

  // Marks where the download's messages begin, so the scans below start after the upload's.
  const std::size_t before = seen_.size();
  page_->download(QString::fromStdString(folder + "/ida.bin"));
  std::size_t endAt = 0;
  std::optional<QVariantMap> end;
  // A failure ends the wait too, so that its message is printed at once instead of after a
  // timeout.
  ASSERT_TRUE(pumpUntil([&] {
    for (std::size_t i = before; i < seen_.size(); ++i)
      if (seen_[i].value("type") == "download" &&
          (seen_[i].value("state") == "done" || seen_[i].value("state") == "failed")) {
        end = seen_[i], endAt = i;
        return true;
      }
    return false;
  }));
  EXPECT_EQ(end->value("state").toString(), "done") << end->value("message").toString().toStdString();
  std::string received;
  qint64 lastGot = 0;
  // Replays the messages in order and rebuilds the file. After each chunk "got" must equal the
  // bytes decoded so far, so a lost, repeated or miscounted chunk shows at the place where it
  // happened.
  for (std::size_t i = before; i < endAt; ++i) {
    if (seen_[i].value("type") != "download") continue;
    if (seen_[i].value("state") == "begin") {
      EXPECT_EQ(seen_[i].value("name").toString(), "ida.bin");
      EXPECT_EQ(seen_[i].value("size").toLongLong(), qint64(bytes.size()));
    }
    if (seen_[i].value("state") != "chunk") continue;
    received += *encoding::base64Decode(seen_[i].value("b64").toString().toStdString());
    EXPECT_EQ(seen_[i].value("got").toLongLong(), qint64(received.size()));
    lastGot = seen_[i].value("got").toLongLong();
  }
  EXPECT_EQ(lastGot, qint64(bytes.size()));
  EXPECT_EQ(received, bytes);
}

TEST_F(PageOnRealAgent, SilentAgentRunsOutTheTransferAndListingLimits) {
  auto time = std::make_shared<FakePageTimers::Shared>();
  open(password_, time);
  ASSERT_TRUE(message("approval"));
  approve(true);
  ASSERT_TRUE(message("firstFrame"));
  // From here on nothing the page sends reaches the agent within the test.
  server_->setFaults({{"delayMs", {{"viewerToAgent", 600000}}}});

  std::optional<PageResult> listing;
  page_->listFiles(QStringLiteral("/"), [&](PageResult r) { listing = r; });
  // A condition that stays false simply runs the event loop for 100 ms, which lets the request go
  // out before the clock is moved.
  pumpUntil([] { return false; }, 100ms);
  // The listing limit is 20 seconds: nothing may have happened at 19, and one more second brings
  // the error.
  advanceTime(*time, 19s);
  pumpUntil([] { return false; }, 100ms);
  EXPECT_FALSE(listing);
  advanceTime(*time, 1s);
  ASSERT_TRUE(pumpUntil([&] { return listing.has_value(); }));
  EXPECT_EQ(listing->error, QStringLiteral("O computador remoto não respondeu."));

  // The start is accepted although nothing reaches the agent, so its answer doesn't depend on a
  // reply from there.
  ASSERT_TRUE(await([&](PageCallback done) { page_->fileBegin("lento.bin", 10, done); }).ok());
  // Taken after the start was answered, so the first "file" message found from here is expected to
  // be the failure.
  std::size_t from = seen_.size();
  advanceTime(*time, 60s);
  auto failed = message("file", nullptr, from);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->value("state").toString(), "failed");
  EXPECT_EQ(failed->value("message").toString(), "O computador remoto parou de responder.");

  from = seen_.size();
  page_->download(QStringLiteral("/etc/hostname"));
  // The download limit is 90 seconds, approached in the same way: silence at 89, then failure with
  // one more.
  advanceTime(*time, 89s);
  EXPECT_FALSE(message("download", nullptr, from, 200ms));
  advanceTime(*time, 1s);
  auto gaveUp = message("download", nullptr, from);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->value("state").toString(), "failed");
  EXPECT_EQ(gaveUp->value("message").toString(), "O computador remoto parou de responder.");

  from = seen_.size();
  page_->download(QStringLiteral("/etc/hostname"));
  // fileCancel also ends a download. The result is a "failed" message with its own text, and it
  // comes without moving the fake clock.
  page_->fileCancel();
  auto cancelled = message("download", nullptr, from);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->value("state").toString(), "failed");
  EXPECT_EQ(cancelled->value("message").toString(), "Download cancelado.");
}

TEST_F(PageOnRealAgent, WrongPasswordAndRefusalFailWithTheirCauses) {
  // Picks the other value if the agent's password happens to be the first, so the one sent is
  // certain to be wrong.
  open(password_ == "00000000" ? "11111111" : "00000000");
  auto wrong = message("failed");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->value("message").toString().contains("senha"))
      << wrong->value("message").toString().toStdString();
  EXPECT_EQ(wrong->value("cause").toString(), "wrongPassword");
  // A wrong password fails before anyone at the remote computer is asked.
  EXPECT_FALSE(message("approval", nullptr, 0, 100ms));

  // Without this the wait for "failed" below would find the message of the first attempt.
  seen_.clear();
  open(password_);
  ASSERT_TRUE(message("approval"));
  approve(false);
  auto refused = message("failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("message").toString(), "O acesso foi recusado no computador remoto.");
  EXPECT_EQ(refused->value("cause").toString(), "refused");
  EXPECT_FALSE(message("joined", nullptr, 0, 100ms));
}

TEST_F(PageOnRealAgent, TamperingAndALostRelayEndTheSession) {
  XClient client(display_->display());
  client.fill(0, 0, client.width(), client.height(), 0x000000);
  // The relay flips a bit of the agent's third sealed message: a frame after the first.
  server_->setFaults({{"binary", {{{"from", "agent"}, {"index", 3}, {"action", "flip"}, {"bit", 100}}}}});
  openLive();
  // Changes the picture, which gives the agent a new frame to send after the first.
  client.fill(0, 0, 300, 300, 0xFFFFFF);
  auto tampered = message("failed");
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->value("cause").toString(), "tampered");
  EXPECT_EQ(tampered->value("message").toString(),
            "A conexão foi adulterada no caminho e foi encerrada por segurança.");

  // Clears the first session's messages, which would otherwise satisfy openLive() at once and
  // break the check that no "failed" follows.
  seen_.clear();
  server_->setFaults(
      {{"close", {{{"side", "viewer"}, {"when", "message"}, {"from", "agent"}, {"index", 8}}}}});
  openLive();
  // Keeps the picture changing so that the agent goes on sending until its eighth message closes
  // the viewer's side. Even rounds paint green and odd ones white; green comes first because the
  // square is still white from before. Each round waits up to 200 ms for the end.
  for (int i = 0; i < 20 && !message("ended", nullptr, 0, 200ms); ++i)
    client.fill(0, 0, 300, 300, i % 2 ? 0xFFFFFF : 0x00FF00);
  auto ended = message("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("cause").toString(), "closedWhileLive");
  EXPECT_FALSE(message("failed", nullptr, 0, 100ms));
  // Nothing is offered any more once the session is over.
  PageResult info = await([&](PageCallback done) { page_->aiInfo(done); });
  EXPECT_EQ(info.value.toMap().value("joined").toBool(), false);
  PageResult refused = await([&](PageCallback done) { page_->fileBegin("x", 1, done); });
  EXPECT_EQ(refused.value.toString(), "A sessão não está ativa.");
}

TEST_F(PageOnRealAgent, TheSessionModelRunsItsWholeRoadOnThePage) {
  TempDir downloads;
  SessionServices services = SessionServices::system();
  // Downloads land in a temporary folder and the file manager isn't opened. The folder is captured
  // by reference; it is declared before the model and so outlives it.
  services.downloadsFolder = [&] { return QString::fromStdString(downloads.path()); };
  services.showInFolder = [](const QString&) {};
  // The model makes its own page through this factory, so page_ and seen_ stay empty here and
  // progress is read from the model's phase.
  SessionModel model([] { return makeNativeSessionPage(); }, services);
  model.start(SessionConfig(QString::fromStdString(server_->relayUrl()),
                            QString::fromStdString(server_->accessKey()), QString::fromStdString(machineId_),
                            QString::fromStdString(password_), QString(), false));
  ASSERT_TRUE(pumpUntil([&] { return model.phase().is(SessionPhase::Kind::awaitingApproval); }));
  approve(true);
  ASSERT_TRUE(pumpUntil([&] { return model.phase().is(SessionPhase::Kind::live); }));
  EXPECT_EQ(model.remoteWidth(), 1024);
  EXPECT_TRUE(model.downloadSupported());
  EXPECT_NE(model.screenWidget(), nullptr);

  // The stream in the block below is a temporary, closed at the end of its statement, so the file
  // is complete on disk before the download is asked for.
  const std::string remote = agent_.home() + "/notas.txt";
  { std::ofstream(remote) << "linha um\nlinha dois\n"; }
  model.download(QString::fromStdString(remote));
  // There may be no transfer yet when the first check runs, so its presence is tested before its
  // state.
  ASSERT_TRUE(
      pumpUntil([&] { return model.transfer() && model.transfer()->state == SessionTransfer::State::done; }));
  EXPECT_EQ(readFile(downloads.file("notas.txt")), "linha um\nlinha dois\n");

  EXPECT_EQ(agentStatus().value("action", ""), "em sessão");
  model.stop();
  EXPECT_TRUE(pumpUntil([&] { return agentStatus().value("action", "") == "pronto"; }));
  EXPECT_TRUE(model.phase().is(SessionPhase::Kind::live));  // stopping keeps the phase
}

}  // namespace
}  // namespace vn::testing
