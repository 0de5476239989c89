// Capture, permission checks and survival of a lost server, on a private Xvfb.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/clipboard.h"
#include "cmd/agent/native/frame.h"
#include "cmd/agent/native/frame_stream.h"
#include "cmd/agent/native/input.h"
#include "cmd/agent/native/permissions.h"
#include "tests/native/stepping_clock.h"
#include "tests/native/x_client.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vn::native {
namespace {

using vn::testing::SteppingClock;
using vn::testing::XClient;
using vn::testing::Xvfb;

// RGB of a pixel in a captured view.
std::array<int, 3> rgbAt(const ImageView& image, int x, int y) {
  // Rows are stride bytes apart, and a pixel takes four bytes. The cast keeps the row offset from
  // overflowing int.
  const uint8_t* p = image.pixels + static_cast<size_t>(y) * image.stride + x * 4;
  if (image.order == PixelOrder::bgrx) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// Reads the size from the JPEG header first, because the output buffer depends on it. Pitch 0
// packs the rows tightly, so pixel (x, y) starts at (y * width + x) * 3.
std::vector<uint8_t> decodeRgb(const std::vector<uint8_t>& jpeg, int& width, int& height) {
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0);
  tjDestroy(handle);
  return rgb;
}

// One server and one painted screen serve the whole suite. A test that draws has to restore the
// backdrop, and each test places the pointer itself before capturing.
class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb(1280, 800);
    client = new XClient(xvfb->display());
    client->fill(0, 0, 1280, 800, 0x2040a0);     // blue backdrop
    client->fill(100, 100, 200, 150, 0xe01010);  // red patch
    client->fill(900, 500, 240, 200, 0x10c020);  // green patch
  }
  static void TearDownTestSuite() {
    // The client goes first, so that it closes its connection while the server is still running.
    delete client;
    delete xvfb;
  }
  static Xvfb* xvfb;
  static XClient* client;
};
Xvfb* CaptureTest::xvfb = nullptr;
XClient* CaptureTest::client = nullptr;

TEST_F(CaptureTest, GrabsTheDrawnPatchesAndThePointer) {
  auto capturer = makeScreenCapturer(xvfb->display());
  ASSERT_TRUE(capturer->screenAllowed());
  // Parks the pointer near the corner, away from the three sampled points, so that its image
  // cannot alter their colours.
  client->warpPointer(1270, 790);
  auto away = capturer->capture();
  ASSERT_TRUE(away.ok()) << away.error().text;
  EXPECT_EQ(away->width, 1280);
  EXPECT_EQ(away->height, 800);
  // The centre of the red patch: 100 + 200 / 2 and 100 + 150 / 2.
  EXPECT_EQ(rgbAt(*away, 200, 175), (std::array<int, 3>{0xe0, 0x10, 0x10}));
  EXPECT_EQ(rgbAt(*away, 1000, 600), (std::array<int, 3>{0x10, 0xc0, 0x20}));
  EXPECT_EQ(rgbAt(*away, 640, 300), (std::array<int, 3>{0x20, 0x40, 0xa0}));
  const uint64_t awayHash = frameHash(*away);

  // The pointer over a plain area changes pixels around its hot spot, and so the hash.
  client->warpPointer(640, 300);
  auto over = capturer->capture();
  ASSERT_TRUE(over.ok());
  int changed = 0;
  // Counts changed pixels in a 40 by 40 window around the pointer rather than comparing a shape,
  // since the cursor image may vary.
  for (int y = 280; y < 320; ++y) {
    for (int x = 620; x < 660; ++x)
      changed += rgbAt(*over, x, y) != std::array<int, 3>{0x20, 0x40, 0xa0};
  }
  EXPECT_GT(changed, 10) << "no cursor drawn near the pointer";
  EXPECT_NE(frameHash(*over), awayHash);
}

