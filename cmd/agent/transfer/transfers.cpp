#include "cmd/agent/transfer/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include "cmd/agent/transfer/names.h"
#include "internal/secure/channel.h"

namespace vn::agent::transfer {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close itself succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Creates `path` and its missing parents with mode 0700.
bool makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Renames without ever replacing what exists under `to`; false with errno EEXIST when it does.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

wire::Message action(const char* name) {
  wire::Message m;
  m.Action = name;
  return m;
}

wire::Message failure(const char* why) {
  wire::Message m = action("error");
  m.Error = why;
  return m;
}

}  // namespace

Result<std::string> defaultReceiveDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error{text::kNoReceiveDir};
  return joinPath(home, "Downloads/Tembrix Remote");
}

int clearStaleParts(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".part") continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    // An upload still running in another agent holds its lock.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

struct Transfers::Incoming {
  Fd file;
  std::string tmp;
  std::string final;
  int64_t size = 0;
  int64_t got = 0;
};

// The running download's side of the exchange with the reader: acknowledged totals and the
// cancellation, with a wake-up for the download thread that waits on the clock.
struct Transfers::Outgoing {
  explicit Outgoing(uint64_t viewerEpoch) : epoch(viewerEpoch) {}
  const uint64_t epoch;

  enum class Woke { kAck, kCancel, kTimeout };

  // Keeps the newest total when full: a later total supersedes the oldest one waiting.
  void offer(int64_t total) {
    std::shared_ptr<CancelSignal> toWake;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      if (acked.size() >= kAckQueue) acked.pop_front();
      acked.push_back(total);
      toWake = wake;
    }
    if (toWake) toWake->cancel();
  }

  void cancel() {
    std::shared_ptr<CancelSignal> toWake;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      toWake = wake;
    }
    if (toWake) toWake->cancel();
  }

  Woke wait(Clock& clock, Clock::time_point deadline, int64_t& total) {
    for (;;) {
      std::shared_ptr<CancelSignal> signal;
      {
        std::lock_guard lock(mu);
        if (cancelled) return Woke::kCancel;
        if (!acked.empty()) {
          total = acked.front();
          acked.pop_front();
          return Woke::kAck;
        }
        if (clock.now() >= deadline) return Woke::kTimeout;
        wake = signal = std::make_shared<CancelSignal>();
      }
      clock.sleepUntil(deadline, signal.get());
    }
  }

  std::mutex mu;
  std::deque<int64_t> acked;
  bool cancelled = false;
  std::shared_ptr<CancelSignal> wake;
};

std::shared_ptr<Transfers> Transfers::create(Deps deps) {
  return std::shared_ptr<Transfers>(new Transfers(std::move(deps)));
}

Transfers::Transfers(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = systemClock();
  if (!deps_.receiveDir) deps_.receiveDir = defaultReceiveDir;
  if (!deps_.places) deps_.places = Places::fromEnvironment;
}

Transfers::~Transfers() {
  viewerChanged();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    // The last reference may go on a download thread, as it ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool Transfers::control(const wire::Message& message) {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  return control(message, epoch);
}

bool Transfers::control(const wire::Message& message, uint64_t viewer) {
  const bool ours = message.Type == "file" || message.Type == "fs" || message.Type == "download";
  // A message read just before its viewer ended must not start work for whoever comes next.
  if (!ours || !current(viewer)) return ours;
  if (message.Type == "file") {
    fileControl(message, viewer);
  } else {
    fsControl(message, viewer);
  }
  return true;
}

Status Transfers::send(uint8_t kind, std::string_view payload) {
  if (!deps_.sendSealed) return Error{"sem sessão"};
  return deps_.sendSealed(kind, payload);
}

Status Transfers::sendInPlace(uint8_t kind, std::string& message) {
  if (deps_.sendSealedInPlace) return deps_.sendSealedInPlace(kind, message);
  return send(kind, std::string_view(message).substr(secure::kSealHeadroom));
}

bool Transfers::current(uint64_t epoch) const {
  std::lock_guard lock(mu_);
  return epoch == epoch_;
}

void Transfers::viewerChanged() {
  uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    next = epoch_ + 1;
  }
  viewerChanged(next);
}

void Transfers::viewerChanged(uint64_t viewer) {
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard lock(mu_);
    epoch_ = std::max(epoch_, viewer);
    out = std::move(outgoing_);
  }
  dropFileLocked();
  if (out) out->cancel();
}

void Transfers::dropFileLocked() {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mu_);
    in = std::move(incoming_);
  }
  // Unlinking never waits for a write in progress: the file is closed by whoever lets go last.
  if (in) ::unlink(in->tmp.c_str());
}

