#include "cmd/varnelo/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/varnelo/cloud.h"
#include "cmd/varnelo/tool.h"
#include "internal/base/log.h"
#include "internal/cli/commands.h"
#include "internal/cli/paths.h"
#include "internal/cli/socket.h"
#include "internal/viewer/engine.h"
#include "internal/viewer/transfers.h"
#include "internal/wire/message.h"

namespace vn::varnelo {

using namespace std::chrono_literals;
using cli::Json;
using std::chrono::milliseconds;

namespace {

constexpr char kLive[] = "ao vivo";
constexpr char kEnded[] = "encerrado";
constexpr char kFailed[] = "falhou";
constexpr char kNoAI[] = "o controle por IA exige autorização ativa da sua conta na nuvem";
constexpr std::size_t kClipboardLimit = 262144;

std::string_view stateWord(viewer::Phase phase) {
  switch (phase) {
    case viewer::Phase::connecting:
      return "conectando";
    case viewer::Phase::verifying:
      return "verificando";
    case viewer::Phase::awaitingApproval:
      return "aguardando permissão";
    case viewer::Phase::live:
      return kLive;
    case viewer::Phase::ended:
      return kEnded;
    case viewer::Phase::failed:
      return kFailed;
  }
  return "?";
}

bool isFinal(const std::string& state) {
  return state == kEnded || state == kFailed;
}

std::string clockTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

double tenths(Clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return std::round(seconds * 10.0) / 10.0;
}

// A small queue shared by the reader and one waiting command, bounded by count and by bytes: an
// item larger than maxItemBytes is dropped, since nothing legitimate is that large. Waits are
// sliced so that a cancelled daemon is noticed within a tenth of a second.
template <typename T>
class Mailbox {
 public:
  Mailbox(std::size_t capacity, std::size_t maxItemBytes)
      : capacity_(capacity), maxItemBytes_(maxItemBytes) {}

  // Drops the item when full.
  void offer(T item, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > maxItemBytes_ || items_.size() >= capacity_ || closed_) return;
    items_.push_back({std::move(item), bytes});
    cv_.notify_all();
  }
  // Waits for room; false when closed or cancelled first, or when the item is too large.
  bool put(T item, std::size_t bytes, const CancelSignal& cancel) {
    if (bytes > maxItemBytes_) return false;
    std::unique_lock lock(mutex_);
    while (items_.size() >= capacity_ && !closed_ && !cancel.cancelled())
      cv_.wait_for(lock, 100ms);
    if (closed_ || cancel.cancelled()) return false;
    items_.push_back({std::move(item), bytes});
    cv_.notify_all();
    return true;
  }
  enum class Outcome { Item, Timeout, Cancelled };
  Outcome take(T& out, milliseconds limit, const CancelSignal& cancel) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel.cancelled()) return Outcome::Cancelled;
      if (items_.empty() && closed_) return Outcome::Cancelled;  // the session that fed it is over
      if (!items_.empty()) {
        out = std::move(items_.front().item);
        items_.pop_front();
        cv_.notify_all();
        return Outcome::Item;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Outcome::Timeout;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms));
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  struct Entry {
    T item;
    std::size_t bytes;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry> items_;
  std::size_t capacity_;
  std::size_t maxItemBytes_;
  bool closed_ = false;
};

// What a control message of a transfer costs to keep: its texts (the numbers are fixed-size).
std::size_t messageBytes(const wire::Message& m) {
  return sizeof m + m.Type.size() + m.Action.size() + m.Name.size() + m.Text.size() + m.Error.size();
}
// A transfer's control message carries a file name, a folder and an error text at most.
constexpr std::size_t kMaxTransferMessageBytes = 64 * 1024;

// The chat as the agent keeps it: the newest lines, each cut to a bounded length, so that a far
// end that talks without end cannot fill the daemon's memory.
constexpr std::size_t kChatLines = 200;
constexpr std::size_t kChatCharacters = 2000;

std::string boundedChatText(std::string_view text) {
  return std::string(cli::firstCodePoints(text, kChatCharacters));
}