TEST_F(CaptureTest, FramesDecodeToThePatchesAndUnchangedScreensCostNoEncoding) {
  client->warpPointer(1279, 799);
  FramePipeline pipeline(makeScreenCapturer(xvfb->display()));
  // A previous hash of 0 stands for no earlier frame. At 960 wide the 1280 by 800 screen shrinks
  // by 3/4, to 960 by 600.
  auto frame = pipeline.captureScreen(0, 960, 62);
  ASSERT_TRUE(frame.ok()) << frame.error().text;
  ASSERT_EQ(frame->width, 960);
  ASSERT_EQ(frame->height, 600);
  int width = 0, height = 0;
  const auto rgb = decodeRgb(frame->jpeg, width, height);
  ASSERT_EQ(width, 960);
  // Compares with a tolerance of 20 per channel, because JPEG is lossy and scaling blends
  // neighbouring pixels.
  auto near = [&](int x, int y, std::array<int, 3> want) {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(p[i], want[i], 20) << x << "," << y;
  };
  // The patch centre (200, 175) maps to 150 and 131.25, so the sample is taken at row 131.
  near(150, 131, {0xe0, 0x10, 0x10});  // red patch, scaled by 3/4
  near(765, 450, {0x10, 0xc0, 0x20});
  near(480, 300, {0x20, 0x40, 0xa0});
  // Keeps the picture in the test output directory, where a person can look at it.
  std::ofstream(vn::testing::outputDir() + "/native-capture-960.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(frame->jpeg.data()),
             static_cast<std::streamsize>(frame->jpeg.size()));

  // Handing back the hash of the last frame lets the pipeline report an unchanged screen without a
  // new picture.
  auto same = pipeline.captureScreen(frame->hash, 960, 62);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->unchanged());
  // Sixteen pixels are enough to change the hash, since it is taken from the captured screen and
  // not from the JPEG.
  client->fill(10, 10, 4, 4, 0xffffff);
  auto changed = pipeline.captureScreen(frame->hash, 960, 62);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->unchanged());
  // Paints the square over with the backdrop colour, because the other tests share this screen.
  client->fill(10, 10, 4, 4, 0x2040a0);
}

TEST(LargeScreen, LevelsGiveTheirWidthsAndASmallScreenIsNotEnlarged) {
  Xvfb large(2560, 1600);
  FramePipeline pipeline(makeScreenCapturer(large.display()));
  // Requested widths with the sizes they give on a 2560 by 1600 screen. Asking for 1920 yields
  // 1600 by 1000, the same as asking for 1600.
  const std::pair<int, FrameSize> levels[] = {
      {1920, {1600, 1000}}, {1600, {1600, 1000}}, {1280, {1280, 800}}, {960, {960, 600}}};
  for (const auto& [width, size] : levels) {
    auto frame = pipeline.captureScreen(0, width, 62);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ((FrameSize{frame->width, frame->height}), size) << width;
    int w = 0, h = 0;
    decodeRgb(frame->jpeg, w, h);
    EXPECT_EQ((FrameSize{w, h}), size);
  }
  Xvfb small(1280, 800);
  FramePipeline smallPipeline(makeScreenCapturer(small.display()));
  // The request is wider than the screen, so the frame keeps the screen's own size.
  auto frame = smallPipeline.captureScreen(0, 1920, 62);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ((FrameSize{frame->width, frame->height}), (FrameSize{1280, 800}));
}

// The real capturer, counting its grabs.
class CountingCapturer final : public ScreenCapturer {
 public:
  explicit CountingCapturer(std::unique_ptr<ScreenCapturer> inner) : inner_(std::move(inner)) {}
  int grabs() const { return grabs_; }
  bool screenAllowed() override { return inner_->screenAllowed(); }
  void requestScreen() override { inner_->requestScreen(); }
  Result<ImageView> capture() override {
    // Counted before the call, so a grab that fails counts as well.
    ++grabs_;
    return inner_->capture();
  }
  // Passed on without counting: asking whether something changed is what lets a quiet tick avoid a
  // grab.
  bool unchangedSinceCapture() override { return inner_->unchangedSinceCapture(); }

 private:
  std::unique_ptr<ScreenCapturer> inner_;
  // Atomic because the stream's worker counts while the test thread reads.
  std::atomic<int> grabs_{0};
};