void Transfers::refuseGarbled(const wire::Message& message, uint64_t viewer) {
  if (!current(viewer)) return;
  if (message.Type == "file" && message.Action == "begin") {
    fileReply(failure(text::kCannotCreate));
  } else if (message.Type == "fs" && message.Action == "list") {
    fsReply(listingError(message.Text));
  } else if (message.Type == "download" && message.Action == "get") {
    downloadReply(failure(text::kCannotOpen));
  }
}

// ---- uploads ----

void Transfers::fileReply(wire::Message message) {
  message.Type = "file";
  (void)send(secure::kKindControl, wire::encode(message));
}

void Transfers::fileControl(const wire::Message& message, uint64_t epoch) {
  if (message.Action == "begin") {
    beginUpload(message, epoch);
  } else if (message.Action == "end") {
    endUpload();
  } else if (message.Action == "cancel") {
    dropFileLocked();
  }
}

void Transfers::beginUpload(const wire::Message& message, uint64_t epoch) {
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    busy = incoming_ != nullptr;
  }
  // Replied with the lock released: the send takes the agent's locks, and the agent may be
  // ending the viewer, which comes here for the transfers' lock.
  if (busy) return fileReply(failure(text::kUploadBusy));
  if (static_cast<uint64_t>(message.Size) > kMaxFileSize) return fileReply(failure(text::kTooLarge));
  auto folder = deps_.receiveDir();
  if (!folder || !makeFolders(*folder)) return fileReply(failure(text::kNoReceiveDir));
  auto path = uniquePath(*folder, safeFileName(message.Name));
  if (!path) return fileReply(failure(text::kCannotCreate));

  auto in = std::make_shared<Incoming>();
  in->final = *path;
  in->tmp = *path + ".part";
  in->size = message.Size;
  in->file.reset(::open(in->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (in->file.get() < 0) return fileReply(failure(text::kCannotCreate));
  // Held while the file is written, and gone with the process: a .part nobody holds was left
  // behind by an agent that ended in the middle of an upload.
  (void)::flock(in->file.get(), LOCK_EX | LOCK_NB);
  {
    std::lock_guard lock(mu_);
    if (epoch == epoch_) {
      incoming_ = in;
      in.reset();
    }
  }
  if (in) {  // the viewer went away meanwhile
    ::unlink(in->tmp.c_str());
    return;
  }
  wire::Message ready = action("ready");
  ready.Name = baseName(*path);
  fileReply(std::move(ready));
}

void Transfers::fileChunk(std::string_view bytes) {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mu_);
    in = incoming_;
  }
  if (!in) return;
  const char* problem = nullptr;
  if (static_cast<uint64_t>(in->got) + bytes.size() > static_cast<uint64_t>(in->size)) {
    problem = text::kLargerThanAnnounced;
  } else if (!writeAll(in->file.get(), bytes)) {
    problem = text::kWriteFailed;
  }
  bool still = false;
  {
    std::lock_guard lock(mu_);
    still = incoming_ == in;
    if (still && problem) incoming_.reset();
  }
  if (!still) return;  // dropped while writing: the session or a cancel took care of the file
  if (problem) {
    ::unlink(in->tmp.c_str());
    return fileReply(failure(problem));
  }
  in->got += static_cast<int64_t>(bytes.size());
  wire::Message ack = action("ack");
  ack.Size = in->got;
  fileReply(std::move(ack));
}

void Transfers::endUpload() {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mu_);
    in = std::move(incoming_);
  }
  if (!in) return;
  // The data reaches the disk before the viewer is told it is stored.
  bool stored = in->got == in->size && ::fsync(in->file.get()) == 0;
  stored = in->file.close() && stored;
  std::string final = in->final;
  const std::string folder = dirName(final);
  if (stored) {
    // Something may have taken the name since "ready"; it is never replaced, the file takes the
    // next free name instead.
    stored = false;
    for (int attempt = 0; attempt < 16 && !stored; ++attempt) {
      if (renameNoReplace(in->tmp, final)) {
        stored = true;
      } else if (errno == EEXIST) {
        auto next = uniquePath(folder, baseName(final));
        if (!next) break;
        final = *next;
      } else {
        break;
      }
    }
  }
  if (!stored) {
    ::unlink(in->tmp.c_str());
    return fileReply(failure(text::kIncomplete));
  }
  syncFolder(folder);
  const std::string name = baseName(final);
  if (deps_.received) deps_.received(name);
  wire::Message done = action("done");
  done.Name = name;
  done.Text = folder;
  done.Size = in->got;
  fileReply(std::move(done));
}

// ---- listings and downloads ----

void Transfers::fsReply(const std::string& json) {
  (void)send(secure::kKindControl, json);
}

