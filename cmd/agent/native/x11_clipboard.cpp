// The X11 CLIPBOARD, read and owned in-process. One thread owns the display connection and an
// invisible window; callers hand it requests and wait a bounded time for the answer.

#include "cmd/agent/native/x11_headers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/native/clipboard.h"
#include "cmd/agent/native/x11_display.h"

namespace vn::native {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

constexpr auto kAnswerWait = std::chrono::seconds(1);  // for the owner's answer to each step
constexpr auto kReadWait = std::chrono::seconds(4);    // for a whole read, incremental or not
// Longer than kReadWait, so a read that starts promptly ends by its own 4 s deadline, with a
// result, before its caller gives up at 5 s.
constexpr auto kCallerWait = std::chrono::seconds(5);
constexpr auto kTransferIdle = std::chrono::seconds(5);  // an incremental send whose reader went quiet
constexpr size_t kChunk = 256 * 1024;                    // larger texts go out incrementally

const char* const kWriteFailedText = "falha ao escrever na área de transferência";

struct Request {
  enum class Kind { read, write } kind;
  // Cap on the text a read returns, in bytes of UTF-8 after any Latin-1 conversion. A write leaves
  // it at 0.
  size_t limit = 0;
  std::string text;
  // Filled by the clipboard thread.
  bool done = false;
  ClipboardText result;
  bool written = false;
};

// Latin-1 to UTF-8.
std::string fromLatin1(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// UTF-8 to Latin-1, for readers that only take STRING; what Latin-1 cannot hold becomes '?'.
std::string toLatin1(const std::string& text) {
  std::string out;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // Joins five bits and six bits: C3 A9 gives 0xE9, which fits in one byte, while C4 80 gives
      // 0x100 and becomes '?'.
      const unsigned cp = ((c & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      // A longer sequence collapses to a single '?': E2 82 AC is consumed whole by skipping its
      // continuation bytes.
      out.push_back('?');
      ++i;
      while (i < text.size() && (b[i] & 0xC0) == 0x80)
        ++i;
    }
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display) : displayName_(std::move(display)) {
    // The eventfd must exist before the thread starts, because loop() polls it. Starting the
    // thread in the constructor body, not in the initializer list, also means the members declared
    // after thread_ are already constructed when loop() runs.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    signal();
    // The thread has to be gone before wake_ is closed, since it polls and reads that descriptor
    // until it leaves loop().
    thread_.join();
    close(wake_);
  }

  ClipboardText read(size_t limit) override {
    auto request = std::make_shared<Request>(Request{Request::Kind::read, limit, {}});
    if (!submit(request)) return {false, true, {}};
    return request->result;
  }

  Status write(const std::string& text) override {
    auto request = std::make_shared<Request>(Request{Request::Kind::write, 0, text});
    if (!submit(request) || !request->written) return Error{kWriteFailedText};
    return success();
  }

 private:
  // ---- caller side ----

  bool submit(const std::shared_ptr<Request>& request) {
    std::unique_lock lock(mutex_);
    queue_.push_back(request);
    signal();
    return answered_.wait_for(lock, kCallerWait, [&] { return request->done; });
  }

  // Wakes the poll in loop(). The eventfd adds up its writes and one read resets it, so several
  // signals may collapse into one wake-up; that is enough because loop() takes the whole queue
  // each time.
  void signal() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Takes mutex_ itself, so it must not be called with the mutex held.
  void finish(const std::shared_ptr<Request>& request) {
    std::lock_guard lock(mutex_);
    request->done = true;
    answered_.notify_all();
  }

  // ---- clipboard thread ----

  struct Transfer {  // an incremental send to one reader
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    size_t offset = 0;
    SteadyTime lastActivity;
  };

  struct Reading {  // the read in progress
    std::shared_ptr<Request> request;
    bool triedString = false;
    bool incremental = false;
    std::string data;
    size_t total = 0;
    SteadyTime stepDeadline;
    SteadyTime deadline;
  };

  Display* display() const { return connection_->display(); }

  // Opens the display on first use and again after a loss. Atoms and the window belong to one
  // server connection, so they are obtained anew each time.
  bool connect() {
    if (connection_ && connection_->lost()) disconnect();
    if (connection_) return true;
    connection_ = x11::Connection::open(displayName_);
    if (!connection_) return false;
    Display* d = display();
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incr_ = XInternAtom(d, "INCR", False);
    textAtom_ = XInternAtom(d, "TEXT", False);
    mimeUtf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    property_ = XInternAtom(d, "VN_CLIPBOARD", False);
    XSetWindowAttributes attributes{};
    // Without this mask the server would not report new values of our property, and an incremental
    // read would never see its pieces.
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, connection_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    XFlush(d);
    return true;
  }

  // Ownership, running transfers and a pending read all end with the connection. The waiting
  // reader is failed at once instead of being left to its timeout, and the next request makes
  // connect() open a new connection.
  void disconnect() {
    if (reading_) {
      reading_->request->result = {false, true, {}};
      finish(reading_->request);
      reading_.reset();
    }
    transfers_.clear();
    owned_.reset();
    connection_.reset();
  }

  void loop() {
    for (;;) {
      std::deque<std::shared_ptr<Request>> requests;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        requests.swap(queue_);
      }
      for (auto& request : requests)
        start(request);
      if (connection_) {
        while (!connection_->lost() && XPending(display()) > 0) {
          XEvent event;
          XNextEvent(display(), &event);
          handle(event);
        }
        expire();
        if (connection_->lost()) {
          disconnect();
        } else {
          XFlush(display());
          connection_->takeError();
          // A flush that had to wait may have read events in; they would not wake the poll.
          if (XEventsQueued(display(), QueuedAlready) > 0) continue;
        }
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {connection_ ? ConnectionNumber(display()) : -1, POLLIN, 0}};
      poll(fds, 2, pollTimeout());
      if (fds[0].revents & POLLIN) {
        uint64_t drained;
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
      }
    }
    // Whoever still waits gets a failure rather than a hang.
    if (reading_) {
      reading_->request->result = {false, true, {}};
      finish(reading_->request);
      reading_.reset();
    }
    std::lock_guard lock(mutex_);
    for (auto& request : queue_)
      request->done = true;
    answered_.notify_all();
    connection_.reset();
  }

  void start(const std::shared_ptr<Request>& request) {
    if (!connect()) {
      request->result = {false, true, {}};
      finish(request);
      return;
    }
    if (request->kind == Request::Kind::write) {
      owned_ = request->text;
      XSetSelectionOwner(display(), clipboard_, window_, CurrentTime);
      // Setting the owner brings no reply. Asking for it back makes a round trip and shows whether
      // the server really accepted our window.
      request->written = XGetSelectionOwner(display(), clipboard_) == window_ && !connection_->lost();
      if (!request->written) owned_.reset();
      finish(request);
      return;
    }
    if (reading_) {  // one read at a time; a second one waits for the first to end
      std::lock_guard lock(mutex_);
      queue_.push_front(request);
      return;
    }
    const Window owner = XGetSelectionOwner(display(), clipboard_);
    // Our own text is returned directly, without a conversion request to ourselves.
    if (owner == window_ && owned_) {
      request->result = clip(*owned_, request->limit);
      finish(request);
      return;
    }
    if (owner == None) {
      // No owner means an empty clipboard, a successful read of no text. A lost connection also
      // yields None, hence the lost() check.
      request->result = {!connection_->lost(), true, {}};
      finish(request);
      return;
    }
    const auto now = steady_clock::now();
    reading_ = Reading{request, false, false, {}, 0, now + kAnswerWait, now + kReadWait};
    // Clears anything an earlier read left behind, so that data found in the property later was
    // put there afterwards.
    XDeleteProperty(display(), window_, property_);
    XConvertSelection(display(), clipboard_, utf8_, property_, window_, CurrentTime);
  }

  static ClipboardText clip(const std::string& text, size_t limit) {
    if (text.size() > limit) return {true, false, text.substr(0, limit)};
    return {true, true, text};
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionNotify:
        if (reading_ && event.xselection.requestor == window_ && event.xselection.selection == clipboard_) {
          answered(event.xselection);
        }
        break;
      case PropertyNotify:
        // The incremental flag matters: an owner stores its property before sending
        // SelectionNotify, so that first new-value event arrives while the flag is still false and
        // is left for answered() to deal with.
        if (reading_ && reading_->incremental && event.xproperty.window == window_ &&
            event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) {
          incrementalChunk();
        } else if (event.xproperty.state == PropertyDelete) {
          // Deletions of our own property land here too; they match no reader's transfer and do
          // nothing.
          continueTransfer(event.xproperty.window, event.xproperty.atom);
        }
        break;
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      default:
        break;
    }
  }

