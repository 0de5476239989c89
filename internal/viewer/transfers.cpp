/*
 * Decides what each agent reply means for an upload, a download or a folder listing, and builds
 * the messages that answer or start them. Both transfer flows keep a stage that their reply
 * handlers check before advancing it, and a finished stage is final, so late replies change
 * nothing. Folder listings work apart from the flows: a reply is parsed within fixed limits,
 * queued under the path it names and held until taken, while one byte total follows all the
 * queues.
 */
#include "internal/viewer/transfers.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/viewer/messages.h"

namespace vn::viewer {

// --- upload -----------------------------------------------------------------------------------

UploadFlow::UploadFlow(std::string name, int64_t size) : name_(std::move(name)), size_(size) {}

bool UploadFlow::finished() const {
  return stage_ == Stage::done || stage_ == Stage::failed || stage_ == Stage::cancelled;
}

wire::Message UploadFlow::begin() {
  if (stage_ == Stage::idle) stage_ = Stage::awaitingReady;
  return fileBegin(name_, size_);
}

// An error is checked before the stage, so it also fails an upload that still awaits its first
// answer.
UploadFlow::Reply UploadFlow::onReply(const wire::Message& reply) {
  if (finished() || stage_ == Stage::idle) return Reply::ignored;
  if (reply.Action == "error") {
    stage_ = Stage::failed;
    error_ = reply.Error;
    return Reply::failed;
  }
  switch (stage_) {
    case Stage::awaitingReady:
      // Whatever the agent answers first, short of an error, means it took the file on.
      stage_ = Stage::sending;
      return Reply::ready;
    case Stage::sending:
    case Stage::ending:
      if (reply.Action == "ack") {
        // Size is a running total, not an increment, so it replaces the old value and compares
        // directly with sent_.
        acked_ = reply.Size;
        return Reply::progress;
      }
      // A "done" counts only after end(); while pieces are still being sent it is ignored.
      if (stage_ == Stage::ending && reply.Action == "done") {
        stage_ = Stage::done;
        stored_ = Stored{reply.Name, reply.Text, reply.Size};
        return Reply::done;
      }
      return Reply::ignored;
    default:
      return Reply::ignored;
  }
}

// With full pieces of 262144 bytes, three unacknowledged make 786432 and a fourth may go; at
// 1048576 the window closes until an ack raises acked_.
bool UploadFlow::windowOpen() const {
  return stage_ == Stage::sending && sent_ - acked_ < kUploadWindow;
}

void UploadFlow::pieceSent(std::size_t bytes) {
  sent_ += static_cast<int64_t>(bytes);
}

wire::Message UploadFlow::end() {
  if (stage_ == Stage::sending) stage_ = Stage::ending;
  return fileEnd();
}

wire::Message UploadFlow::cancel() {
  if (!finished()) stage_ = Stage::cancelled;
  return fileCancel();
}

// The first outcome stands: a wait that runs out after "done" does not turn success into failure.
void UploadFlow::giveUp(std::string_view text) {
  if (finished()) return;
  stage_ = Stage::failed;
  error_ = text;
}

// --- download ---------------------------------------------------------------------------------

DownloadFlow::DownloadFlow(std::string remotePath) : remotePath_(std::move(remotePath)) {}

bool DownloadFlow::finished() const {
  return stage_ == Stage::done || stage_ == Stage::failed || stage_ == Stage::cancelled;
}

void DownloadFlow::failWith(std::string_view text) {
  stage_ = Stage::failed;
  error_ = text;
}

wire::Message DownloadFlow::get() {
  if (stage_ == Stage::idle) stage_ = Stage::requested;
  return downloadGet(remotePath_);
}

DownloadFlow::Reply DownloadFlow::onReply(const wire::Message& reply) {
  if (finished() || stage_ == Stage::idle) return Reply::ignored;
  if (reply.Action == "error") {
    failWith(reply.Error);
    return Reply::failed;
  }
  if (reply.Action == "begin") {
    // A second "begin" must not replace the name and size while pieces are being counted against
    // them.
    if (stage_ != Stage::requested) return Reply::ignored;
    if (reply.Size < 0) {
      failWith(transfer_text::kBadSize);
      return Reply::failedMustCancel;
    }
    stage_ = Stage::receiving;
    name_ = reply.Name;
    size_ = reply.Size;
    return Reply::begun;
  }
  if (reply.Action == "end") {
    // Before our "begin" it closes a download cancelled earlier, not this one.
    if (stage_ != Stage::receiving) return Reply::ignored;
    // received_ counts pieces when they are accepted, before they are stored, so a matching total
    // alone does not prove the file was written.
    if (!storeError_.empty() || received_ != size_) {
      failWith(transfer_text::kIncomplete);
      return Reply::failed;
    }
    stage_ = Stage::done;
    return Reply::done;
  }
  return Reply::ignored;
}

DownloadFlow::Piece DownloadFlow::onPiece(std::size_t bytes) {
  if (stage_ != Stage::receiving) return Piece::ignored;
  const auto length = static_cast<int64_t>(bytes);
  // received_ stays within size_, so the subtraction cannot go negative, and no sum can overflow.
  // With 300000 announced and 262144 received, 37856 bytes remain and a piece of 40000 fails the
  // download.
  if (length > size_ - received_) {
    failWith(transfer_text::kOversized);
    return Piece::overflow;
  }
  received_ += length;
  return Piece::accepted;
}

// The stage stays as it is, so further pieces are still counted; ack() falls silent and "end" then
// fails the download.
void DownloadFlow::storeFailed() {
  if (storeError_.empty()) storeError_ = transfer_text::kWriteFailed;
}

// Call it after the piece is stored, since onPiece() has already added the piece to the total.
std::optional<wire::Message> DownloadFlow::ack() const {
  if (!storeError_.empty() || stage_ != Stage::receiving) return std::nullopt;
  return downloadAck(received_);
}

wire::Message DownloadFlow::cancel() {
  if (!finished()) stage_ = Stage::cancelled;
  return downloadCancel();
}

void DownloadFlow::giveUp(std::string_view text) {
  if (!finished()) failWith(text);
}

// --- folder listings --------------------------------------------------------------------------

namespace {

// The pointer refers into `object` and is valid only while that lives unchanged.
const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give an empty string; get() on a non-string would
// throw.
std::string text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = field(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<FolderEntry> entry(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  FolderEntry e;
  e.name = text(item, "name");
  e.path = text(item, "path");
  e.mod = text(item, "mod");
  if (e.name.empty() || e.name.size() > kMaxEntryNameBytes || e.path.size() > kMaxEntryPathBytes ||
      e.mod.size() > 64)
    return std::nullopt;
  if (const nlohmann::json* dir = field(item, "dir"); dir && dir->is_boolean()) e.dir = dir->get<bool>();
  if (const nlohmann::json* size = field(item, "size"); size && size->is_number_integer()) {
    e.size = size->get<int64_t>();
    // This also catches unsigned values above the int64_t range, such as 2^63, which turn negative
    // in the conversion.
    if (e.size < 0) return std::nullopt;
  }
  return e;
}

}  // namespace

std::optional<FolderReply> parseFolderReply(std::string_view json) {
  // With exceptions turned off, bad JSON yields a discarded value, tested next.
  nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  if (text(object, "type") != "fs") return std::nullopt;
  const std::string action = text(object, "action");
  if (action != "list" && action != "error") return std::nullopt;
  FolderReply reply;
  reply.path = text(object, "path");
  reply.json = json;
  if (action == "error") {
    reply.failed = true;
    reply.error = text(object, "error");
    if (reply.error.empty()) reply.error = transfer_text::kFolderFailed;
    return reply;
  }
  if (const nlohmann::json* parent = field(object, "parent"); parent && parent->is_string())
    reply.parent = parent->get<std::string>();
  if (const nlohmann::json* entries = field(object, "entries"); entries && entries->is_array()) {
    for (const auto& item : *entries) {
      // The limit counts entries kept, so rejected ones do not use it up.
      if (reply.entries.size() == kMaxFolderEntries) break;
      if (auto e = entry(item)) reply.entries.push_back(std::move(*e));
    }
  }
  return reply;
}

namespace {

// What a held reply costs: its text and what was parsed out of it.
std::size_t replyBytes(const FolderReply& reply) {
  // Uses sizes, not capacities, so a reply costs the same before and after a move. heldBytes_
  // relies on this: what offer() adds, take() and dropReplies() must subtract exactly.
  std::size_t bytes = sizeof reply + reply.json.size() + reply.path.size() + reply.error.size() +
                      reply.parent.value_or(std::string()).size();
  for (const FolderEntry& entry : reply.entries)
    bytes += sizeof entry + entry.name.size() + entry.path.size() + entry.mod.size();
  return bytes;
}

}  // namespace

wire::Message FolderListings::request(const std::string& path) {
  std::size_t awaited = 0;
  // Read before forget() erases the folder. Two requests without a reply leave awaited at 2, so
  // both replies are still accepted; a fifth open request leaves it at 4.
  if (auto folder = folders_.find(path); folder != folders_.end()) awaited = folder->second.awaited;
  forget(path);
  folders_[path].awaited = std::min(awaited + 1, kRepliesPerPath);
  order_.push_back(path);
  while (order_.size() > kMaxPaths)
    forget(std::string(order_.front()));
  return listFolder(path);
}

bool FolderListings::offer(std::string_view json) {
  std::optional<FolderReply> reply = parseFolderReply(json);
  if (!reply) return false;
  auto folder = folders_.find(reply->path);
  if (folder == folders_.end() || folder->second.awaited == 0) return false;
  const std::size_t bytes = replyBytes(*reply);
  // An empty store takes a reply of any size, so heldBytes_ may exceed the limit. The min keeps
  // the unsigned subtraction from wrapping then: the room is 0 until that reply is taken or
  // forgotten.
  if (heldBytes_ > 0 && bytes > kMaxHeldBytes - std::min(heldBytes_, kMaxHeldBytes)) return false;
  --folder->second.awaited;
  heldBytes_ += bytes;
  folder->second.replies.push_back(std::move(*reply));
  return true;
}

// Gives the oldest reply first and keeps the folder, so replies still awaited can arrive later.
std::optional<FolderReply> FolderListings::take(const std::string& path) {
  auto folder = folders_.find(path);
  if (folder == folders_.end() || folder->second.replies.empty()) return std::nullopt;
  FolderReply reply = std::move(folder->second.replies.front());
  folder->second.replies.pop_front();
  heldBytes_ -= replyBytes(reply);
  return reply;
}

// The awaited count goes too, so offer() refuses late replies unless the path is requested again.
// Clearing order_ as well keeps each path in it at most once.
void FolderListings::forget(const std::string& path) {
  if (auto folder = folders_.find(path); folder != folders_.end()) {
    // Must come before the erase, as the queued replies are measured to lower heldBytes_.
    dropReplies(folder->second);
    folders_.erase(folder);
  }
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

void FolderListings::dropReplies(Folder& folder) {
  for (const FolderReply& reply : folder.replies)
    heldBytes_ -= replyBytes(reply);
  folder.replies.clear();
}

}  // namespace vn::viewer
