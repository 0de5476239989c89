// The real application controlling the real agent: tembrix-remote on one private X server, signed in
// against the devtools cloud through the session its keyring keeps, connects from the connect panel
// and from a machine row through the devtools relay to varnelo-agent, which shares a second private
// X server; the person approves through the agent's loopback interface. The remote screen is seen in
// the application's window, a click and a key chord land on the remote display, a file sent from the
// toolbar arrives, and the session ends from the toolbar. Screenshots go to the test output folder.

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSettings>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include "foundation/keychain.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/real_agent.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"
// Xlib last: its macros clash with Qt and GoogleTest names.
#include "tests/native/x_client.h"

namespace vn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Where the controls sit inside their windows, at the windows' default sizes with the bundled font
// (no window manager: a window's origin is its content's).
struct Spot {
  int x, y;
};
constexpr Spot kMachinesEntry{110, 142};  // sidebar, main window
constexpr Spot kControlEntry{110, 196};
constexpr Spot kFirstMachineRow{640, 173};
constexpr Spot kKeysButton{594, 45};  // toolbar, session window
constexpr Spot kSendFileButton{949, 45};
constexpr Spot kEndButtonFromRight{65, 45};

// The remote display shows four quadrants of clear, distinct colours.
struct Quadrant {
  const char* name;
  unsigned long rgb;
  bool right, bottom;
};
constexpr Quadrant kQuadrants[] = {{"red", 0xd02828, false, false},
                                   {"green", 0x28b040, true, false},
                                   {"blue", 0x2850d8, false, true},
                                   {"yellow", 0xe8c818, true, true}};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// Where a colour covers the screenshot: the bounding box of the pixels close to it, and how many.
struct Patch {
  Rect box;
  long pixels = 0;
};