// The top-level "path" of a folder reply, read without building the document: a small text of
// many entries costs many times its size once parsed, so a reply is parsed only when a listing
// waits for its folder.
std::optional<std::string> replyPath(std::string_view json) {
  struct Reader : nlohmann::json_sax<Json> {
    int depth = 0;
    bool atPath = false;
    std::optional<std::string> path;

    bool value() {
      atPath = false;
      return true;
    }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override {
      if (!atPath) return true;
      path = std::move(text);
      return false;  // found: the rest is not read
    }
    bool start_object(std::size_t) override {
      atPath = false;
      return ++depth > 0;
    }
    bool end_object() override { return --depth >= 0; }
    bool start_array(std::size_t) override {
      atPath = false;
      return depth++ > 0;  // a reply is an object
    }
    bool end_array() override { return --depth >= 0; }
    bool key(string_t& name) override {
      atPath = depth == 1 && name == "path";
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } reader;
  (void)Json::sax_parse(json, &reader);
  return std::move(reader.path);
}

// A failed local write in words for the person who asked for the file.
std::string localWriteError(int error) {
  std::string why = error == ENOSPC   ? "disco cheio"
                    : error == EDQUOT ? "cota de disco esgotada"
                                      : std::strerror(error);
  return "não foi possível gravar o arquivo neste computador: " + why;
}

// The download in progress: the reader feeds the agent's messages and pieces into its flow and
// writes the pieces; the command waits on its events and reads the outcome from the flow.
struct Download {
  Download(int descriptor, std::string remotePath)
      : fd(descriptor), events(8, kMaxTransferMessageBytes), flow(std::move(remotePath)) {}
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  Mailbox<wire::Message> events;
  std::mutex mutex;  // guards the fields below
  viewer::DownloadFlow flow;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

// A synthetic event that tells the waiting command the download was refused here and the far end
// must be told to stop.
constexpr char kMustCancel[] = "__cancel";

bool writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kDownloadPrefix = ".varnelo-download-";

// Removes the hidden download file that a daemon which died before cleaning up noted in
// `journal`, provided it still is one of ours: a regular file of this user under our prefix.
void removeStaleDownload(const std::string& journal) {
  if (journal.empty()) return;
  int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n > 0) {
    std::string path(buffer, static_cast<std::size_t>(n));
    std::size_t slash = path.find_last_of('/');
    struct stat info {};
    if (!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos &&
        path.compare(slash + 1, kDownloadPrefix.size(), kDownloadPrefix) == 0 &&
        lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid()) {
      if (::unlink(path.c_str()) == 0)
        log::printf("arquivo temporário de um download interrompido removido: %s", path.c_str());
    }
  }
  ::unlink(journal.c_str());
}

}  // namespace

// --- pieces -------------------------------------------------------------------------------------

std::optional<std::string> remoteBaseName(std::string_view remotePath) {
  std::size_t cut = remotePath.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? remotePath : remotePath.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::string roundedDuration(Clock::duration d) {
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count();
  if (total < 0) total = 0;
  long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0)
    return std::to_string(hours) + "h" + std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  if (minutes > 0) return std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
  return std::to_string(seconds) + "s";
}

std::optional<StartupRecord> parseStartupRecord(std::string_view text) {
  auto parsed = cli::parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StartupRecord record;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it->is_string()) continue;
    std::string name = it.key();
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = it->get<std::string>();
    if (name == "relay")
      record.relay = value;
    else if (name == "token")
      record.token = value;
    else if (name == "key")
      record.key = value;
    else if (name == "password")
      record.password = value;
  }
  return record;
}

// --- the daemon ---------------------------------------------------------------------------------

struct Daemon::Impl {
  explicit Impl(DaemonConfig c) : config(std::move(c)), clock(config.clock) {
    lastUse = clock->now();
    viewer::ConnectionOptions options;
    options.relay = config.secrets.relay;
    options.path = "/viewer?mode=ai";
    options.machineID = config.machineId;
    options.password = std::move(config.secrets.password);
    options.accessKey = config.secrets.key;
    options.token = config.secrets.token;
    options.handshake = config.timings.handshake;
    options.maxMessageBytes = 16u << 20;
    RelayDialer dial = config.dial ? config.dial : viewer::defaultDialer();
    options.dial = [dial](const std::string& url, const net::WebSocketOptions& o) {
      auto opened = dial(url, o);
      if (!opened) log::printf("relay: %s", opened.error().text.c_str());
      return opened;
    };
    sodium_memzero(config.secrets.password.data(), config.secrets.password.size());
    config.secrets.password.clear();
    connection = std::make_unique<viewer::Connection>(std::move(options),
                                                      [this](viewer::Event& event) { apply(event); });
  }

  DaemonConfig config;
  std::shared_ptr<Clock> clock;
  CancelSignal cancelSignal;

  // Lock order: cmdMu, then mu. The connection has locks of its own and is never called under mu.
  std::timed_mutex cmdMu;
  mutable std::mutex mu;

  // Guarded by mu.
  std::string state = "conectando";
  std::string note;
  std::string frame;
  Clock::time_point frameAt{};
  uint64_t frameHash = 0;
  bool haveFrame = false;
  viewer::Screen screen;
  Json chat = Json::array();
  std::string clip;
  std::optional<Clock::time_point> clipAt;
  Clock::time_point lastUse;
  int commandsRunning = 0;  // a transfer can run for hours; the daemon is not idle meanwhile
  std::shared_ptr<Download> dl;

  // The agent's upload replies, kept only while an upload waits for them.
  Mailbox<wire::Message> files{64, kMaxTransferMessageBytes};
  std::atomic<bool> uploading{false};
  // The last caller whose AI permission the cloud confirmed: the requests of one run of the tool
  // (a screenshot's polls among them) share that one check for a short while.
  std::optional<std::pair<pid_t, Clock::time_point>> aiGrant;

  // Folder replies, matched to the listing that asked for them.
  std::mutex listingsMutex;
  std::condition_variable listingsCv;
  viewer::FolderListings listings;
  std::multiset<std::string> listingsAwaited;  // folders a listing waits for; guarded by listingsMutex

  // Built last: its reader calls apply(), which uses everything above.
  std::unique_ptr<viewer::Connection> connection;

  bool allowsAI() { return config.allowsAI && config.allowsAI(); }
  // allowsAI for one caller: a confirmation for the same process within kAiGrantLife counts.
  bool allowsAIFor(pid_t caller) {
    static constexpr auto kAiGrantLife = std::chrono::seconds(15);
    if (caller > 0) {
      std::lock_guard lock(mu);
      if (aiGrant && aiGrant->first == caller && clock->now() - aiGrant->second < kAiGrantLife) return true;
    }
    const auto asked = clock->now();
    const bool allowed = allowsAI();
    std::lock_guard lock(mu);
    if (allowed && caller > 0)
      aiGrant.emplace(caller, asked);
    else if (!allowed)
      aiGrant.reset();
    return allowed;
  }

