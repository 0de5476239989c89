/*
 * Follows a screen picture through each step to a sent frame: choosing the output size, scaling,
 * hashing and JPEG encoding, then the pipeline that joins them, and finally the permission checks.
 * Random pictures serve the steps that must be exact to the byte, while flat coloured quadrants
 * serve the lossy JPEG steps, where only a near match can be expected. Fakes stand in for the
 * screen and the input backend and count the access requests made to them.
 */
#include "cmd/agent/native/frame.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <random>

#include "cmd/agent/native/fakes.h"
#include "cmd/agent/native/permissions.h"

namespace vn::native {
namespace {

// The width is the smallest of the source width, the requested width and 1600, so 2560x1600 at
// 1920 gives 1600x1000. The height keeps the proportion and rounds down, but never below 1: 1000x3
// at 960 works out at 2.88 and gives 2, while 3000x1 at 960 gives 0.32 and is raised to 1.
TEST(OutputSize, CapsAtMaxWidthAndNeverEnlarges) {
  struct Case {
    int width, height, requested;
    FrameSize expected;
  } cases[] = {
      {2560, 1600, 1920, {1600, 1000}}, {2560, 1600, 1600, {1600, 1000}}, {2560, 1600, 1280, {1280, 800}},
      {2560, 1600, 960, {960, 600}},    {1280, 800, 1920, {1280, 800}},   {1920, 1080, 1920, {1600, 900}},
      {1600, 1000, 1600, {1600, 1000}}, {3000, 1, 960, {960, 1}},         {1000, 3, 960, {960, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputSize(c.width, c.height, c.requested), c.expected)
        << c.width << "x" << c.height << " at " << c.requested;
  }
}

// The same arguments give the same bytes. Padding is filled with random bytes too, so a step that
// wrongly reads it shows up as a difference.
Image randomImage(int width, int height, int padding, unsigned seed) {
  Image image;
  image.width = width;
  image.height = height;
  image.stride = width * 4 + padding;
  image.pixels.resize(static_cast<size_t>(image.stride) * height);
  std::mt19937 random(seed);
  for (auto& byte : image.pixels)
    byte = static_cast<uint8_t>(random());
  return image;
}

// One scaler serves all the cases, so nothing it keeps from one pair of sizes may affect the next.
// The cases include padded rows, an unchanged size and ratios that don't divide evenly.
TEST(FrameScaler, PicksTheNearestSourcePixelOfEveryOutputPixel) {
  FrameScaler scaler;
  struct Case {
    int width, height, padding;
    FrameSize size;
  } cases[] = {{37, 23, 0, {17, 11}},       {41, 29, 12, {40, 7}},        {2560, 1600, 0, {960, 600}},
               {8, 8, 4, {8, 8}},           {1920, 1080, 0, {1600, 900}}, {2560, 1600, 8, {1600, 1000}},
               {1366, 768, 4, {1280, 719}}, {3840, 2160, 0, {1600, 900}}, {1700, 40, 0, {1600, 37}},
               {1601, 30, 0, {1600, 29}}};
  for (const auto& c : cases) {
    const Image source = randomImage(c.width, c.height, c.padding, 7);
    Image target;
    scaler.scale(source.view(), c.size, target);
    ASSERT_EQ(target.width, c.size.width);
    ASSERT_EQ(target.height, c.size.height);
    // Output rows are packed, even when the source rows carry padding.
    ASSERT_EQ(target.stride, c.size.width * 4);
    for (int y = 0; y < c.size.height; ++y) {
      for (int x = 0; x < c.size.width; ++x) {
        // The source index is rounded down: scaling 37 columns to 17, output column 16 reads 37 *
        // 16 / 17 = 34.8, so column 34.
        const int sx = static_cast<int>(static_cast<int64_t>(c.width) * x / c.size.width);
        const int sy = static_cast<int>(static_cast<int64_t>(c.height) * y / c.size.height);
        const uint8_t* want = &source.pixels[static_cast<size_t>(sy) * source.stride + sx * 4];
        const uint8_t* got = &target.pixels[static_cast<size_t>(y) * target.stride + x * 4];
        // Only the three colour bytes are compared; the fourth byte of the output may differ.
        ASSERT_EQ(0, std::memcmp(want, got, 3))
            << "pixel " << x << "," << y << " of " << c.width << "x" << c.height;
      }
    }
  }
}

TEST(FrameHash, KeyedAndOnlyOverVisiblePixels) {
  EXPECT_NE(frameSeed(), 0u);
  Image a = randomImage(50, 20, 8, 1);
  Image b = a;
  EXPECT_EQ(frameHash(a.view()), frameHash(b.view()));
  b.pixels[50 * 4] ^= 1;  // row padding: not part of the picture
  EXPECT_EQ(frameHash(a.view()), frameHash(b.view()));
  // Byte 7 of row 5 is the fourth byte of pixel 1, so the hash covers all four bytes of a pixel,
  // not just its colours.
  b.pixels[5 * b.stride + 7] ^= 1;
  EXPECT_NE(frameHash(a.view()), frameHash(b.view()));
  // Packed and padded rows with the same pixels hash alike.
  Image packed = randomImage(50, 20, 0, 1);
  // The same seed isn't enough to make the pictures equal, because the padding of `a` uses up
  // random bytes after its first row. Copying the 200 pixel bytes of each row (50 * 4) makes them
  // match.
  for (int y = 0; y < 20; ++y)
    std::memcpy(&packed.pixels[y * 200], &a.pixels[y * a.stride], 200);
  EXPECT_EQ(frameHash(packed.view()), frameHash(a.view()));
  // Not the unkeyed hash.
  EXPECT_NE(frameHash("abc", 3), frameHash("abd", 3));
}

// Four quadrants: red, green, blue, white.
Image quadrants(int width, int height, PixelOrder order) {
  Image image;
  image.width = width;
  image.height = height;
  image.stride = width * 4;
  image.order = order;
  image.pixels.resize(static_cast<size_t>(image.stride) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lower half adds 2 and the right half adds 1. In a 96x64 picture, (70, 15) is in the
      // upper right, so q is 1, green.
      const int q = (y >= height / 2) * 2 + (x >= width / 2);
      const uint8_t rgb[4][3] = {{230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {250, 250, 250}};
      uint8_t* p = &image.pixels[static_cast<size_t>(y) * image.stride + x * 4];
      const bool bgr = order == PixelOrder::bgrx;
      p[0] = bgr ? rgb[q][2] : rgb[q][0];
      p[1] = rgb[q][1];
      p[2] = bgr ? rgb[q][0] : rgb[q][2];
      p[3] = 255;
    }
  }
  return image;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Rows are packed at three bytes a pixel: at width 96, (20, 15) starts at byte (15 * 96 + 20) *
  // 3 = 4380.
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  // The header is read first because its size determines how large the pixel buffer must be.
  EXPECT_EQ(0, tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsampling,
                                   &colourspace));
  d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
  EXPECT_EQ(0,
            tjDecompress2(handle, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0));
  tjDestroy(handle);
  return d;
}

// The tolerance of 16 per channel allows for JPEG loss. Callers sample well inside a quadrant,
// away from edges where colours bleed into each other.
void expectNear(const uint8_t* got, std::array<int, 3> want, const std::string& where) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], 16) << where << " channel " << i;
}

