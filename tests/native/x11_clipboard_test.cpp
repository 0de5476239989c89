// The X11 clipboard against xclip as the other program, and against a second instance of itself.

#include <gtest/gtest.h>

#include "cmd/agent/native/clipboard.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

// After gtest, whose names clash with X macros.
#include <X11/Xlib.h>
#undef Status

namespace vn::native {
namespace {

using namespace std::chrono_literals;
using vn::testing::Process;
using vn::testing::ProcessOptions;
using vn::testing::Xvfb;

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new Xvfb(320, 200); }
  static void TearDownTestSuite() { delete xvfb; }

  std::string xclipOut() {
    auto result = vn::testing::run(
        {{"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard", "-o"}}, 20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  }

  // xclip owning the clipboard with `text`, served in the foreground until it loses it.
  std::unique_ptr<Process> xclipIn(const std::string& text, const std::string& target = "") {
    ProcessOptions options{
        {"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard", "-i", "-quiet"}};
    if (!target.empty()) {
      options.args.push_back("-target");
      options.args.push_back(target);
    }
    options.pipeStdin = true;
    auto process = std::make_unique<Process>(options);
    process->writeStdin(text);
    process->closeStdin();
    return process;
  }

  // Reads until the clipboard shows `expected` (the other program takes a moment to own it).
  ClipboardText readUntil(Clipboard& clipboard, const std::string& prefix,
                          size_t limit = kClipboardReadLimit) {
    ClipboardText read;
    for (int i = 0; i < 100; ++i) {
      read = clipboard.read(limit);
      if (read.ok && read.text.compare(0, prefix.size(), prefix) == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    return read;
  }

  static Xvfb* xvfb;
};
Xvfb* ClipboardTest::xvfb = nullptr;

TEST_F(ClipboardTest, WrittenTextReachesOtherPrograms) {
  auto clipboard = makeClipboard(xvfb->display());
  ASSERT_TRUE(clipboard->write("olá, mundo ✓").ok());
  EXPECT_EQ(xclipOut(), "olá, mundo ✓");
  // Our own text reads back without a round trip through the server.
  EXPECT_EQ(clipboard->read(kClipboardReadLimit).text, "olá, mundo ✓");

  // Large enough to go out in pieces.
  std::string large;
  for (int i = 0; large.size() < 700'000; ++i)
    large += "linha " + std::to_string(i) + " ção\n";
  ASSERT_TRUE(clipboard->write(large).ok());
  EXPECT_EQ(xclipOut(), large);
}

TEST_F(ClipboardTest, TextOfOtherProgramsIsRead) {
  auto clipboard = makeClipboard(xvfb->display());
  auto xclip = xclipIn("copiado no outro programa ñ");
  auto read = readUntil(*clipboard, "copiado");
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.text, "copiado no outro programa ñ");

  // An owner that only speaks Latin-1.
  auto latin1 = xclipIn("caf\xE9 latino", "STRING");
  read = readUntil(*clipboard, "caf");
  EXPECT_EQ(read.text, "café latino");

  // Writing takes the clipboard over from the other program.
  ASSERT_TRUE(clipboard->write("nosso").ok());
  EXPECT_EQ(xclipOut(), "nosso");
}

TEST_F(ClipboardTest, OversizedTextsAreReadToTheLimitAndMarkedIncomplete) {
  auto clipboard = makeClipboard(xvfb->display());
  // Over xclip's own piece size, so it is sent incrementally.
  const std::string huge(1'200'000, 'x');
  auto xclip = xclipIn(huge);
  auto read = readUntil(*clipboard, "xxx");
  EXPECT_TRUE(read.ok);
  EXPECT_FALSE(read.complete);
  EXPECT_EQ(read.text.size(), kClipboardReadLimit);
  EXPECT_FALSE(sendableClipboardText(read));
  // The transfer was taken to its end: the next read works as well.
  auto again = clipboard->read(kClipboardReadLimit);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.text.size(), kClipboardReadLimit);
}

TEST_F(ClipboardTest, LargeTextsCrossBetweenTwoClipboardsIncrementally) {
  auto writer = makeClipboard(xvfb->display());
  auto reader = makeClipboard(xvfb->display());
  // Over one piece in bytes, within the character limit.
  std::string text;
  for (int i = 0; i < 100'000; ++i)
    text += "€";
  ASSERT_TRUE(writer->write(text).ok());
  auto read = readUntil(*reader, "€€€");
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.text, text);
  EXPECT_TRUE(sendableClipboardText(read));
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersIsGivenUpOn) {
  // A client that takes the clipboard and then never reads its events.
  Display* silent = XOpenDisplay(xvfb->display().c_str());
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);
  auto clipboard = makeClipboard(xvfb->display());
  const auto started = std::chrono::steady_clock::now();
  auto read = clipboard->read(kClipboardReadLimit);
  EXPECT_FALSE(read.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Writing still works, and takes the clipboard over.
  ASSERT_TRUE(clipboard->write("de volta").ok());
  EXPECT_EQ(xclipOut(), "de volta");
  XCloseDisplay(silent);
}

TEST_F(ClipboardTest, AnEmptyClipboardReadsAsEmpty) {
  Xvfb fresh(320, 200);
  auto clipboard = makeClipboard(fresh.display());
  auto read = clipboard->read(kClipboardReadLimit);
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.text.empty());
}

}  // namespace
}  // namespace vn::native
