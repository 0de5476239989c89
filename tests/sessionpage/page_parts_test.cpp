// The native page's parts that need no connection: the key-code table both ways, the pointer
// mapping of both scaling modes, the pieces of typed text and frames that do not decode.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <turbojpeg.h>

#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <atomic>

#include "internal/keys/key_codes.h"
#include "sessionwindow/page/frame_decoder.h"
#include "sessionwindow/page/key_names.h"
#include "sessionwindow/page/remote_screen_view.h"
#include "sessionwindow/page/screen_geometry.h"
#include "sessionwindow/page/text_pieces.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Encodes a picture of one even grey, so a test can recognise a decoded frame by a single pixel.
// The library allocates the output itself because it gets a null buffer, which is why tjFree
// releases it.
std::string jpegOf(int width, int height, unsigned char grey) {
  std::vector<unsigned char> pixels(std::size_t(width) * height * 3, grey);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0),
            0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// The same picture claiming another size in its start-of-frame header.
std::string withAnnouncedSize(std::string jpeg, int width, int height) {
  // Walks the header segments, starting behind the two-byte start-of-image marker. Each segment
  // has a two-byte marker and a big-endian length that counts its own two bytes but not the
  // marker, hence the step of 2 + length.
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // In a start-of-frame segment the height comes before the width, after the marker, the
      // length and one byte of precision. Both are big-endian: 16385 is written as 0x40, 0x01. The
      // compressed data stays untouched.
      jpeg[at + 5] = char(height >> 8), jpeg[at + 6] = char(height & 0xFF);
      jpeg[at + 7] = char(width >> 8), jpeg[at + 8] = char(width & 0xFF);
      return jpeg;
    }
    at += 2 + length;
  }
  ADD_FAILURE() << "no start-of-frame marker";
  return jpeg;
}

TEST(KeyNames, EveryKeyOfTheAgentsTableComesBackFromItsXKeycode) {
  // The number pins the size of the table, so adding or removing a key means changing it here as
  // well.
  ASSERT_EQ(vn::keys::keyNames().size(), 110u);
  for (const std::string& name : vn::keys::keyNames()) {
    const int evdev = *vn::keys::keyCodeForName(name);
    EXPECT_EQ(vn::keys::keyNameForCode(evdev), name);
    // X keycodes lie 8 above the evdev codes. The Qt key is passed as 0, so the name can only come
    // from the native code.
    EXPECT_EQ(keyCodeName(quint32(evdev + 8), 0, {}).toStdString(), name);
  }
  EXPECT_FALSE(vn::keys::keyNameForCode(KEY_PRINT));
  EXPECT_TRUE(keyCodeName(KEY_PRINT + 8, Qt::Key_Print, {}).isEmpty());  // known to X, not to the agent
}