  // Reads and deletes our property; nothing when it is missing.
  std::optional<std::pair<Atom, std::string>> takeProperty() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so this asks for up to about 2 GiB in one call. The server
    // deletes the property only when nothing is left unread, and that deletion is what asks an
    // incremental owner for its next piece.
    if (XGetWindowProperty(display(), window_, property_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    if (data != nullptr) {
      // Xlib returns 32-bit items as an array of long, which takes 8 bytes per item on 64-bit
      // Linux, not 4.
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      bytes.assign(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    if (type == None) return std::nullopt;
    return std::make_pair(type, std::move(bytes));
  }

  void append(const std::string& bytes, Atom type) {
    std::string text = type == XA_STRING ? fromLatin1(bytes) : bytes;
    reading_->total += text.size();
    // total counts everything received while data stops at the limit. With a limit of 10 and 8
    // bytes kept, a 5-byte piece adds 2 bytes and raises total to 13, which endRead() reports as
    // incomplete.
    const size_t room = reading_->request->limit - std::min(reading_->request->limit, reading_->data.size());
    reading_->data.append(text, 0, std::min(room, text.size()));
  }

  void answered(const XSelectionEvent& event) {
    if (event.property == None) {
      if (!reading_->triedString) {  // the owner has no UTF-8: ask for Latin-1
        reading_->triedString = true;
        reading_->stepDeadline = steady_clock::now() + kAnswerWait;
        XConvertSelection(display(), clipboard_, XA_STRING, property_, window_, CurrentTime);
        return;
      }
      endRead(false);
      return;
    }
    auto property = takeProperty();
    if (!property) {
      endRead(false);
      return;
    }
    if (property->first == incr_) {  // deleting the property asks for the first piece
      reading_->incremental = true;
      reading_->stepDeadline = steady_clock::now() + kAnswerWait;
      return;
    }
    append(property->second, property->first);
    endRead(true);
  }

  void incrementalChunk() {
    auto property = takeProperty();
    // Nothing to take: the read goes on, and its deadlines end it if no further piece comes.
    if (!property) return;
    if (property->second.empty()) {
      endRead(true);
      return;
    }
    // Pieces past the limit are still taken so that the owner can finish; only they are not kept.
    append(property->second, property->first);
    reading_->stepDeadline = steady_clock::now() + kAnswerWait;
  }

  // Hands over the result and frees the slot for the next read. A failed read returns no partial
  // text. The reset comes last because r refers into reading_.
  void endRead(bool ok) {
    auto& r = *reading_;
    r.request->result = {ok, r.total <= r.request->limit, std::move(r.data)};
    if (!ok) r.request->result.text.clear();
    finish(r.request);
    reading_.reset();
  }

  // How long the thread may sleep when nothing arrives: until the read in progress or the oldest
  // incremental send runs out of time, and with neither until a request or an event comes, so
  // that an idle clipboard costs no wake-ups.
  int pollTimeout() const {
    std::optional<SteadyTime> due;
    auto consider = [&](SteadyTime at) {
      if (!due || at < *due) due = at;
    };
    if (reading_) {
      consider(reading_->stepDeadline);
      consider(reading_->deadline);
    }
    for (const Transfer& transfer : transfers_)
      consider(transfer.lastActivity + kTransferIdle);
    // Without its wake-up descriptor the thread would never hear of a request or of the end.
    if (!due) return wake_ >= 0 ? -1 : 100;
    // expire() acts once a time is past, so the wake-up comes just after it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - steady_clock::now()) +
                      std::chrono::milliseconds(1);
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  }

  void expire() {
    const auto now = steady_clock::now();
    // Each piece renews the step deadline, so the overall deadline is what stops an owner that
    // keeps sending slowly.
    if (reading_ && (now > reading_->stepDeadline || now > reading_->deadline)) endRead(false);
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.lastActivity > kTransferIdle; });
  }

  // ---- owner side ----

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Readers from before the current conventions name no property: the target stands in for it.
    const Atom property = request.property == None ? request.target : request.property;
    // None tells the reader it was refused. It stays so for another selection, an unsupported
    // target or when we hold no text.
    reply.property = None;
    if (request.selection == clipboard_ && owned_) {
      Display* d = display();
      if (request.target == targets_) {
        const Atom offered[] = {targets_, utf8_, mimeUtf8_, textAtom_, XA_STRING};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), std::size(offered));
        reply.property = property;
      } else if (request.target == utf8_ || request.target == mimeUtf8_ || request.target == textAtom_ ||
                 request.target == XA_STRING) {
        const bool latin1 = request.target == XA_STRING;
        const Atom type = latin1 ? XA_STRING : request.target == mimeUtf8_ ? mimeUtf8_ : utf8_;
        send(request.requestor, property, type, latin1 ? toLatin1(*owned_) : *owned_);
        reply.property = property;
      }
    }
    // Sent after the property is written; the server handles one client's requests in order, so
    // the data is in place when the reader is notified.
    XSendEvent(display(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void send(Window requestor, Atom property, Atom type, std::string data) {
    Display* d = display();
    if (data.size() <= kChunk) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // Too large for one property: announce the size, then hand out a piece each time the reader
    // deletes the last one.
    XSelectInput(d, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // A repeated request for the same window and property replaces the old transfer; otherwise
    // continueTransfer() would find the old one first.
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // The transfer keeps its own copy of the text, so a later write or loss of ownership does not
    // change what this reader receives.
    transfers_.push_back({requestor, property, type, std::move(data), 0, steady_clock::now()});
  }

  void continueTransfer(Window window, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      // A 600 KiB text goes out as 256, 256 and 88 KiB, one piece per deletion; the fourth
      // deletion finds nothing left and gets the empty piece.
      const size_t piece = std::min(kChunk, it->data.size() - it->offset);
      XChangeProperty(display(), window, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                      static_cast<int>(piece));
      it->offset += piece;
      it->lastActivity = steady_clock::now();
      if (piece == 0) {  // the empty piece that ends the transfer has gone out
        XSelectInput(display(), window, NoEventMask);
        transfers_.erase(it);
      }
      return;
    }
  }

  std::string displayName_;
  int wake_ = -1;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool stopping_ = false;

  // Used by the clipboard thread only.
  std::unique_ptr<x11::Connection> connection_;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, textAtom_ = None, mimeUtf8_ = None,
       property_ = None;
  // Set while we have text to serve; an empty string still counts as owned, unlike no value.
  std::optional<std::string> owned_;
  std::optional<Reading> reading_;
  std::list<Transfer> transfers_;
};

}  // namespace

std::unique_ptr<Clipboard> makeClipboard(const std::string& display) {
  return std::make_unique<X11Clipboard>(display);
}

}  // namespace vn::native
