#pragma once
// Uploads, downloads and folder listings as state machines with no I/O and no timers: the caller
// feeds in the agent's replies and what it has sent or stored, and sends the messages these
// return. The session daemon wraps them in blocking waits; the app's session page drives them
// from its callbacks. None of them locks: each is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/message.h"

namespace vn::viewer {

inline constexpr std::size_t kPieceBytes = 262144;  // file bytes per sealed message, both ways
inline constexpr int64_t kUploadWindow = 1048576;   // bytes sent and not yet acknowledged, at most

namespace transfer_text {
inline constexpr std::string_view kNoResponse = "o computador remoto parou de responder";
inline constexpr std::string_view kIncomplete = "o arquivo chegou incompleto";
inline constexpr std::string_view kOversized = "o arquivo recebido é maior que o anunciado";
inline constexpr std::string_view kWriteFailed = "falha ao gravar o arquivo";
inline constexpr std::string_view kBadSize = "o computador remoto anunciou um tamanho inválido";
inline constexpr std::string_view kFolderFailed = "não foi possível abrir a pasta";
}  // namespace transfer_text

// --- upload -----------------------------------------------------------------------------------
// begin() -> awaitingReady -> (first reply that is not an error) sending: pieces while
// windowOpen(), each reported with pieceSent() -> once every byte is sent and acknowledged,
// end() -> ending -> "done" -> done. An "error" reply fails it at any point; cancel() and giveUp()
// end it from this side.
class UploadFlow {
 public:
  enum class Stage { idle, awaitingReady, sending, ending, done, failed, cancelled };
  enum class Reply { ignored, ready, progress, done, failed };
  struct Stored {        // the agent's "done"
    std::string name;    // the name the file got there
    std::string folder;  // where it was stored
    int64_t size = 0;
  };

  UploadFlow(std::string name, int64_t size);

  wire::Message begin();  // idle -> awaitingReady
  // One "file" reply of the agent.
  Reply onReply(const wire::Message& reply);
  // The next piece may go: sending, and less than kUploadWindow unacknowledged.
  bool windowOpen() const;
  void pieceSent(std::size_t bytes);
  // Everything sent so far has been acknowledged (the moment to end, once all is sent).
  bool allAcknowledged() const { return acked_ >= sent_; }
  wire::Message end();     // sending -> ending
  wire::Message cancel();  // -> cancelled; the message tells the agent to drop the file
  // A wait of the caller ran out or a write failed: failed with this text; nothing to send.
  void giveUp(std::string_view text);

  Stage stage() const { return stage_; }
  bool finished() const;
  const std::string& name() const { return name_; }
  int64_t size() const { return size_; }
  int64_t sent() const { return sent_; }
  int64_t acked() const { return acked_; }
  const std::string& error() const { return error_; }
  const Stored& stored() const { return stored_; }

 private:
  std::string name_;
  int64_t size_;
  Stage stage_ = Stage::idle;
  int64_t sent_ = 0;
  int64_t acked_ = 0;
  std::string error_;
  Stored stored_;
};

// --- download ---------------------------------------------------------------------------------
// get() -> requested -> "begin" with the announced size -> receiving: each piece is counted and
// acknowledged with the running total -> "end" with every announced byte received -> done.
// Pieces and an "end" before "begin" belong to a download cancelled earlier and are ignored.
class DownloadFlow {
 public:
  enum class Stage { idle, requested, receiving, done, failed, cancelled };
  enum class Reply {
    ignored,
    begun,
    done,
    failed,            // the agent's error, or an incomplete file
    failedMustCancel,  // refused here (a negative size): tell the agent with cancel()
  };
  enum class Piece {
    ignored,   // not part of this download
    accepted,  // store it; acknowledge received() once stored (or call storeFailed())
    overflow,  // beyond the announced size: failed; tell the agent with cancel()
  };

  explicit DownloadFlow(std::string remotePath);

  wire::Message get();  // idle -> requested
  // One "download" control message of the agent.
  Reply onReply(const wire::Message& reply);
  Piece onPiece(std::size_t bytes);
  // Storing an accepted piece failed: no more acknowledgements, and the end fails the download.
  void storeFailed();
  // An acknowledgement of received(), unless storing has failed.
  std::optional<wire::Message> ack() const;
  wire::Message cancel();  // -> cancelled unless already failed
  void giveUp(std::string_view text);

  Stage stage() const { return stage_; }
  bool finished() const;
  const std::string& remotePath() const { return remotePath_; }
  const std::string& name() const { return name_; }  // as announced in "begin"
  int64_t size() const { return size_; }             // as announced; -1 before "begin"
  int64_t received() const { return received_; }
  bool storing() const { return storeError_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void failWith(std::string_view text);

  std::string remotePath_;
  Stage stage_ = Stage::idle;
  std::string name_;
  int64_t size_ = -1;
  int64_t received_ = 0;
  std::string storeError_;
  std::string error_;
};

// --- folder listings --------------------------------------------------------------------------
inline constexpr std::size_t kMaxFolderEntries = 2000;
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
inline constexpr std::size_t kMaxEntryPathBytes = 4096;

struct FolderEntry {
  std::string name;
  std::string path;
  bool dir = false;
  int64_t size = 0;
  std::string mod;  // modification time as the agent wrote it
};

struct FolderReply {
  std::string path;  // the folder asked for, exactly as sent
  bool failed = false;
  std::string error;                  // when failed: the agent's text, or transfer_text::kFolderFailed
  std::vector<FolderEntry> entries;   // at most kMaxFolderEntries; entries with oversized fields left out
  std::optional<std::string> parent;  // absent for the start places
  std::string json;                   // the reply as the agent sent it
};

// Nothing unless the text is a JSON object with type "fs" and action "list" or "error".
std::optional<FolderReply> parseFolderReply(std::string_view json);

// Replies matched to requests by path, one bounded queue per requested path, so that a late reply
// to an earlier request never answers a later request for another folder.
class FolderListings {
 public:
  static constexpr std::size_t kMaxPaths = 16;       // the oldest request is forgotten beyond this
  static constexpr std::size_t kRepliesPerPath = 4;  // requests for one path answered at once
  // All replies held together stay within this, except a single reply on its own, which is
  // already bounded by the message limit.
  static constexpr std::size_t kMaxHeldBytes = 8u << 20;

  // Forgets what came earlier for this path and returns the request to send; the request still
  // waits for its own reply besides those asked before.
  wire::Message request(const std::string& path);
  // The agent's reply (event::FolderListing). False when it was dropped: not a listing, more
  // replies for a path than requests, or no room left.
  bool offer(std::string_view json);
  std::optional<FolderReply> take(const std::string& path);
  void forget(const std::string& path);

  std::size_t heldBytes() const { return heldBytes_; }

 private:
  struct Folder {
    std::deque<FolderReply> replies;
    std::size_t awaited = 0;  // requests whose reply has not come yet
  };
  void dropReplies(Folder& folder);

  std::map<std::string, Folder> folders_;
  std::deque<std::string> order_;  // requested paths, oldest first
  std::size_t heldBytes_ = 0;
};

}  // namespace vn::viewer
