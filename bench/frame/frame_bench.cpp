// Per-frame cost of capture → hash → scale → encode on a private Xvfb showing a desktop-like
// picture, for a changed and an unchanged screen; and, in the same run, ffmpeg grabbing the same
// screen with x11grab and encoding MJPEG at the same frame size, as the yardstick.
//
// Times are process CPU time (the capture runs on the capturer's worker thread), per frame.
// Run: build/bench/frame/frame_bench [--benchmark_filter=...]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#include <benchmark/benchmark.h>
#include <poll.h>

#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "bench/support/child_cpu.h"
#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/frame.h"
#include "cmd/agent/native/input.h"
#include "tests/support/xvfb.h"

namespace {

using vn::native::FramePipeline;
using vn::native::FrameScaler;
using vn::native::Image;
using vn::native::ImageView;
using vn::native::JpegEncoder;

// One Xvfb per screen size, kept for the whole run, showing windows, gradients and some text-like
// noise: a picture that compresses like a desktop, not like a flat colour or pure noise.
struct Screen {
  std::unique_ptr<vn::testing::Xvfb> xvfb;
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
  unsigned tick = 0;

  Screen(int w, int h, bool damage)
      : xvfb(std::make_unique<vn::testing::Xvfb>(
            w, h, 24,
            damage ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "DAMAGE"})),
        width(w),
        height(h) {
    display = XOpenDisplay(xvfb->display().c_str());
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    gc = XCreateGC(display, window, 0, nullptr);
    XSync(display, False);
    paint();
  }
  ~Screen() {
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }

  void paint() {
    std::mt19937 random(42);
    for (int y = 0; y < height; y += 4) {  // backdrop gradient
      XSetForeground(display, gc, (static_cast<unsigned>(y * 255 / height) << 8) | 0x302060);
      XFillRectangle(display, window, gc, 0, y, width, 4);
    }
    for (int i = 0; i < 12; ++i) {  // windows with title bars and lines of "text"
      const int x = random() % (width - 600), y = random() % (height - 400);
      const int w = 300 + random() % 600, h = 200 + random() % 400;
      XSetForeground(display, gc, 0xf4f4f4);
      XFillRectangle(display, window, gc, x, y, w, h);
      XSetForeground(display, gc, 0x3060c0 + static_cast<unsigned>(i * 0x0a0a00));
      XFillRectangle(display, window, gc, x, y, w, 28);
      XSetForeground(display, gc, 0x202020);
      for (int line = y + 40; line < y + h - 12; line += 18) {
        for (int word = x + 10; word < x + w - 60; word += 20 + random() % 50) {
          XFillRectangle(display, window, gc, word, line, 8 + random() % 40, 10);
        }
      }
    }
    XSync(display, False);
  }

  // A small change, as a blinking caret or a clock would make.
  void change() {
    XSetForeground(display, gc, (++tick & 1) ? 0xff0000 : 0x00ff00);
    XFillRectangle(display, window, gc, 20, 20, 12, 18);
    XSync(display, False);
  }
};

// The X server reports damage unless `damage` is false (a server without the extension).
Screen& screen(int width, int height, bool damage = true) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Screen>> screens;
  auto& slot = screens[{width, height, damage}];
  if (!slot) slot = std::make_unique<Screen>(width, height, damage);
  return *slot;
}

constexpr int kLevelWidth = 1920;  // level 0: capped at 1600
constexpr int kQuality = 62;

void captureOnly(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = vn::native::makeScreenCapturer(s.xvfb->display());
  for (auto _ : state) {
    auto image = capturer->capture();
    if (!image.ok()) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(image);
  }
}

void hashOnly(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = vn::native::makeScreenCapturer(s.xvfb->display());
  const ImageView image = *capturer->capture();
  for (auto _ : state)
    benchmark::DoNotOptimize(vn::native::frameHash(image));
  state.SetBytesProcessed(state.iterations() * image.stride * image.height);
}

void scaleOnly(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = vn::native::makeScreenCapturer(s.xvfb->display());
  const ImageView image = *capturer->capture();
  const auto size = vn::native::outputSize(image.width, image.height, kLevelWidth);
  FrameScaler scaler;
  Image out;
  for (auto _ : state) {
    scaler.scale(image, size, out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}

void encodeOnly(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto capturer = vn::native::makeScreenCapturer(s.xvfb->display());
  const ImageView image = *capturer->capture();
  FrameScaler scaler;
  Image scaled;
  scaler.scale(image, vn::native::outputSize(image.width, image.height, kLevelWidth), scaled);
  JpegEncoder encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encode(scaled.view(), kQuality);
    bytes = jpeg->size();
  }
  state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1000;
}

// The whole pass of a changed screen: capture, hash, scale, encode.
void frameChanged(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  FramePipeline pipeline(vn::native::makeScreenCapturer(s.xvfb->display()));
  uint64_t last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.change();
    state.ResumeTiming();
    auto frame = pipeline.captureScreen(last, kLevelWidth, kQuality);
    if (!frame.ok() || frame->unchanged()) state.SkipWithError("no frame");
    last = frame->hash;
  }
}