// A still screen streamed tick by tick on a stepped clock: with DAMAGE the quiet ticks grab
// nothing, without it every tick grabs; either way nothing is sent until the screen changes, and
// a drawing or a pointer move then reaches the viewer on the very next tick.
TEST(ChangeReports, AChangeAfterAQuietPeriodIsSentOnTheNextTick) {
  for (const bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "with DAMAGE" : "without DAMAGE");
    // Each round gets its own server, since an extension can only be switched off when the server
    // starts.
    Xvfb xvfb(640, 400, 24,
              damage ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "DAMAGE"});
    XClient client(xvfb.display());
    client.fill(0, 0, 640, 400, 0x2040a0);
    client.warpPointer(630, 390);
    // Shared, so that the test can still read the count while the pipeline uses the capturer.
    auto capturer = std::make_shared<CountingCapturer>(makeScreenCapturer(xvfb.display()));
    FramePipeline pipeline(capturer);
    auto clock = std::make_shared<SteppingClock>();
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
    FrameStreamHooks hooks;
    hooks.current = [] { return true; };
    hooks.captureScreen = [&](uint64_t previous, int width, int quality) {
      return pipeline.captureScreen(previous, width, quality);
    };
    // No capture should fail here, so a failure reported from the worker fails the test.
    hooks.captureFailed = [](const std::string& text) { ADD_FAILURE() << text; };
    hooks.captureSucceeded = [] {};
    hooks.announce = [](int, int) { return true; };
    hooks.sendFrame = [&](std::vector<uint8_t> jpeg) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(jpeg));
      return true;
    };
    auto framesSent = [&] {
      std::lock_guard lock(mutex);
      return frames.size();
    };
    FrameStream stream(std::make_shared<ViewerVideo>(clock), std::move(hooks), clock);
    CancelSignal cancel;
    std::thread worker([&] { stream.run(cancel); });
    ASSERT_TRUE(clock->waitForSleeps(1));
    ASSERT_EQ(framesSent(), 1u);

    constexpr int kQuietTicks = 20;
    for (int i = 0; i < kQuietTicks; ++i)
      clock->step(kStreamTick);
    EXPECT_EQ(framesSent(), 1u);
    if (damage) {
      // Allows the first grab and one more; 20 quiet ticks with a grab each would give 21.
      EXPECT_LE(capturer->grabs(), 2) << "quiet ticks must not grab";
    } else {
      EXPECT_EQ(capturer->grabs(), 1 + kQuietTicks);
    }

    client.fill(200, 100, 120, 80, 0xe01010);
    clock->step(kStreamTick);
    ASSERT_EQ(framesSent(), 2u);
    {
      std::lock_guard lock(mutex);
      int width = 0, height = 0;
      const auto rgb = decodeRgb(frames.back(), width, height);
      ASSERT_EQ(width, 640);
      // The centre of the new patch, 200 + 60 and 100 + 40. The 640-wide screen is not scaled, so
      // screen and picture coordinates agree.
      const uint8_t* patch = &rgb[(static_cast<size_t>(140) * width + 260) * 3];
      EXPECT_NEAR(patch[0], 0xe0, 20);
      EXPECT_NEAR(patch[2], 0x10, 20);
    }
    // After the change the stream has to settle again: the new picture becomes the reference and
    // is not sent a second time.
    for (int i = 0; i < kQuietTicks; ++i)
      clock->step(kStreamTick);
    EXPECT_EQ(framesSent(), 2u);

    client.warpPointer(320, 300);  // over the plain backdrop: only the drawn pointer changes
    clock->step(kStreamTick);
    EXPECT_EQ(framesSent(), 3u);

    // The hooks refer to locals of this loop body, so the worker has to finish before they go out
    // of scope.
    cancel.cancel();
    worker.join();
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old value is copied into a string first,
  // because setenv and unsetenv may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist. It is then removed again rather than set
    // to an empty string, which programs can tell apart.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer, not a copy, so the name has to outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Permissions, NoDisplayOrAWaylandSessionMeansNoAccess) {
  Xvfb xvfb(640, 480);
  // Fixes both session variables first, so that the outcome does not depend on the desktop where
  // the tests run.
  ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv x11Session("XDG_SESSION_TYPE", "x11");
  {
    auto screen = makeScreenCapturer(xvfb.display());
    auto input = makeInputBackend(xvfb.display());
    EXPECT_TRUE(preparePlatformPermissions(*screen, *input).ok());
  }
  {
    auto screen = makeScreenCapturer(":4093");  // nothing listens there
    auto input = makeInputBackend(":4093");
    const Status status = preparePlatformPermissions(*screen, *input);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text,
              "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest "
              "e XFixes e tente novamente");
    EXPECT_FALSE(input->accessibilityAllowed());
    // Takes ownership of the capturer, so screen must not be used after this line.
    FramePipeline pipeline(std::move(screen));
    auto frame = pipeline.captureScreen(0, 1920, 62);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().text,
              "autorize Gravação da Tela para o agente numa sessão X11 (não Wayland) com as extensões XTest "
              "e XFixes");
  }
  // Either variable alone is enough to refuse access, although the X server itself can be reached.
  // The inner scope puts the X11 values back after each round, so the two cases do not mix.
  for (auto [name, value] :
       {std::pair{"WAYLAND_DISPLAY", "wayland-0"}, std::pair{"XDG_SESSION_TYPE", "wayland"}}) {
    ScopedEnv wayland(name, value);
    auto screen = makeScreenCapturer(xvfb.display());
    auto input = makeInputBackend(xvfb.display());
    EXPECT_FALSE(screen->screenAllowed()) << name;
    EXPECT_FALSE(input->accessibilityAllowed()) << name;
  }
}