  void addChatLine(const char* from, std::string_view text) {
    Json line{{"de", from}, {"texto", boundedChatText(text)}, {"hora", clockTime(clock->wallNow())}};
    std::lock_guard lock(mu);
    chat.push_back(std::move(line));
    if (chat.size() > kChatLines) chat.erase(chat.begin(), chat.begin() + (chat.size() - kChatLines));
  }

  void set(const std::string& newState, const std::string& newNote) {
    {
      std::lock_guard lock(mu);
      if (!isFinal(state)) {
        state = newState;
        note = newNote;
      }
    }
    log::printf("estado: %s %s", newState.c_str(), newNote.c_str());
  }

  void cancel() {
    cancelSignal.cancel();
    connection->end(viewer::Cause::endedHere);
    listingsCv.notify_all();
  }

  bool live() const {
    std::lock_guard lock(mu);
    return state == kLive;
  }

  // Sealed messages leave only while the session is live in the daemon's own eyes: a session
  // ended with disconnect takes nothing more, even before the relay has noticed.
  Status sendJSON(const wire::Message& m) {
    if (!live()) return viewer::ErrNotActive;
    return connection->send(m);
  }
  Status sendBytes(std::string bytes) {
    if (!live()) return viewer::ErrNotActive;
    return connection->send(viewer::Outgoing::file(std::move(bytes)));
  }

  void pause(milliseconds d) { clock->sleepFor(d, &cancelSignal); }

  // --- the relay session ---

  void run();
  void apply(viewer::Event& event);
  void onDownloadReply(const wire::Message& reply);
  void onFileBytes(const std::string& bytes);
  void watchdog();

  // --- commands ---
  Json statusAnswer() const;
  Json dispatch(const cli::Request& request, const std::function<bool()>& clientGone, pid_t caller);
  Result<std::pair<int64_t, int64_t>> clamp(int64_t x, int64_t y) const;
  Json cmdKey(const cli::Request& request);
  Json cmdType(const cli::Request& request, const std::function<bool()>& clientGone);
  Json cmdClick(const cli::Request& request);
  Json cmdScroll(const cli::Request& request);
  Json cmdMonitor(const cli::Request& request);
  Json cmdChat(const cli::Request& request);
  Json cmdList(const cli::Request& request);
  Json cmdScreenshot(const cli::Request& request);
  Json cmdSend(const cli::Request& request);
  Json cmdDownload(const cli::Request& request);
  bool has(std::string_view cap) const {
    std::lock_guard lock(mu);
    return screen.has(cap);
  }
};

void Daemon::Impl::run() {
  if (!allowsAI()) {
    set(kFailed, kNoAI);
    return;
  }
  connection->start();
  // The reader ends with the session; cancel() ends the session.
  while (!connection->waitFinished(std::chrono::seconds(1))) {
  }
  std::shared_ptr<Download> running;
  {
    std::lock_guard lock(mu);
    running = dl;
  }
  if (running) running->events.close();
  // An upload under way hears at once that the session is over, not after its reply limit.
  files.close();
  listingsCv.notify_all();
}

void Daemon::Impl::apply(viewer::Event& event) {
  if (auto* change = std::get_if<viewer::event::PhaseChanged>(&event)) {
    if (change->phase == viewer::Phase::live) {
      std::lock_guard lock(mu);
      if (!isFinal(state)) {
        state = kLive;
        note.clear();
      }
    } else {
      set(std::string(stateWord(change->phase)), change->reason);
    }
  } else if (auto* shown = std::get_if<viewer::event::ScreenChanged>(&event)) {
    std::lock_guard lock(mu);
    screen = shown->screen;
  } else if (auto* frame = std::get_if<viewer::event::Frame>(&event)) {
    // The connection has already acknowledged it. Anything but a JPEG would be saved under a .jpg
    // name by the next screenshot, so the last real image stays the newest.
    if (!cli::looksLikeJpeg(frame->jpeg)) return;
    uint64_t sum = viewer::frameSum(frame->jpeg);
    std::lock_guard lock(mu);
    this->frame = std::move(frame->jpeg);
    frameAt = clock->now();
    frameHash = sum;
    haveFrame = true;
  } else if (auto* line = std::get_if<viewer::event::Chat>(&event)) {
    addChatLine("computador", line->text);
  } else if (auto* copied = std::get_if<viewer::event::Clipboard>(&event)) {
    // Beyond what either side may send; keeping it would let a far end hold the daemon's memory.
    if (copied->text.size() > 4 * kClipboardLimit || codePoints(copied->text) > kClipboardLimit) return;
    std::lock_guard lock(mu);
    clip = copied->text;
    clipAt = clock->now();
  } else if (auto* reply = std::get_if<viewer::event::FileReply>(&event)) {
    if (uploading.load()) files.offer(reply->message, messageBytes(reply->message));
  } else if (auto* reply = std::get_if<viewer::event::DownloadReply>(&event)) {
    onDownloadReply(reply->message);
  } else if (auto* listing = std::get_if<viewer::event::FolderListing>(&event)) {
    const std::optional<std::string> path = replyPath(listing->json);
    bool kept;
    {
      std::lock_guard lock(listingsMutex);
      kept = path && listingsAwaited.count(*path) > 0 && listings.offer(listing->json);
    }
    if (kept) listingsCv.notify_all();
  } else if (auto* bytes = std::get_if<viewer::event::FileBytes>(&event)) {
    onFileBytes(bytes->bytes);
  }
}