TEST(KeyNames, WithoutANativeCodeQtsKeyValueDecides) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* name;
  };
  // The keypad modifier separates keys that share a Qt value, such as Digit7 and Numpad7. Qt's
  // value does not tell left from right, so Control becomes ControlLeft. An empty name means that
  // the key has none to send.
  const Case cases[] = {
      {Qt::Key_A, {}, "KeyA"},
      {Qt::Key_Z, Qt::ShiftModifier, "KeyZ"},
      {Qt::Key_7, {}, "Digit7"},
      {Qt::Key_7, Qt::KeypadModifier, "Numpad7"},
      {Qt::Key_Return, {}, "Enter"},
      {Qt::Key_Enter, Qt::KeypadModifier, "NumpadEnter"},
      {Qt::Key_F12, {}, "F12"},
      {Qt::Key_Control, Qt::ControlModifier, "ControlLeft"},
      {Qt::Key_Left, {}, "ArrowLeft"},
      {Qt::Key_Apostrophe, {}, "Quote"},
      {Qt::Key_Plus, Qt::KeypadModifier, "NumpadAdd"},
      {Qt::Key_Plus, Qt::ShiftModifier, ""},  // Shift+Equal: the Equal key already went out
      {Qt::Key_Print, {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keyCodeName(0, c.key, c.modifiers).toStdString(), c.name) << c.name;
}

TEST(ScreenGeometry, FitLetterboxesAndOneToOneScrolls) {
  struct Case {
    const char* what;
    ScreenGeometry geometry;
    QPointF widget;
    QPoint remote;
  };
  // Each geometry lists the widget size, the frame size, the remote screen size, whether to fit,
  // and the scroll offset. For the clamped row the scale is 1.6 remote pixels per widget pixel: x
  // is 10 × 1.6 = 16, while y lies above the picture and becomes 0. At 1:1, an 800×600 picture in
  // a 1000×1000 widget starts at (100, 200), so (150, 250) gives (50, 50).
  const Case cases[] = {
      // 1600×900 into 1000×1000: scaled to 1000×562.5, bars of 218.75 above and below.
      {"fit, top-left corner of the picture",
       {{1000, 1000}, {1600, 900}, {1600, 900}, true, {}},
       {0, 218.75},
       {0, 0}},
      {"fit, middle", {{1000, 1000}, {1600, 900}, {1600, 900}, true, {}}, {500, 500}, {800, 450}},
      {"fit, in the bar above: clamped",
       {{1000, 1000}, {1600, 900}, {1600, 900}, true, {}},
       {10, 5},
       {16, 0}},
      {"fit, past the bottom right",
       {{1000, 1000}, {1600, 900}, {1600, 900}, true, {}},
       {1200, 990},
       {1599, 899}},
      // 400×500 into 1000×500: bars of 300 on the left and the right.
      {"fit, pillarbox", {{1000, 500}, {400, 500}, {400, 500}, true, {}}, {300, 0}, {0, 0}},
      {"fit, frame scaled from a larger screen",
       {{800, 450}, {800, 450}, {1920, 1080}, true, {}},
       {400, 225},
       {960, 540}},
      {"1:1, smaller than the widget: centred",
       {{1000, 1000}, {800, 600}, {800, 600}, false, {}},
       {100, 200},
       {0, 0}},
      {"1:1, centred, inside", {{1000, 1000}, {800, 600}, {800, 600}, false, {}}, {150, 250}, {50, 50}},
      {"1:1, scrolled", {{800, 600}, {1600, 900}, {1600, 900}, false, {300, 100}}, {10, 20}, {310, 120}},
      {"1:1, scroll past the end is held",
       {{800, 600}, {1600, 900}, {1600, 900}, false, {5000, 5000}},
       {799, 599},
       {1599, 899}},
      {"no frame yet", {{800, 600}, {}, {}, true, {}}, {10, 10}, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.geometry.remotePixel(c.widget), c.remote) << c.what;

  const ScreenGeometry fit{{1000, 1000}, {1600, 900}, {1600, 900}, true, {}};
  // The scale is the smaller of 1000/1600 and 1000/900, that is 0.625. The height becomes 562.5,
  // and half of the remaining 437.5 is the bar of 218.75.
  EXPECT_EQ(fit.frameRect(), QRectF(0, 218.75, 1000, 562.5));
  EXPECT_EQ(fit.scrollRange(), QSize(0, 0));
  const ScreenGeometry actual{{800, 600}, {1600, 900}, {1600, 900}, false, {}};
  // The range is what does not fit: 1600 − 800 and 900 − 600. It also explains the held scroll
  // above, where 5000 is cut to 800 and 300 and the last widget pixel maps to (1599, 899).
  EXPECT_EQ(actual.scrollRange(), QSize(800, 300));
}

TEST(TextPieces, AtMost24BytesCutBetweenCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // The limit counts UTF-8 bytes, not characters. In the last row 22 letters and a four-byte
  // character would make 26, so the first piece ends at 22, and "y" then joins the character in
  // the second.
  const Case cases[] = {
      {"", {}},
      {"olá", {"olá"}},
      {std::string(24, 'a'), {std::string(24, 'a')}},
      {std::string(25, 'a'), {std::string(24, 'a'), "a"}},
      // Twelve two-byte letters fill a piece exactly; the thirteenth starts the next.
      {"ééééééééééééé", {"éééééééééééé", "é"}},
      // A four-byte character never straddles two pieces.
      {std::string(22, 'x') + "😀y", {std::string(22, 'x'), "😀y"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = textPieces(c.text);
    EXPECT_EQ(pieces, c.pieces) << c.text;
    for (const auto& piece : pieces)
      EXPECT_LE(piece.size(), 24u);
  }
}

TEST(FrameDecoding, SizesOutsideTheBoundAndBrokenDataAreRefused) {
  const std::string good = jpegOf(64, 48, 200);
  vn::Result<QImage> image = decodeJpeg(good);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(64, 48));
  // JPEG is lossy, so the grey may be off by a few steps.
  EXPECT_NEAR(qRed(image->pixel(10, 10)), 200, 3);

  EXPECT_FALSE(decodeJpeg(""));
  EXPECT_FALSE(decodeJpeg("not a picture at all"));
  EXPECT_FALSE(decodeJpeg(good.substr(0, 20)));
  // These three keep the good picture's data and change only the announced size: one past 16384,
  // far past it, and zero.
  EXPECT_FALSE(decodeJpeg(withAnnouncedSize(good, 16385, 48)));
  EXPECT_FALSE(decodeJpeg(withAnnouncedSize(good, 64, 20000)));
  EXPECT_FALSE(decodeJpeg(withAnnouncedSize(good, 0, 48)));
}

TEST(FrameDecoding, TheWorkerCountsBadFramesAndHandsOverTheNewestImage) {
  std::atomic<int> done{0}, ready{0};
  // The first callback reports a new image to take, the second a frame that is finished with,
  // whatever became of it. The counters are atomic because the callbacks come from the decoder's
  // worker while the test reads them.
  FrameDecoder decoder([&] { ++ready; }, [&] { ++done; });
  decoder.submit(std::make_shared<const std::string>("garbage"));
  ASSERT_TRUE(vn::testing::eventually([&] { return done == 1; }, 5s));
  // A broken frame counts as done and as undecodable but never as ready, so there is no image to
  // take.
  EXPECT_EQ(decoder.undecodable(), 1);
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(decoder.take());

  for (unsigned char grey : {10, 120, 240})
    decoder.submit(std::make_shared<const std::string>(jpegOf(32, 16, grey)));
  // Every frame handed in is settled once, decoded or replaced, so none is left unacknowledged.
  ASSERT_TRUE(vn::testing::eventually([&] { return done == 4; }, 5s));
  // A newer frame may replace one that is still waiting, so between one and three images become
  // ready. Only the total of done is fixed: 1 for the garbage plus 3.
  ASSERT_GE(ready, 1);
  std::optional<QImage> newest = decoder.take();
  ASSERT_TRUE(newest);
  EXPECT_NEAR(qRed(newest->pixel(5, 5)), 240, 3);
  // Taking the image removes it, so a second call finds nothing until another frame has been
  // decoded.
  EXPECT_FALSE(decoder.take());
  EXPECT_EQ(decoder.undecodable(), 1);
}

class ScreenView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv for as long as it lives, so they are static
    // rather than local to this function. The check below avoids a second application object,
    // which Qt does not allow.
    static int argc = 1;
    static char name[] = "sessionpage_parts";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
  }
};

TEST_F(ScreenView, CtrlShortcutsAreTakenOnlyWhileForwardingAndNeverCtrlQ) {
  RemoteScreenView view;
  struct Case {
    bool forwarding;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool taken;
  };
  const Case cases[] = {
      {true, Qt::Key_C, Qt::ControlModifier, true},
      {true, Qt::Key_Q, Qt::ControlModifier, false},
      {true, Qt::Key_C, Qt::NoModifier, false},
      {false, Qt::Key_C, Qt::ControlModifier, false},
  };
  for (const Case& c : cases) {
    view.setForwardsShortcuts(c.forwarding);
    QKeyEvent override(QEvent::ShortcutOverride, c.key, c.modifiers);
    // A new event starts out accepted. Ignoring it first means that isAccepted afterwards reports
    // what the view decided.
    override.ignore();
    QApplication::sendEvent(&view, &override);
    EXPECT_EQ(override.isAccepted(), c.taken) << c.key << " forwarding " << c.forwarding;
  }
}

TEST_F(ScreenView, KeysGoOutByTheirCodeAndHeldKeysAreReleasedOnFocusLoss) {
  RemoteScreenView view;
  QSignalSpy pressed(&view, &RemoteScreenView::keyPressed);
  QSignalSpy released(&view, &RemoteScreenView::keyReleased);
  QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, KEY_LEFTSHIFT + 8, 0, 0);
  QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, KEY_A + 8, 0, 0, "A");
  QKeyEvent aUp(QEvent::KeyRelease, Qt::Key_A, Qt::ShiftModifier, KEY_A + 8, 0, 0, "A");
  QApplication::sendEvent(&view, &shift);
  QApplication::sendEvent(&view, &a);
  // A is released normally while Shift stays down, so exactly one key is still held when the focus
  // goes.
  QApplication::sendEvent(&view, &aUp);
  ASSERT_EQ(pressed.size(), 2);
  EXPECT_EQ(pressed[0][0].toString(), "ShiftLeft");
  EXPECT_EQ(pressed[1][0].toString(), "KeyA");
  ASSERT_EQ(released.size(), 1);
  QFocusEvent out(QEvent::FocusOut);
  // No key event arrives for Shift after this point. The view has to send the release itself, or
  // Shift would stay pressed on the remote side. A was released before and must not be released
  // twice, so the count is 2 and not 3.
  QApplication::sendEvent(&view, &out);
  ASSERT_EQ(released.size(), 2);
  EXPECT_EQ(released[1][0].toString(), "ShiftLeft");
}

}  // namespace