TEST(JpegEncoder, BaselineFramesDecodeToTheRightColoursInEitherPixelOrder) {
  JpegEncoder encoder;
  // Both byte orders describe the same picture, so a mix-up would swap red and blue in the decoded
  // result.
  for (PixelOrder order : {PixelOrder::bgrx, PixelOrder::rgbx}) {
    const Image image = quadrants(96, 64, order);
    auto jpeg = encoder.encode(image.view(), 62);
    ASSERT_TRUE(jpeg.ok());
    // Start of frame: baseline (FFC0), not progressive (FFC2).
    bool baseline = false, progressive = false;
    // Within compressed picture data, 0xFF is followed by 0x00 or a restart marker, so those bytes
    // can't pass for a start of frame.
    for (size_t i = 0; i + 1 < jpeg->size(); ++i) {
      if ((*jpeg)[i] != 0xFF) continue;
      baseline |= (*jpeg)[i + 1] == 0xC0;
      progressive |= (*jpeg)[i + 1] == 0xC2;
    }
    EXPECT_TRUE(baseline);
    EXPECT_FALSE(progressive);
    const Decoded d = decode(*jpeg);
    ASSERT_EQ(d.width, 96);
    ASSERT_EQ(d.height, 64);
    expectNear(d.at(20, 15), {230, 20, 20}, "red");
    expectNear(d.at(70, 15), {20, 200, 40}, "green");
    expectNear(d.at(20, 50), {30, 40, 220}, "blue");
    expectNear(d.at(70, 50), {250, 250, 250}, "white");
  }
  // Lower quality gives a smaller file of the same picture.
  const Image image = randomImage(128, 128, 0, 3);
  EXPECT_LT(encoder.encode(image.view(), 20)->size(), encoder.encode(image.view(), 90)->size());
}