void Daemon::Impl::onDownloadReply(const wire::Message& reply) {
  std::shared_ptr<Download> running;
  {
    std::lock_guard lock(mu);
    running = dl;
  }
  if (!running) return;
  wire::Message event = reply;
  {
    std::lock_guard lock(running->mutex);
    running->lastActivity = std::chrono::steady_clock::now();
    // Applied here, in the order of the pieces around it, so that the pieces after "begin" count.
    if (running->flow.onReply(reply) == viewer::DownloadFlow::Reply::failedMustCancel)
      event.Action = kMustCancel;
  }
  const std::size_t bytes = messageBytes(event);
  running->events.put(std::move(event), bytes, cancelSignal);
}

void Daemon::Impl::onFileBytes(const std::string& bytes) {
  std::shared_ptr<Download> running;
  {
    std::lock_guard lock(mu);
    running = dl;
  }
  if (!running) return;
  std::optional<wire::Message> ack;
  {
    std::lock_guard lock(running->mutex);
    running->lastActivity = std::chrono::steady_clock::now();
    switch (running->flow.onPiece(bytes.size())) {
      case viewer::DownloadFlow::Piece::ignored:
        return;
      case viewer::DownloadFlow::Piece::overflow:
        break;
      case viewer::DownloadFlow::Piece::accepted:
        // After a failed write the file is lost anyway; further pieces are not written or acknowledged.
        if (!running->flow.storing()) return;
        if (!writeWhole(running->fd, bytes)) {
          // The fault is here, not at the far end: the command ends now with this computer's
          // reason and tells the agent to stop, rather than waiting until the agent falls silent.
          const int error = errno;
          running->flow.storeFailed();
          running->flow.giveUp(localWriteError(error));
          break;
        }
        ack = running->flow.ack();
        break;
    }
  }
  if (ack) {
    connection->postDownloadAck(ack->Size);
    return;
  }
  wire::Message mustCancel;
  mustCancel.Type = "download";
  mustCancel.Action = kMustCancel;
  running->events.put(std::move(mustCancel), 0, cancelSignal);
}

void Daemon::Impl::watchdog() {
  while (clock->sleepFor(config.timings.idleCheck, &cancelSignal)) {
    Clock::duration idle;
    bool busy;
    {
      std::lock_guard lock(mu);
      idle = clock->now() - lastUse;
      busy = commandsRunning > 0;
    }
    if (!busy && idle > config.timings.idleLimit) {
      log::printf("sem comandos há %s: encerrando", roundedDuration(idle).c_str());
      cancel();
      return;
    }
  }
}

// --- commands -----------------------------------------------------------------------------------

Json Daemon::Impl::statusAnswer() const {
  std::lock_guard lock(mu);
  Json answer{{"ok", state != kFailed}, {"id", config.machineId}, {"state", state}};
  if (!note.empty()) answer["error"] = note;
  if (screen.width > 0) {
    answer["width"] = screen.width;
    answer["height"] = screen.height;
    answer["platform"] = screen.platform;
    answer["recebe_arquivos"] = screen.has("file");
    answer["monitores"] = screen.monitors;
    answer["monitor"] = screen.monitor + 1;
  }
  return answer;
}

Result<std::pair<int64_t, int64_t>> Daemon::Impl::clamp(int64_t x, int64_t y) const {
  std::lock_guard lock(mu);
  if (auto outside = cli::offScreen(x, y, screen.width, screen.height, cli::UnknownScreen::SaySo))
    return Error{*outside};
  return std::pair{x, y};
}