Patch patchOf(const QImage& image, unsigned long rgb, const Rect& area) {
  const int r = static_cast<int>((rgb >> 16) & 0xff), g = static_cast<int>((rgb >> 8) & 0xff),
            b = static_cast<int>(rgb & 0xff);
  int left = area.x + area.width, top = area.y + area.height, right = -1, bottom = -1;
  Patch patch;
  for (int y = area.y; y < area.y + area.height && y < image.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = area.x; x < area.x + area.width && x < image.width(); ++x) {
      const QRgb pixel = line[x];
      // JPEG on the way: close, not exact.
      if (std::abs(qRed(pixel) - r) > 36 || std::abs(qGreen(pixel) - g) > 36 ||
          std::abs(qBlue(pixel) - b) > 36)
        continue;
      ++patch.pixels;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (patch.pixels > 0) patch.box = {left, top, right - left + 1, bottom - top + 1};
  return patch;
}

class AppSessionEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "sessionapp_e2e";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
  }

  void SetUp() override {
    appDisplay_ = std::make_unique<Xvfb>(1600, 1000);
    remoteDisplay_ = std::make_unique<Xvfb>(1024, 768);
    server_ = std::make_unique<DevServer>();
    account_ = server_->createAccount(
        {.email = "tecnico-" + std::to_string(getpid()) + "@tembrix.test", .role = "tecnico"});
    ASSERT_TRUE(agent_.start(remoteDisplay_->display(), *server_));
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      if (!app_->exitCode(10s)) app_->kill();
    }
    agent_.stop();
  }

  // The application as a technician finds it after an earlier sign-in: the cloud session and the
  // relay's access key in the keyring, the relay in its settings.
  void launchApp() {
    Keychain::saveSession(QString::fromStdString(account_.token));
    Keychain::save(QString::fromStdString(server_->accessKey()));
    ASSERT_TRUE(Keychain::drain(10s));
    {
      QSettings settings(QString::fromStdString(appHome_.file("config")) + "/Tembrix/Tembrix Remote.conf",
                         QSettings::IniFormat);
      settings.setValue("relay", QString::fromStdString(server_->relayUrl()));
      settings.setValue("saveKey", true);
    }
    ProcessOptions options;
    options.args = {buildPath("cmd/agent/tembrix-remote")};
    options.env = {{"DISPLAY", appDisplay_->display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"HOME", appHome_.path()},
                   {"XDG_CONFIG_HOME", appHome_.file("config")},
                   {"XDG_CACHE_HOME", appHome_.file("cache")},
                   {"XDG_RUNTIME_DIR", appHome_.path()},
                   {"VARNELO_APP_SOCKET", appHome_.file("cli.sock")},
                   {"VARNELO_IDENTITY_FILE", appHome_.file("identity.json")}};
    options.unsetEnv = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "WAYLAND_DISPLAY"};
    app_ = std::make_unique<Process>(options);
    ASSERT_TRUE(app_->started());
    mainWindow_ = findWindow("^Tembrix Remote$");
    ASSERT_FALSE(mainWindow_.empty()) << app_->stderrText();
  }

  RunResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run({.args = std::move(args), .env = {{"DISPLAY", appDisplay_->display()}}}, 20s);
  }

  // The application's top-level windows on screen.
  std::set<std::string> visibleWindows() {
    std::set<std::string> ids;
    std::istringstream lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(app_->pid())}).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.insert(line);
    return ids;
  }

  // xdotool's own --sync gives up at the first X error, which a window closing during the search
  // (the password sheet as the session opens) raises: the search is repeated instead.
  std::string findWindow(const std::string& title) {
    std::string id;
    eventually(
        [&] {
          auto found = xdotool({"search", "--onlyvisible", "--name", title});
          if (found.exitCode == 0) id = found.out.substr(0, found.out.find('\n'));
          return !id.empty();
        },
        20s);
    return id;
  }

  Rect geometry(const std::string& window) {
    Rect rect;
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}).out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") rect.x = value;
      if (key == "Y") rect.y = value;
      if (key == "WIDTH") rect.width = value;
      if (key == "HEIGHT") rect.height = value;
    }
    return rect;
  }

  // A click at a point of the application's display, in screen coordinates.
  void clickAt(int x, int y) {
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  }
  void type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }
  void key(const std::string& name) { xdotool({"key", name}); }

  // The whole of the application's display.
  QImage screenshot() {
    Display* display = XOpenDisplay(appDisplay_->display().c_str());
    if (display == nullptr) return {};
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* shot = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    QImage image;
    if (shot != nullptr) {
      image = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
      for (int y = 0; y < attributes.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        if (shot->bits_per_pixel == 32) {
          std::memcpy(line, shot->data + static_cast<ptrdiff_t>(y) * shot->bytes_per_line,
                      static_cast<size_t>(attributes.width) * 4);
          for (int x = 0; x < attributes.width; ++x)
            line[x] |= 0xff000000u;
        } else {
          for (int x = 0; x < attributes.width; ++x)
            line[x] = static_cast<QRgb>(XGetPixel(shot, x, y)) | 0xff000000u;
        }
      }
      XDestroyImage(shot);
    }
    XCloseDisplay(display);
    return image;
  }

  QImage save(const std::string& name) {
    QImage image = screenshot();
    image.save(QString::fromStdString(outputDir() + "/app-session-" + name + ".png"));
    return image;
  }

  // Waits until the four quadrants show inside `area` of the application's display, in their places,
  // each a good part of the remote screen as the window fits it; the patches found, by quadrant.
  std::vector<Patch> waitForRemoteScreen(const Rect& area, const std::string& shotName) {
    std::vector<Patch> patches;
    const bool seen = eventually(
        [&] {
          const QImage image = screenshot();
          patches.clear();
          for (const Quadrant& quadrant : kQuadrants)
            patches.push_back(patchOf(image, quadrant.rgb, area));
          for (const Patch& patch : patches)
            if (patch.pixels < static_cast<long>(area.width) * area.height / 16) return false;
          const Patch &red = patches[0], &green = patches[1], &blue = patches[2], &yellow = patches[3];
          return red.box.centreX() < green.box.centreX() && blue.box.centreX() < yellow.box.centreX() &&
                 red.box.centreY() < blue.box.centreY() && green.box.centreY() < yellow.box.centreY();
        },
        30s);
    save(shotName);
    if (!seen) {
      ADD_FAILURE() << "the remote screen did not show in the window; see app-session-" << shotName << ".png";
      return {};
    }
    return patches;
  }

  // The keysyms of the key events of one kind, in the order they came.
  static std::vector<KeySym> keys(const std::vector<XEvent>& events, int type) {
    std::vector<KeySym> out;
    for (XEvent event : events)
      if (event.type == type) out.push_back(XLookupKeysym(&event.xkey, 0));
    return out;
  }

  // Ends the session from the toolbar's last item and waits until the window is gone and the agent
  // has left the session.
  void endFromToolbar(const Rect& window, const std::string& title) {
    clickAt(window.x + window.width - kEndButtonFromRight.x, window.y + kEndButtonFromRight.y);
    EXPECT_TRUE(eventually(
        [&] {
          return xdotool({"search", "--onlyvisible", "--name", title}).exitCode != 0;
        },
        15s))
        << "the session window stays open";
    EXPECT_TRUE(eventually([&] { return agent_.action() != "em sessão"; }, 15s)) << agent_.status().dump();
  }

  std::unique_ptr<Xvfb> appDisplay_, remoteDisplay_;
  std::unique_ptr<DevServer> server_;
  DevAccount account_;
  TempDir appHome_;
  LiveAgent agent_;
  std::unique_ptr<Process> app_;
  std::string mainWindow_;
};