// The caller passes the hash of the last frame it got, and 0 when it has none. A match returns the
// hash with no size; a difference returns a full frame.
TEST(FramePipeline, SendsChangedFramesAtTheLevelsWidthAndOnlyTheHashOfUnchangedOnes) {
  auto capturer = std::make_shared<FakeScreenCapturer>(quadrants(2560, 1600, PixelOrder::bgrx));
  FramePipeline pipeline(capturer);
  auto first = pipeline.captureScreen(0, 1920, 62);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->width, 1600);
  EXPECT_EQ(first->height, 1000);
  const Decoded d = decode(first->jpeg);
  EXPECT_EQ(d.width, 1600);
  // In the 1600x1000 output this point lies in the lower right quadrant, which shows that the
  // whole screen was scaled rather than cropped.
  expectNear(d.at(1200, 750), {250, 250, 250}, "white");
  expectNear(d.at(100, 100), {230, 20, 20}, "red");

  auto again = pipeline.captureScreen(first->hash, 1920, 62);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->unchanged());
  EXPECT_EQ(again->hash, first->hash);
  EXPECT_EQ(again->width, 0);

  // Same pixels, but the caller forgot the hash (new level, monitor request): sent again.
  auto forced = pipeline.captureScreen(0, 960, 44);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->width, 960);
  EXPECT_EQ(forced->height, 600);

  // The old hash no longer matches, so a frame is sent. The screen is narrower than the requested
  // width and keeps its own size.
  capturer->setImage(quadrants(1280, 800, PixelOrder::bgrx));
  auto small = pipeline.captureScreen(first->hash, 1920, 62);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 1280);
  EXPECT_EQ(small->height, 800);
}

TEST(FramePipeline, ReportsMissingAccessAndFailedCaptures) {
  auto capturer = std::make_shared<FakeScreenCapturer>();
  FramePipeline pipeline(capturer);
  capturer->setAllowed(false);
  auto denied = pipeline.captureScreen(0, 1920, 62);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text,
            "autorize Gravação da Tela para o agente numa sessão X11 (não Wayland) com as extensões XTest e "
            "XFixes");
  // Missing access is asked for once, and no capture is tried without it.
  EXPECT_EQ(capturer->requests(), 1);
  EXPECT_EQ(capturer->captures(), 0);

  capturer->setAllowed(true);
  capturer->setFailing(true);
  auto failed = pipeline.captureScreen(0, 1920, 62);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "falha ao capturar a tela principal");

  // The same pipeline works again once the capturer does, so an earlier failure leaves nothing
  // behind that blocks it.
  capturer->setFailing(false);
  EXPECT_TRUE(pipeline.captureScreen(0, 1920, 62).ok());
}

// Screen access comes first and its absence ends the check: with both missing, only the screen is
// requested and only its message is returned. An empty error in the table stands for success.
TEST(PreparePlatformPermissions, ChecksScreenThenInputAndAsksForWhatIsMissing) {
  struct Case {
    bool screen, input;
    std::string error;
    int screenRequests, inputRequests;
  } cases[] = {
      {true, true, "", 0, 0},
      {false, true,
       "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e "
       "XFixes e tente novamente",
       1, 0},
      {false, false,
       "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e "
       "XFixes e tente novamente",
       1, 0},
      {true, false,
       "autorize Acessibilidade para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e XFixes "
       "e tente novamente",
       0, 1},
  };
  for (const auto& c : cases) {
    // New fakes for each case start the request counts at zero.
    FakeScreenCapturer screen;
    RecordingInputBackend input;
    screen.setAllowed(c.screen);
    input.setAllowed(c.input);
    const Status status = preparePlatformPermissions(screen, input);
    EXPECT_EQ(status.ok() ? "" : status.error().text, c.error);
    EXPECT_EQ(screen.requests(), c.screenRequests);
    EXPECT_EQ(input.requests(), c.inputRequests);
  }
}

}  // namespace
}  // namespace vn::native