TEST(LostServer, EveryPieceFailsSoftlyAndTheProcessLivesOn) {
  auto xvfb = std::make_unique<Xvfb>(640, 480);
  auto screen = makeScreenCapturer(xvfb->display());
  auto backend = std::shared_ptr<InputBackend>(makeInputBackend(xvfb->display()));
  auto clipboard = makeClipboard(xvfb->display());
  // Opens all three connections while the server is alive, so that the kill below breaks working
  // connections rather than preventing new ones.
  ASSERT_TRUE(screen->capture().ok());
  ASSERT_TRUE(backend->accessibilityAllowed());
  ASSERT_TRUE(clipboard->write("antes").ok());

  xvfb->kill();
  InputInjector injector(backend, systemClock());
  // No result to check here: getting past these calls shows that a lost connection neither throws
  // nor ends the process.
  injector.injectInput(640, 480, {"down", 10, 10});
  injector.injectInput(640, 480, {"text", 0, 0, "", "olá"});
  injector.releaseAllInput();
  auto after = screen->capture();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "falha ao capturar a tela principal");
  EXPECT_FALSE(screen->screenAllowed());
  EXPECT_FALSE(backend->accessibilityAllowed());
  EXPECT_FALSE(clipboard->read(kClipboardReadLimit).ok);
  EXPECT_FALSE(clipboard->write("depois").ok());
  FramePipeline pipeline(std::move(screen));
  auto piped = pipeline.captureScreen(0, 1920, 62);
  ASSERT_FALSE(piped.ok());
  // The pipeline reports missing access, while the capturer itself reported a failed grab above.
  EXPECT_EQ(piped.error().text,
            "autorize Gravação da Tela para o agente numa sessão X11 (não Wayland) com as extensões XTest e "
            "XFixes");
}

