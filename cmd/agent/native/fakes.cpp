/*
 * In-memory doubles for screen, input and clipboard: a test sets what the next call should see,
 * lets the session code run, then reads back counters or recorded calls. Setters, getters and seam
 * methods take the object's own mutex, so a test thread can change or inspect a double while
 * another uses it. Failures are switched on by flag and still leave their trace in the counts and
 * lists.
 */
#include "cmd/agent/native/fakes.h"

namespace vn::native {

Image solidImage(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  Image image;
  image.width = width;
  image.height = height;
  image.stride = width * 4;
  image.order = PixelOrder::bgrx;
  // Widened before multiplying, so the product is not computed in int; 64 by 40 gives a stride of
  // 256 and 10,240 bytes.
  image.pixels.resize(static_cast<size_t>(image.stride) * height);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = blue;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = red;
    image.pixels[i + 3] = 255;
  }
  return image;
}

FakeScreenCapturer::FakeScreenCapturer(Image image) : image_(std::move(image)) {}

void FakeScreenCapturer::setImage(Image image) {
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
}
void FakeScreenCapturer::setAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  allowed_ = allowed;
}
void FakeScreenCapturer::setFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}
int FakeScreenCapturer::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}
int FakeScreenCapturer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
bool FakeScreenCapturer::screenAllowed() {
  std::lock_guard lock(mutex_);
  return allowed_;
}
void FakeScreenCapturer::requestScreen() {
  std::lock_guard lock(mutex_);
  ++requests_;
}
// Counts failed attempts too, and looks only at the failing flag: a capturer set to not allowed
// still hands out its image.
Result<ImageView> FakeScreenCapturer::capture() {
  std::lock_guard lock(mutex_);
  ++captures_;
  if (failing_) return Error{"falha ao capturar a tela principal"};
  // The view points into this copy, so setImage() from another thread cannot change pixels the
  // caller is still reading; the next successful capture overwrites them.
  handedOut_ = image_;
  return handedOut_.view();
}

void RecordingInputBackend::setAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  allowed_ = allowed;
}
std::vector<InputCall> RecordingInputBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
// Forgets the calls only; the request count and the allowed flag stay.
void RecordingInputBackend::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
int RecordingInputBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
bool RecordingInputBackend::accessibilityAllowed() {
  std::lock_guard lock(mutex_);
  return allowed_;
}
void RecordingInputBackend::requestAccessibility() {
  std::lock_guard lock(mutex_);
  ++requests_;
}
// Takes the lock itself, and the mutex is not recursive, so callers must not hold it. Calls are
// kept in order of arrival, even while access is set to not allowed.
void RecordingInputBackend::record(InputCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
void RecordingInputBackend::key(int code, bool down) {
  InputCall call{InputCall::Kind::key};
  call.code = code;
  call.down = down;
  record(std::move(call));
}
// Coordinates are stored as given beside the frame size, without scaling.
void RecordingInputBackend::mouse(MouseAction action, int button, int x, int y, int frameWidth,
                                  int frameHeight, int clicks) {
  InputCall call{InputCall::Kind::mouse};
  call.action = action;
  call.button = button;
  call.x = x;
  call.y = y;
  call.frameWidth = frameWidth;
  call.frameHeight = frameHeight;
  call.clicks = clicks;
  record(std::move(call));
}
void RecordingInputBackend::releaseButtonInPlace(int button) {
  InputCall call{InputCall::Kind::releaseInPlace};
  call.button = button;
  record(std::move(call));
}
void RecordingInputBackend::text(const std::u16string& units) {
  InputCall call{InputCall::Kind::text};
  call.units = units;
  record(std::move(call));
}
void RecordingInputBackend::wheel(int vertical, int horizontal) {
  InputCall call{InputCall::Kind::wheel};
  call.vertical = vertical;
  call.horizontal = horizontal;
  record(std::move(call));
}

// Changes the content without adding to the list of writes, as if another program had copied
// something.
void FakeClipboard::set(std::string text, bool readable) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  readable_ = readable;
}
void FakeClipboard::setWriteFails(bool fails) {
  std::lock_guard lock(mutex_);
  writeFails_ = fails;
}
std::vector<std::string> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
std::string FakeClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}
ClipboardText FakeClipboard::read(size_t limit) {
  std::lock_guard lock(mutex_);
  if (!readable_) return {false, true, {}};
  // Cuts by bytes, possibly inside a character: "abcde" with limit 4 gives "abcd", marked
  // incomplete. A text of exactly the limit is complete.
  if (text_.size() > limit) return {true, false, text_.substr(0, limit)};
  return {true, true, text_};
}
Status FakeClipboard::write(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so refused writes are listed too while the old text stays.
  writes_.push_back(text);
  if (writeFails_) return Error{"falha ao escrever na área de transferência"};
  text_ = text;
  // A successful write also ends an unreadable state left by set().
  readable_ = true;
  return success();
}

}  // namespace vn::native
