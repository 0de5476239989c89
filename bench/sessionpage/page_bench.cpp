// What one 1600×900 frame costs the app's session page from its arrival to pixels: the JPEG decode
// on the worker, the main thread's share (taking the image and painting it, pixel for pixel and
// scaled to fit a smaller window), and the whole road through the decoder's worker. In the same run,
// the session daemon's own handling of a frame (hash and copy), as the yardstick.
//
// Times are process CPU time per frame (the decoder runs on its own thread); the main-thread rows
// run on the main thread alone. Run: build/bench/sessionpage/sessionpage_bench

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <QApplication>
#include <condition_variable>
#include <mutex>
#include <random>

#include "internal/viewer/messages.h"
#include "sessionwindow/page/frame_decoder.h"
#include "sessionwindow/page/remote_screen_view.h"

namespace {

constexpr int kWidth = 1600;
constexpr int kHeight = 900;

// A picture that compresses like a desktop: windows, gradients and lines of text-like noise,
// encoded as the agent does (quality 62, 4:2:0).
std::string desktopJpeg(unsigned seed) {
  std::vector<unsigned char> rgb(std::size_t(kWidth) * kHeight * 3);
  std::mt19937 random(seed);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
      p[0] = static_cast<unsigned char>(30 + x * 60 / kWidth);
      p[1] = static_cast<unsigned char>(60 + y * 80 / kHeight);
      p[2] = 140;
    }
  for (int window = 0; window < 6; ++window) {
    const int left = int(random() % (kWidth - 500)), top = int(random() % (kHeight - 350));
    for (int y = top; y < top + 320; ++y)
      for (int x = left; x < left + 480; ++x) {
        unsigned char* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
        const bool text = (y - top) % 18 < 10 && (y - top) > 30 && random() % 3 == 0;
        const unsigned char shade = text ? 40 : 235;
        p[0] = p[1] = p[2] = shade;
      }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 62, TJFLAG_FASTDCT);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> made;
    for (unsigned seed = 1; seed <= 8; ++seed)
      made.push_back(desktopJpeg(seed));
    return made;
  }();
  return all;
}

void BM_Decode(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto image = decodeJpeg(frames()[i++ % frames().size()]);
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The main thread's share of one frame: hand the decoded image to the widget and paint it.
void BM_MainThreadPaint(benchmark::State& state) {
  const QSize window(int(state.range(0)), int(state.range(1)));
  std::vector<QImage> images;
  for (const auto& jpeg : frames())
    images.push_back(*decodeJpeg(jpeg));
  RemoteScreenView view;
  view.resize(window);
  view.setFit(true);
  QImage target(window, QImage::Format_RGB32);
  std::size_t i = 0;
  for (auto _ : state) {
    view.showFrame(images[i++ % images.size()]);
    view.viewport()->render(&target);
  }
  state.SetLabel(window.width() == kWidth ? "pixel for pixel" : "scaled to fit");
}
BENCHMARK(BM_MainThreadPaint)->Args({kWidth, kHeight})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// Arrival to pixels through the decoder's worker: submit, wait for the image, take it, paint it.
void BM_ArrivalToPixels(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable readyCv;
  bool ready = false;
  FrameDecoder decoder(
      [&] {
        std::lock_guard lock(mutex);
        ready = true;
        readyCv.notify_one();
      },
      [] {});
  RemoteScreenView view;
  view.resize(kWidth, kHeight);
  QImage target(kWidth, kHeight, QImage::Format_RGB32);
  std::vector<std::shared_ptr<const std::string>> shared;
  for (const auto& jpeg : frames())
    shared.push_back(std::make_shared<const std::string>(jpeg));
  std::size_t i = 0;
  for (auto _ : state) {
    decoder.submit(shared[i++ % shared.size()]);
    {
      std::unique_lock lock(mutex);
      readyCv.wait(lock, [&] { return ready; });
      ready = false;
    }
    view.showFrame(*decoder.take());
    view.viewport()->render(&target);
  }
}
BENCHMARK(BM_ArrivalToPixels)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// What the reading thread does with each frame before handing it on: the FNV-1a hash the
// command-line tool is shown, and the copy kept for it. The session daemon does the same.
void BM_DaemonFrameHandling(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& jpeg = frames()[i++ % frames().size()];
    auto kept = std::make_shared<const std::string>(jpeg);
    benchmark::DoNotOptimize(vn::viewer::frameSum(*kept));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames()[0].size()));
}
BENCHMARK(BM_DaemonFrameHandling)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("frame: %dx%d, JPEG %zu bytes\n", kWidth, kHeight, frames()[0].size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