Json Daemon::Impl::dispatch(const cli::Request& request, const std::function<bool()>& clientGone,
                            pid_t caller) {
  const std::string& command = request.cmd;
  if (command == cli::cmd::kStatus) {
    Json answer = statusAnswer();
    std::string current = answer["state"].get<std::string>();
    if (!isFinal(current) && !allowsAIFor(caller)) {
      // No state, so that routing looks elsewhere; the ID still tells the tool whose session this
      // is, so that it neither starts a second daemon here nor sends commands meant for another one.
      Json refused = cli::failure(kNoAI);
      refused["id"] = config.machineId;
      return refused;
    }
    return answer;
  }
  if (command == cli::cmd::kDisconnect) {
    set(kEnded, "encerrada por você");
    cancel();
    return Json{{"ok", true}};
  }

  std::unique_lock commands(cmdMu, std::try_to_lock);
  if (!commands.owns_lock()) {
    // Another command runs, perhaps a transfer of hours. A client that stops waiting meanwhile
    // must not have its click or keys carried out long after it was told they failed, and must not
    // keep a connection of the server taken.
    auto abandoned = [&] { return clientGone && clientGone(); };
    while (!commands.try_lock_for(100ms))
      if (abandoned()) return cli::failure("o pedido foi abandonado");
    if (abandoned()) return cli::failure("o pedido foi abandonado");
  }
  {
    Json answer = statusAnswer();
    std::string current = answer["state"].get<std::string>();
    if (current != kLive) {
      answer["ok"] = false;
      if (!answer.contains("error")) answer["error"] = "a sessão não está ativa (" + current + ")";
      return answer;
    }
  }
  if (!allowsAIFor(caller)) return cli::failure(kNoAI);

  auto sent = [](const Status& status) -> std::optional<Json> {
    if (status) return std::nullopt;
    return cli::failure(status.error().text);
  };

  if (command == cli::cmd::kKey) return cmdKey(request);
  if (command == cli::cmd::kType) return cmdType(request, clientGone);
  if (command == cli::cmd::kClick) return cmdClick(request);
  if (command == cli::cmd::kMove) {
    auto point = clamp(request.x, request.y);
    if (!point) return cli::failure(point.error().text);
    if (auto failed = sent(sendJSON(viewer::input::move(point->first, point->second)))) return *failed;
    return Json{{"ok", true}};
  }
  if (command == cli::cmd::kScroll) return cmdScroll(request);
  if (command == cli::cmd::kMonitor) return cmdMonitor(request);
  if (command == cli::cmd::kChat) return cmdChat(request);
  if (command == cli::cmd::kList) return cmdList(request);
  if (command == cli::cmd::kSend) return cmdSend(request);
  if (command == cli::cmd::kDownload) return cmdDownload(request);
  if (command == cli::cmd::kFrameInfo) {
    std::lock_guard lock(mu);
    if (!haveFrame) return cli::failure("nenhuma imagem recebida ainda");
    auto age = std::chrono::duration_cast<milliseconds>(clock->now() - frameAt).count();
    return Json{{"ok", true}, {"hash", hex16(frameHash)}, {"idade_ms", age}};
  }
  if (command == cli::cmd::kScreenshot) return cmdScreenshot(request);
  if (command == cli::cmd::kClipboardGet) {
    if (!has("clipboard"))
      return cli::failure(
          "o computador remoto usa uma versão antiga, sem área de transferência compartilhada");
    std::lock_guard lock(mu);
    Json answer{{"ok", true}, {"texto", clip}};
    if (clipAt)
      answer["copiado_ha_s"] =
          std::chrono::duration_cast<std::chrono::seconds>(clock->now() - *clipAt).count();
    return answer;
  }
  if (command == cli::cmd::kClipboardSet) {
    if (!has("clipboard"))
      return cli::failure(
          "o computador remoto usa uma versão antiga, sem área de transferência compartilhada");
    if (codePoints(request.text) > kClipboardLimit) return cli::failure("texto grande demais");
    if (auto failed = sent(sendJSON(viewer::clipboard(request.text)))) return *failed;
    std::lock_guard lock(mu);
    clip = request.text;
    clipAt = clock->now();
    return Json{{"ok", true}};
  }
  return cli::failure("comando desconhecido: " + command);
}

Json Daemon::Impl::cmdKey(const cli::Request& request) {
  if (request.keys.empty()) return cli::failure("nenhuma tecla");
  for (const auto& key : request.keys) {
    if (Status down = sendJSON(viewer::input::keyDown(key)); !down) return cli::failure(down.error().text);
    pause(cli::pace::kPerKey);
  }
  for (auto it = request.keys.rbegin(); it != request.keys.rend(); ++it) {
    [[maybe_unused]] Status up = sendJSON(viewer::input::keyUp(*it));
    pause(cli::pace::kPerKey);
  }
  return Json{{"ok", true}, {"teclas", request.keys}};
}

Json Daemon::Impl::cmdType(const cli::Request& request, const std::function<bool()>& clientGone) {
  const std::vector<std::string_view> lines = cli::typedLines(request.text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      [[maybe_unused]] Status d = sendJSON(viewer::input::keyDown("Enter"));
      [[maybe_unused]] Status u = sendJSON(viewer::input::keyUp("Enter"));
      pause(cli::pace::kAfterEnter);
    }
    for (const auto& piece : typedPieces(lines[i])) {
      // A client that gave up was told the text failed; typing on would type it twice when the
      // caller retries.
      if (clientGone && clientGone()) return cli::failure("o pedido foi abandonado");
      if (Status typed = sendJSON(viewer::input::text(piece)); !typed)
        return cli::failure(typed.error().text);
      pause(cli::pace::kAfterPiece);
    }
  }
  return Json{{"ok", true}, {"caracteres", codePoints(request.text)}};
}

Json Daemon::Impl::cmdClick(const cli::Request& request) {
  auto point = clamp(request.x, request.y);
  if (!point) return cli::failure(point.error().text);
  std::string button = request.button == "right" || request.button == "middle" ? request.button : "left";
  const auto [x, y] = *point;
  if (Status moved = sendJSON(viewer::input::move(x, y)); !moved) return cli::failure(moved.error().text);
  pause(cli::pace::kAfterMove);
  for (int i = 0; i < (request.doubleClick ? 2 : 1); ++i) {
    if (Status pressed = sendJSON(viewer::input::down(x, y, button)); !pressed)
      return cli::failure(pressed.error().text);
    pause(cli::pace::kButtonHeld);
    if (Status released = sendJSON(viewer::input::up(x, y, button)); !released)
      return cli::failure(released.error().text);
    pause(cli::pace::kAfterButton);
  }
  return Json{{"ok", true}};
}