TEST_F(AppSessionEndToEnd, ConnectsControlsSendsAFileAndEndsFromTheToolbar) {
  if (HasFatalFailure()) return;
  XClient remote(remoteDisplay_->display());
  const int halfWidth = remote.width() / 2, halfHeight = remote.height() / 2;
  for (const Quadrant& quadrant : kQuadrants)
    remote.fill(quadrant.right ? halfWidth : 0, quadrant.bottom ? halfHeight : 0, halfWidth, halfHeight,
                quadrant.rgb);

  launchApp();
  if (HasFatalFailure()) return;
  const Rect main = geometry(mainWindow_);
  const std::string title = "^Computador " + agent_.machineId().substr(8) + "$";

  // The connect panel ("Controlar" in the sidebar): its ID field takes the keyboard when the panel
  // opens; Return moves on to the password, and Return again connects.
  clickAt(main.x + kControlEntry.x, main.y + kControlEntry.y);
  type(agent_.machineId());
  key("Return");
  type(agent_.password());
  save("connect-panel");
  key("Return");
  std::string session = findWindow(title);
  ASSERT_FALSE(session.empty()) << app_->stderrText();
  ASSERT_TRUE(eventually([&] { return agent_.action() == "pedido"; }, 30s)) << agent_.status().dump();
  save("awaiting-approval");
  ASSERT_TRUE(agent_.approve(true));
  Rect window = geometry(session);
  std::vector<Patch> patches = waitForRemoteScreen(window, "live");
  ASSERT_EQ(patches.size(), 4u);
  EXPECT_EQ(agent_.action(), "em sessão");

  // A click on the yellow quadrant lands there on the remote display.
  remote.drain();
  const Patch& yellow = patches[3];
  clickAt(yellow.box.centreX(), yellow.box.centreY());
  const auto clicks = remote.collect(
      [](const std::vector<XEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const XEvent& e) { return e.type == ButtonRelease; });
      },
      10s);
  const auto press = std::find_if(clicks.begin(), clicks.end(), [](const XEvent& e) {
    return e.type == ButtonPress && e.xbutton.button == Button1;
  });
  ASSERT_NE(press, clicks.end()) << "no click reached the remote display";
  EXPECT_GT(press->xbutton.x, halfWidth);
  EXPECT_GT(press->xbutton.y, halfHeight);

  // "Teclas" → "Ctrl + Shift + Esc (Gerenciador de Tarefas)", the eighth chord of the menu: pressed in
  // order and let go in reverse.
  remote.drain();
  clickAt(window.x + kKeysButton.x, window.y + kKeysButton.y);
  // The menu drops over the green quadrant.
  EXPECT_TRUE(eventually(
      [&] {
        const QRgb pixel = screenshot().pixel(window.x + 700, window.y + 170);
        return std::abs(qGreen(pixel) - 0xb0) > 40;
      },
      10s));
  save("keys-menu");
  for (int step = 0; step < 8; ++step)
    key("Down");
  key("Return");
  const auto chord = remote.collect(
      [](const std::vector<XEvent>& events) { return keys(events, KeyRelease).size() >= 3; }, 10s);
  EXPECT_EQ(keys(chord, KeyPress), (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_Escape}));
  EXPECT_EQ(keys(chord, KeyRelease), (std::vector<KeySym>{XK_Escape, XK_Shift_L, XK_Control_L}));

  // "Enviar arquivo": the file chooser takes a typed path, and the file arrives.
  const std::string sent = appHome_.file("relatorio-mensal.bin");
  std::string content;
  for (int i = 0; i < 24000000; ++i)
    content.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  writeFile(sent, content);
  clickAt(window.x + kSendFileButton.x, window.y + kSendFileButton.y);
  const std::string chooser = findWindow("^O arquivo vai para Downloads");
  ASSERT_FALSE(chooser.empty()) << app_->stderrText();
  xdotool({"windowfocus", "--sync", chooser});
  save("file-chooser");
  type(sent);
  key("Return");
  // The transfer bar comes up from the bottom edge, dark over the blue and yellow quadrants.
  EXPECT_TRUE(eventually(
      [&] {
        const QRgb pixel = screenshot().pixel(window.centreX() - 100, window.y + window.height - 45);
        return qRed(pixel) < 90 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
      },
      15s))
      << "no transfer bar";
  save("file-sending");
  const std::string arrived = agent_.home() + "/Downloads/Tembrix Remote/relatorio-mensal.bin";
  EXPECT_TRUE(eventually(
      [&] { return QFile(QString::fromStdString(arrived)).size() == static_cast<qint64>(content.size()); },
      60s))
      << "nothing arrived at " << arrived;
  save("file-sent");
  QFile received(QString::fromStdString(arrived));
  ASSERT_TRUE(received.open(QIODevice::ReadOnly));
  EXPECT_TRUE(received.readAll().toStdString() == content);

  endFromToolbar(window, title);
  save("ended");

  // Again from the machine list: "Máquinas", then a double click on the machine's row asks for its
  // password.
  clickAt(main.x + kMachinesEntry.x, main.y + kMachinesEntry.y);
  xdotool({"mousemove", "--sync", std::to_string(main.x + kFirstMachineRow.x),
           std::to_string(main.y + kFirstMachineRow.y)});
  const std::set<std::string> before = visibleWindows();
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  std::string sheet;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& id : visibleWindows())
          if (before.count(id) == 0) sheet = id;
        return !sheet.empty();
      },
      15s))
      << "no password sheet";
  xdotool({"windowfocus", "--sync", sheet});
  save("connect-sheet");
  type(agent_.password());
  key("Return");
  session = findWindow(title);
  ASSERT_FALSE(session.empty()) << app_->stderrText();
  ASSERT_TRUE(eventually([&] { return agent_.action() == "pedido"; }, 30s)) << agent_.status().dump();
  ASSERT_TRUE(agent_.approve(true));
  window = geometry(session);
  EXPECT_EQ(waitForRemoteScreen(window, "machine-row-live").size(), 4u);
  endFromToolbar(window, title);
}

}  // namespace
}  // namespace vn::testing
