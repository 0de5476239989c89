#pragma once
// Recording stand-ins for the platform seams, so that the session code above them is tested
// without an X server. Each is safe to use from several threads.

#include <mutex>
#include <string>
#include <vector>

#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/clipboard.h"
#include "cmd/agent/native/input.h"

namespace vn::native {

// Fills an image with one colour given as red, green, blue.
Image solidImage(int width, int height, uint8_t red, uint8_t green, uint8_t blue);

class FakeScreenCapturer final : public ScreenCapturer {
 public:
  explicit FakeScreenCapturer(Image image = solidImage(64, 40, 0, 0, 0));

  void setImage(Image image);
  void setAllowed(bool allowed);
  void setFailing(bool failing);
  int captures() const;
  int requests() const;

  bool screenAllowed() override;
  void requestScreen() override;
  Result<ImageView> capture() override;

 private:
  mutable std::mutex mutex_;
  Image image_;
  Image handedOut_;  // what the last capture returned, kept until the next one
  bool allowed_ = true;
  bool failing_ = false;
  int captures_ = 0;
  int requests_ = 0;
};

// One call made on the input seam.
struct InputCall {
  enum class Kind { key, mouse, releaseInPlace, text, wheel } kind;
  int code = 0;  // key
  bool down = false;
  MouseAction action = MouseAction::move;
  int button = 0;
  int x = 0, y = 0, frameWidth = 0, frameHeight = 0, clicks = 0;
  std::u16string units;
  int vertical = 0, horizontal = 0;
};

class RecordingInputBackend final : public InputBackend {
 public:
  void setAllowed(bool allowed);
  std::vector<InputCall> calls() const;
  void clear();
  int requests() const;

  bool accessibilityAllowed() override;
  void requestAccessibility() override;
  void key(int code, bool down) override;
  void mouse(MouseAction action, int button, int x, int y, int frameWidth, int frameHeight,
             int clicks) override;
  void releaseButtonInPlace(int button) override;
  void text(const std::u16string& units) override;
  void wheel(int vertical, int horizontal) override;

 private:
  void record(InputCall call);
  mutable std::mutex mutex_;
  std::vector<InputCall> calls_;
  bool allowed_ = true;
  int requests_ = 0;
};

class FakeClipboard final : public Clipboard {
 public:
  // What the next reads see; `readable` false makes them fail.
  void set(std::string text, bool readable = true);
  void setWriteFails(bool fails);
  std::vector<std::string> writes() const;
  std::string text() const;

  ClipboardText read(size_t limit) override;
  Status write(const std::string& text) override;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool readable_ = true;
  bool writeFails_ = false;
  std::vector<std::string> writes_;
};

}  // namespace vn::native