Json Daemon::Impl::cmdScroll(const cli::Request& request) {
  int64_t width, height;
  {
    std::lock_guard lock(mu);
    width = screen.width;
    height = screen.height;
  }
  const auto [x, y] = cli::scrollPoint(request.x, request.y, width, height);
  if (Status wheeled = sendJSON(viewer::input::wheel(x, y, cli::wheelAmount(request.delta))); !wheeled)
    return cli::failure(wheeled.error().text);
  return Json{{"ok", true}};
}

Json Daemon::Impl::cmdMonitor(const cli::Request& request) {
  int64_t count;
  {
    std::lock_guard lock(mu);
    count = screen.monitors;
  }
  if (request.delta < 1 || request.delta > count)
    return cli::failure("o computador remoto tem " + std::to_string(count) + " monitor(es)");
  if (Status chosen = sendJSON(viewer::showMonitor(request.delta - 1)); !chosen)
    return cli::failure(chosen.error().text);
  pause(600ms);
  return statusAnswer();
}

Json Daemon::Impl::cmdChat(const cli::Request& request) {
  if (!has("chat")) return cli::failure("o computador remoto usa uma versão antiga, sem chat");
  if (!request.text.empty()) {
    if (Status said = sendJSON(viewer::chat(request.text)); !said) return cli::failure(said.error().text);
    addChatLine("tecnico", request.text);
  }
  std::lock_guard lock(mu);
  return Json{{"ok", true}, {"mensagens", chat}};
}

Json Daemon::Impl::cmdList(const cli::Request& request) {
  if (!has("download"))
    return cli::failure("o computador remoto usa uma versão antiga, sem navegação de arquivos");
  wire::Message ask;
  {
    std::lock_guard lock(listingsMutex);
    ask = listings.request(request.path);
    listingsAwaited.insert(request.path);
  }
  struct StopWaiting {
    Impl& self;
    const std::string& path;
    ~StopWaiting() {
      std::lock_guard lock(self.listingsMutex);
      self.listingsAwaited.erase(self.listingsAwaited.find(path));
    }
  } stopWaiting{*this, request.path};
  if (Status asked = sendJSON(ask); !asked) return cli::failure(asked.error().text);
  std::optional<viewer::FolderReply> reply;
  {
    // Sliced so that a cancelled daemon is noticed within a tenth of a second.
    const auto deadline = std::chrono::steady_clock::now() + config.timings.listReply;
    std::unique_lock lock(listingsMutex);
    while (!(reply = listings.take(request.path)) && !cancelSignal.cancelled() &&
           std::chrono::steady_clock::now() < deadline)
      listingsCv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                    deadline - std::chrono::steady_clock::now(), 100ms));
    listings.forget(request.path);
  }
  if (!reply) return cli::failure("o computador remoto não respondeu");
  if (reply->failed) return cli::failure(reply->error);
  auto answer = cli::parseJson(reply->json);
  if (!answer || !answer->is_object()) return cli::failure("o computador remoto não respondeu");
  answer->erase("type");
  answer->erase("action");
  (*answer)["ok"] = true;
  return *answer;
}

Json Daemon::Impl::cmdScreenshot(const cli::Request& request) {
  {
    std::lock_guard lock(mu);
    if (!haveFrame) return cli::failure("nenhuma imagem recebida ainda");
  }
  if (!request.agora) {
    const auto began = clock->now();
    const auto limit = began + cli::pace::kFreshLimit;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (frameAt > began - cli::pace::kFreshSlack) break;
      }
      if (clock->now() >= limit || !clock->sleepFor(cli::pace::kFramePoll, &cancelSignal)) break;
    }
  }
  std::string jpeg;
  Json answer{{"ok", true}};
  {
    std::lock_guard lock(mu);
    jpeg = frame;
    answer["width"] = screen.width;
    answer["height"] = screen.height;
    answer["idade_ms"] = std::chrono::duration_cast<milliseconds>(clock->now() - frameAt).count();
  }
  std::string path = request.path.empty() ? cli::defaultScreenshotPath(config.env) : request.path;
  if (Status written = cli::writeScreenshot(path, jpeg, config.env); !written)
    return cli::failure(written.error().text);
  answer["path"] = path;
  return answer;
}