void Transfers::downloadReply(wire::Message message) {
  message.Type = "download";
  (void)send(secure::kKindControl, wire::encode(message));
}

void Transfers::fsControl(const wire::Message& message, uint64_t epoch) {
  if (message.Type == "fs") {
    if (message.Action == "list") fsReply(listingReply(message.Text, deps_.places()));
    return;
  }
  if (message.Type != "download") return;
  if (message.Action == "get") {
    startDownload(message.Text, epoch);
  } else if (message.Action == "ack") {
    std::shared_ptr<Outgoing> out;
    {
      std::lock_guard lock(mu_);
      out = outgoing_;
    }
    if (out) out->offer(message.Size);
  } else if (message.Action == "cancel") {
    std::shared_ptr<Outgoing> out;
    {
      std::lock_guard lock(mu_);
      out = std::move(outgoing_);
    }
    if (out) out->cancel();
  }
}

void Transfers::startDownload(const std::string& path, uint64_t epoch) {
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return;
    if (!outgoing_) outgoing_ = out = std::make_shared<Outgoing>(epoch);
  }
  if (!out) return downloadReply(failure(text::kDownloadBusy));

  std::lock_guard lock(threadsMu_);
  // Threads that have finished are joined here, so that a long session does not collect them.
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (done == finished_.end()) {
      ++it;
      continue;
    }
    finished_.erase(done);
    it->join();
    it = threads_.erase(it);
  }
  ++running_;
  threads_.emplace_back([self = shared_from_this(), out, path] {
    self->sendDownload(out, path);
    std::lock_guard done(self->threadsMu_);
    self->finished_.push_back(std::this_thread::get_id());
    --self->running_;
    self->threadsCv_.notify_all();
  });
}

void Transfers::forgetDownload(const std::shared_ptr<Outgoing>& out) {
  std::lock_guard lock(mu_);
  if (outgoing_ == out) outgoing_.reset();
}

void Transfers::failDownload(const std::shared_ptr<Outgoing>& out, const char* why) {
  forgetDownload(out);
  if (current(out->epoch)) downloadReply(failure(why));
}

void Transfers::sendDownload(const std::shared_ptr<Outgoing>& out, const std::string& path) {
  // The system would read such a path only up to its NUL and serve another file than the one asked.
  if (path.find('\0') != std::string::npos) return failDownload(out, text::kCannotOpen);
  const std::string clean = cleanPath(path);
  // Special files are refused before they are opened: opening a pipe or a device may block or
  // act on the device.
  struct stat info;
  if (::stat(clean.c_str(), &info) != 0) return failDownload(out, text::kCannotOpen);
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return failDownload(out, text::kNotRegular);
  // Non-blocking as well, for a file swapped for a pipe in between.
  Fd file(::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return failDownload(out, text::kCannotOpen);
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return failDownload(out, text::kNotRegular);
  if (static_cast<uint64_t>(info.st_size) > kMaxFileSize) return failDownload(out, text::kTooLarge);

  if (!current(out->epoch)) return;
  wire::Message begin = action("begin");
  begin.Name = baseName(path);
  begin.Size = info.st_size;
  downloadReply(std::move(begin));

  // Each piece is read straight into the message that carries it, behind room for the seal's
  // header, and sealed where it lies.
  std::string message;
  int64_t sent = 0;
  int64_t acked = 0;
  Clock& clock = *deps_.clock;
  for (;;) {
    // The connection hands back one of its kept buffers, which this only shrinks; a fresh one is
    // made large enough for the tag as well, so that sealing never moves it.
    message.reserve(kPieceSize + secure::kSealOverhead);
    message.resize(secure::kSealHeadroom + kPieceSize);
    // The next piece is read while the window may still be full, so that it leaves as soon as an
    // acknowledgement makes room.
    ssize_t got = ::read(file.get(), message.data() + secure::kSealHeadroom, kPieceSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failDownload(out, text::kReadFailed);
    while (sent - acked >= kWindow) {
      switch (out->wait(clock, clock.now() + kAckWait, acked)) {
        case Outgoing::Woke::kAck:
          break;
        case Outgoing::Woke::kCancel:
          return;
        case Outgoing::Woke::kTimeout:
          return failDownload(out, text::kViewerSilent);
      }
    }
    if (got == 0) {
      forgetDownload(out);
      if (!current(out->epoch)) return;
      wire::Message end = action("end");
      end.Size = sent;
      return downloadReply(std::move(end));
    }
    if (!current(out->epoch)) return;
    message.resize(secure::kSealHeadroom + static_cast<size_t>(got));
    if (!sendInPlace(secure::kKindFile, message)) return;
    sent += got;
  }
}

bool Transfers::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(threadsMu_);
  return threadsCv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace vn::agent::transfer