// An unchanged screen: one question to the X server when it reports damage, else capture and hash.
void frameUnchanged(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  FramePipeline pipeline(vn::native::makeScreenCapturer(s.xvfb->display()));
  const uint64_t last = pipeline.captureScreen(0, kLevelWidth, kQuality)->hash;
  for (auto _ : state) {
    auto frame = pipeline.captureScreen(last, kLevelWidth, kQuality);
    if (!frame.ok() || !frame->unchanged()) state.SkipWithError("screen changed");
  }
}

// ffmpeg grabbing the same screen, scaling nearest-neighbour to the same frame size and encoding
// MJPEG (qscale 5, about our quality 62), as a child process: its CPU time per frame. Frames get
// fresh time stamps because x11grab repeats them when the machine is busy.
void ffmpegMjpeg(benchmark::State& state) {
  Screen& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto size = vn::native::outputSize(s.width, s.height, kLevelWidth);
  constexpr int kFrames = 120;
  const std::string input = s.xvfb->display() + ".0+0,0";
  const std::string grabSize = std::to_string(s.width) + "x" + std::to_string(s.height);
  const std::string scale = "setpts=N/60/TB,scale=" + std::to_string(size.width) + ":" +
                            std::to_string(size.height) + ":flags=neighbor";
  const std::vector<std::string> args =
      vn::bench::ffmpegGrabToMjpeg(input, grabSize, 60, {"-frames:v", std::to_string(kFrames)}, scale);
  double cpuPerFrame = 0;
  for (auto _ : state) {
    const vn::bench::ChildCpu ffmpeg = vn::bench::runForCpuTime(args);
    if (!ffmpeg.error.empty()) {
      state.SkipWithError(ffmpeg.error.c_str());
      break;
    }
    cpuPerFrame = ffmpeg.seconds / kFrames;
    state.SetIterationTime(cpuPerFrame);
  }
  state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1000;
}

// From an `input` message handed to the injector to the motion event in a client's queue.
void inputToEvent(benchmark::State& state) {
  Screen& s = screen(1920, 1080);
  Display* watcher = XOpenDisplay(s.xvfb->display().c_str());
  XSelectInput(watcher, DefaultRootWindow(watcher), 0);
  Window window = XCreateSimpleWindow(watcher, DefaultRootWindow(watcher), 0, 0, 1920, 1080, 0, 0, 0);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(watcher, window, CWOverrideRedirect, &attributes);
  XSelectInput(watcher, window, PointerMotionMask);
  XMapRaised(watcher, window);
  XSync(watcher, False);
  std::shared_ptr<vn::native::InputBackend> backend = vn::native::makeInputBackend(s.xvfb->display());
  vn::native::InputInjector injector(backend, vn::systemClock());
  int x = 0;
  for (auto _ : state) {
    x = (x + 7) % 1600;
    injector.injectInput(1600, 900, {"move", x, 300});
    bool seen = false;
    while (!seen) {
      while (XPending(watcher) > 0) {
        XEvent event;
        XNextEvent(watcher, &event);
        seen |= event.type == MotionNotify;
      }
      if (!seen) {
        pollfd p{ConnectionNumber(watcher), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
          state.SkipWithError("no event");
          break;
        }
      }
    }
  }
  XCloseDisplay(watcher);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({2560, 1600})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

// Each size on a server with DAMAGE (1) and without it (0).
void sizesAndDamage(benchmark::internal::Benchmark* b) {
  for (const auto& [width, height] : {std::pair{1920, 1080}, {2560, 1600}, {3840, 2160}})
    for (int damage : {1, 0})
      b->Args({width, height, damage});
  b->ArgNames({"", "", "damage"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(captureOnly)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(hashOnly)->Apply(sizes);
BENCHMARK(scaleOnly)->Apply(sizes);
BENCHMARK(encodeOnly)->Apply(sizes);
BENCHMARK(frameChanged)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(frameUnchanged)->Apply(sizesAndDamage)->MeasureProcessCPUTime();
BENCHMARK(inputToEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ffmpegMjpeg)->Apply(sizes)->UseManualTime()->Iterations(2);

BENCHMARK_MAIN();