Json Daemon::Impl::cmdSend(const cli::Request& request) {
  if (!has("file")) return cli::failure("o computador remoto usa uma versão antiga, que não recebe arquivos");
  int fd = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cli::failure("não foi possível ler o arquivo");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return cli::failure("não é um arquivo comum");

  const std::string& path = request.path;
  viewer::UploadFlow upload(path.substr(path.find_last_of('/') + 1), info.st_size);
  // The next reply of the agent into the flow; false once the flow has failed (its error() says why).
  auto nextReply = [&](milliseconds limit) {
    wire::Message reply;
    switch (files.take(reply, limit, cancelSignal)) {
      case Mailbox<wire::Message>::Outcome::Cancelled:
        upload.giveUp("sessão encerrada");
        break;
      case Mailbox<wire::Message>::Outcome::Timeout:
        upload.giveUp(viewer::transfer_text::kNoResponse);
        break;
      case Mailbox<wire::Message>::Outcome::Item:
        upload.onReply(reply);
        break;
    }
    return upload.stage() != viewer::UploadFlow::Stage::failed;
  };
  auto failed = [&] { return cli::failure(upload.error()); };
  auto cancelUpload = [&] { [[maybe_unused]] Status s = sendJSON(upload.cancel()); };

  files.clear();  // replies left over from an earlier transfer
  uploading.store(true);
  struct NotUploading {
    std::atomic<bool>& flag;
    ~NotUploading() { flag.store(false); }
  } notUploading{uploading};
  if (Status started = sendJSON(upload.begin()); !started) return cli::failure(started.error().text);
  if (!nextReply(config.timings.uploadFirstReply)) return failed();
  const auto started = clock->now();

  std::string buffer;
  for (;;) {
    while (!upload.windowOpen()) {
      if (!nextReply(config.timings.uploadReply)) {
        cancelUpload();
        return failed();
      }
    }
    buffer.resize(viewer::kPieceBytes);
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      cancelUpload();
      return cli::failure("falha ao ler o arquivo");
    }
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      if (Status piece = sendBytes(std::move(buffer)); !piece) return cli::failure(piece.error().text);
      buffer = std::string();
      upload.pieceSent(static_cast<std::size_t>(n));
      continue;
    }
    while (!upload.allAcknowledged())
      if (!nextReply(config.timings.uploadReply)) return failed();
    if (Status ended = sendJSON(upload.end()); !ended) return cli::failure(ended.error().text);
    while (upload.stage() != viewer::UploadFlow::Stage::done)
      if (!nextReply(config.timings.uploadReply)) return failed();
    const viewer::UploadFlow::Stored& stored = upload.stored();
    return Json{{"ok", true},
                {"arquivo", stored.name},
                {"pasta_remota", stored.folder},
                {"bytes", stored.size},
                {"segundos", tenths(clock->now() - started)}};
  }
}

Json Daemon::Impl::cmdDownload(const cli::Request& request) {
  if (!has("download")) return cli::failure("o computador remoto usa uma versão antiga, sem download");
  std::string destination = request.text.empty() ? std::string(".") : request.text;
  struct stat info {};
  const bool intoFolder = stat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  std::string finalPath = destination;
  if (intoFolder) {
    // The name comes from what the user asked for, never from the far end.
    auto name = remoteBaseName(request.path);
    if (!name)
      return cli::failure("o caminho remoto não termina num nome de arquivo: " + cli::quote(request.path));
    finalPath = cli::joinPath(destination, *name);
  }
  std::string folder = intoFolder ? destination : destination.substr(0, destination.find_last_of('/') + 1);
  if (folder.empty()) folder = ".";
  if (folder.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) folder = cli::joinPath(cwd, folder);
  }
  std::string temporary = cli::joinPath(folder, std::string(kDownloadPrefix) + "XXXXXX");
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return cli::failure("não foi possível gravar no destino");
  fchmod(fd, 0600);
  // Should this process die, the next daemon finds the hidden file through this note.
  if (!config.pendingDownloadsFile.empty()) [[maybe_unused]]
    Status noted = cli::writePrivateFile(config.pendingDownloadsFile, temporary);
  auto running = std::make_shared<Download>(fd, request.path);
  bool renamed = false;
  struct Cleanup {
    Impl* self;
    std::shared_ptr<Download> running;
    const std::string& temporary;
    const bool& renamed;
    ~Cleanup() {
      {
        std::lock_guard lock(self->mu);
        if (self->dl == running) self->dl.reset();
      }
      running->events.close();
      if (!renamed) unlink(temporary.c_str());
      if (!self->config.pendingDownloadsFile.empty()) unlink(self->config.pendingDownloadsFile.c_str());
    }
  } cleanup{this, running, temporary, renamed};
  wire::Message get;
  {
    std::lock_guard lock(running->mutex);
    get = running->flow.get();
  }
  {
    std::lock_guard lock(mu);
    dl = running;
  }
  if (Status asked = sendJSON(get); !asked) return cli::failure(asked.error().text);

  auto cancelDownload = [&] { [[maybe_unused]] Status s = sendJSON(viewer::downloadCancel()); };
  const auto started = clock->now();
  for (;;) {
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(running->mutex);
      last = running->lastActivity;
    }
    auto silentUntil = last + config.timings.downloadSilence;
    auto now = std::chrono::steady_clock::now();
    if (now >= silentUntil) {
      cancelDownload();
      return cli::failure(std::string(viewer::transfer_text::kNoResponse));
    }
    wire::Message event;
    auto outcome = running->events.take(
        event, std::chrono::duration_cast<milliseconds>(silentUntil - now) + 1ms, cancelSignal);
    if (outcome == Mailbox<wire::Message>::Outcome::Cancelled) return cli::failure("sessão encerrada");
    if (outcome == Mailbox<wire::Message>::Outcome::Timeout) continue;  // chunks may have moved the limit
    viewer::DownloadFlow::Stage stage;
    std::string error;
    int64_t got;
    {
      std::lock_guard lock(running->mutex);
      stage = running->flow.stage();
      error = running->flow.error();
      got = running->flow.received();
    }
    if (stage == viewer::DownloadFlow::Stage::failed) {
      if (event.Action == kMustCancel) cancelDownload();
      return cli::failure(error);
    }
    if (stage != viewer::DownloadFlow::Stage::done) continue;
    if (::fsync(running->fd) != 0 || ::rename(temporary.c_str(), finalPath.c_str()) != 0)
      return cli::failure("não foi possível gravar " + finalPath);
    renamed = true;
    return Json{
        {"ok", true}, {"arquivo", finalPath}, {"bytes", got}, {"segundos", tenths(clock->now() - started)}};
  }
}