// Stands between X clients and a real server: passes each connection's set-up through, then closes
// both sides at the client's first request, as a server that dies while a client opens its display.
class DiesAfterSetup {
 public:
  // Removes the leading colon of the display name to find the server's local socket: ":99" gives
  // /tmp/.X11-unix/X99.
  explicit DiesAfterSetup(const std::string& serverDisplay)
      : serverSocket_("/tmp/.X11-unix/X" + serverDisplay.substr(1)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (number_ = 50; number_ < 500; ++number_) {  // display N listens on TCP port 6000 + N
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(6000 + number_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Stops at the first free port. number_ then holds the display number that display() hands
      // to the clients.
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    }
    ::listen(listener_, 8);
    // Started last, when the listener is ready, because serve() uses it at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~DiesAfterSetup() {
    // The flag comes first, so the loop can end, and the join comes before the close, so that the
    // thread never polls a closed descriptor.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Naming a host makes clients connect over TCP, and so through this relay, instead of using the
  // local socket.
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
  int setupsPassed() const { return setups_; }

 private:
  // A stream may deliver fewer bytes than asked for, so this reads until size is reached. It gives
  // up when the other side closes, on an error, or after five seconds without data.
  static bool readExactly(int fd, char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t got = ::read(fd, data + done, size - done);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  // Forwards exactly size bytes. A short write counts as a failure, which ends the relay for that
  // connection.
  static bool pass(int from, int to, size_t size) {
    std::string bytes(size, '\0');
    return readExactly(from, bytes.data(), size) &&
           ::write(to, bytes.data(), size) == static_cast<ssize_t>(size);
  }
  // Rounds up to a multiple of four, as the X protocol pads its fields: 18 becomes 20, and 20
  // stays 20.
  static size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }
  static size_t little16(const char* at) {
    // The casts to unsigned char prevent sign extension: the bytes 0x90 0x01 must give 0x190 =
    // 400, not a huge number.
    return static_cast<unsigned char>(at[0]) | static_cast<size_t>(static_cast<unsigned char>(at[1])) << 8;
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // Wakes every 50 ms even without a client, so that the destructor's stop flag is noticed
      // soon.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", serverSocket_.c_str());
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        relaySetup(client, server);
      ::close(server);
      ::close(client);
    }
  }

  // Forwards one X connection set-up in both directions. Any early return simply lets serve()
  // close both sockets.
  void relaySetup(int client, int server) {
    char request[12];
    // The first byte names the client's byte order. Only 'l', little-endian, is accepted, because
    // little16 reads the lengths that way.
    if (!readExactly(client, request, sizeof request) || request[0] != 'l') return;
    if (::write(server, request, sizeof request) != sizeof request) return;
    // The header is followed by the authorisation name and data, each padded separately. With
    // lengths 18 and 16, that is 20 + 16 = 36 bytes.
    if (!pass(client, server, padded(little16(request + 6)) + padded(little16(request + 8)))) return;
    char reply[8];
    if (!readExactly(server, reply, sizeof reply) || ::write(client, reply, sizeof reply) != sizeof reply)
      return;
    // The reply gives the length of its remainder in units of four bytes, so a value of 100 means
    // 400 more bytes.
    if (!pass(server, client, 4 * little16(reply + 6))) return;
    // Counted before waiting for the first request, so a client that has its full reply counts
    // even if it then sends nothing.
    ++setups_;
    char first;
    (void)readExactly(client, &first, 1);  // the first request after the set-up: the server "dies"
  }

  std::string serverSocket_;
  int listener_ = -1;
  int number_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> setups_{0};
  std::thread thread_;
};

TEST(LostServer, AServerLostWhileAConnectionOpensEndsNothing) {
  Xvfb xvfb(320, 200);
  // Relays to a real server, so that the clients receive a genuine set-up reply before the
  // connection breaks.
  DiesAfterSetup dying(xvfb.display());
  auto screen = makeScreenCapturer(dying.display());
  auto input = makeInputBackend(dying.display());
  auto clipboard = makeClipboard(dying.display());
  EXPECT_FALSE(screen->capture().ok());
  EXPECT_FALSE(input->accessibilityAllowed());
  EXPECT_FALSE(clipboard->read(kClipboardReadLimit).ok);
  // At least three, not exactly three, since a piece may try to connect more than once.
  EXPECT_GE(dying.setupsPassed(), 3);  // each piece lost its server half-way through opening
  // Nothing was left locked for the connections that follow.
  EXPECT_TRUE(makeScreenCapturer(xvfb.display())->capture().ok());
}

TEST(StoppedServer, ACaptureWaitsAtMostFiveSecondsAndRecoversAfterwards) {
  Xvfb xvfb(320, 200);
  auto screen = makeScreenCapturer(xvfb.display());
  ASSERT_TRUE(screen->capture().ok());
  // A stopped process keeps its sockets open but answers nothing. The client sees no disconnect,
  // so only a time limit can end the wait.
  xvfb.process().signal(SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  auto stuck = screen->capture();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().text, "falha ao capturar a tela principal");
  // The lower bound shows that the wait really ran to its limit instead of failing early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
  xvfb.process().signal(SIGCONT);
  bool recovered = false;
  // The resumed server may need a moment, and the capturer may have to connect again, so up to 50
  // attempts are made with 100 ms between them.
  for (int i = 0; i < 50 && !recovered; ++i) {
    recovered = screen->capture().ok();
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
}

}  // namespace
}  // namespace vn::native