// --- public face --------------------------------------------------------------------------------

Daemon::Daemon(DaemonConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Daemon::~Daemon() = default;

void Daemon::cancel() {
  impl_->cancel();
}

void Daemon::end(const std::string& note) {
  impl_->set(kEnded, note);
  impl_->cancel();
}

bool Daemon::cancelled() const {
  return impl_->cancelSignal.cancelled();
}

std::string Daemon::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

Json Daemon::handle(const cli::Request& request, const std::function<bool()>& clientGone, pid_t caller) {
  if (request.cmd == cli::cmd::kStatus) return impl_->dispatch(request, clientGone, caller);
  {
    std::lock_guard lock(impl_->mu);
    impl_->lastUse = impl_->clock->now();
    ++impl_->commandsRunning;
  }
  // The idle time of a long command counts from its end, so that the watchdog never cuts a
  // transfer short.
  struct Finished {
    Impl& impl;
    ~Finished() {
      std::lock_guard lock(impl.mu);
      impl.lastUse = impl.clock->now();
      --impl.commandsRunning;
    }
  } finished{*impl_};
  return impl_->dispatch(request, clientGone, caller);
}

int Daemon::run() {
  Impl& impl = *impl_;
  // Bounds on one request's arrival and one answer's departure, so that no client holds a thread
  // forever; the command itself may take as long as it needs.
  cli::ServerOptions options;
  options.readLimit = 30s;
  options.writeLimit = 10s;
  // A daemon that still answers at the path keeps it: taking its socket away would leave a
  // session that nobody can reach or end.
  options.existingFile = cli::ExistingFile::ReplaceStaleSocket;
  auto server = cli::SocketServer::listen(
      impl.config.socketPath,
      cli::ConnectionHandler(
          [this](const Json& object, const cli::ClientConnection& client) -> std::optional<Json> {
            // A record with a key of the wrong type is no request: no answer.
            auto request = cli::Request::fromJsonStrict(object);
            if (!request) return std::nullopt;
            return handle(
                *request, [&client] { return client.gone(); }, client.peerPid());
          }),
      options);
  if (!server) {
    log::printf("%s", server.error().text.c_str());
    return 1;
  }
  // Only one daemon gets this far for a settings folder, so what the note names is no longer used.
  removeStaleDownload(impl.config.pendingDownloadsFile);
  std::thread watchdog([&] { impl.watchdog(); });

  impl.run();
  impl.clock->sleepFor(impl.config.timings.linger, &impl.cancelSignal);

  // Cancel first: a command still waiting on the far end gives up at once, and the server then
  // waits only for answers on their way out (the one to disconnect among them).
  impl.cancel();
  (*server)->stop();
  impl.connection->stop();
  watchdog.join();
  return 0;
}

int runDaemon(const std::string& machineId, Io& io) {
  // Blocks of a megabyte or more (a remote computer's large messages) are mapped on their own and go
  // back to the system when freed. Left to itself the allocator raises this bound to the largest
  // block freed so far, after which a few large messages stay in the process for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  std::string input;
  char buffer[1024];
  while (input.size() < 8192) {
    ssize_t n = ::read(io.inputFd, buffer, std::min(sizeof buffer, 8192 - input.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  auto record = parseStartupRecord(input);
  sodium_memzero(input.data(), input.size());
  if (!record) {
    log::printf("segredos ausentes");
    return 1;
  }
  // The socket and every file the daemon makes are its owner's alone.
  umask(077);
  // A download beyond the account's file size limit is a failed local write like a full disk,
  // reported to the caller, not a reason for the whole session to die.
  signal(SIGXFSZ, SIG_IGN);

  DaemonConfig config;
  config.machineId = machineId;
  config.secrets = std::move(*record);
  config.env = io.env;
  config.clock = io.clock;
  config.socketPath = cli::socketPath(io.env);
  if (auto folder = cli::ensureSocketFolder(config.socketPath, io.env); !folder) {
    log::printf("%s", folder.error().text.c_str());
    return 1;
  }
  config.pendingDownloadsFile = cli::joinPath(cli::configDir(io.env), "sessao.downloads");
  HttpTransport http = io.http;
  std::string relay = config.secrets.relay, token = config.secrets.token;
  config.allowsAI = [http, relay, token] { return varnelo::allowsAI(http, relay, token); };

  // A termination signal ends the session as desconectar does: the far end is told, the socket
  // goes away and the log gets its last lines. Blocked before any thread starts, so that only
  // the watcher below ever takes them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  Daemon daemon(std::move(config));
  std::atomic<bool> finished{false};
  std::thread signalWatcher([&] {
    const timespec slice{0, 100'000'000};
    while (!finished.load()) {
      int signal = sigtimedwait(&endSignals, nullptr, &slice);
      if (signal > 0) {
        log::printf("sinal SIG%s recebido: encerrando", sigabbrev_np(signal));
        daemon.end("encerrada por um sinal de término");
        return;
      }
    }
  });
  int status = daemon.run();
  finished.store(true);
  signalWatcher.join();
  log::printf("sessão em segundo plano terminada");
  return status;
}

}  // namespace vn::varnelo
