#pragma once
// What an approved viewer does with files: uploads into the received-files folder, folder listings
// and downloads. The agent hands over the sealed messages of types "file", "fs" and "download" and
// the sealed file bytes; replies and download pieces go back through the agent's sealed send.
//
// Threads: control() and fileChunk() run on the relay reader, one message at a time; each download
// runs on a thread of its own; viewerChanged() may come from any thread. No lock of this object is
// held while a reply goes out (a send takes the agent's locks), and the agent calls in here with
// none of its locks held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/agent/transfer/listing.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/wire/message.h"

namespace vn::agent::transfer {

namespace text {
inline constexpr const char* kUploadBusy = "Já há um arquivo sendo recebido.";
inline constexpr const char* kTooLarge = "Arquivo grande demais (limite de 4 GB).";
inline constexpr const char* kNoReceiveDir = "Não foi possível criar a pasta de recebidos.";
inline constexpr const char* kCannotCreate = "Não foi possível gravar o arquivo.";
inline constexpr const char* kLargerThanAnnounced = "O arquivo veio maior que o anunciado e foi descartado.";
inline constexpr const char* kWriteFailed = "Falta espaço ou permissão para gravar o arquivo.";
inline constexpr const char* kIncomplete = "O arquivo chegou incompleto e foi descartado.";
inline constexpr const char* kDownloadBusy = "Já há um arquivo sendo baixado.";
inline constexpr const char* kCannotOpen = "Não foi possível abrir o arquivo.";
inline constexpr const char* kNotRegular = "Não é um arquivo comum.";
inline constexpr const char* kViewerSilent = "O computador de quem controla parou de responder.";
inline constexpr const char* kReadFailed = "Falha ao ler o arquivo.";
}  // namespace text

inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;  // 4 GiB, inclusive
inline constexpr size_t kPieceSize = 256 * 1024;
inline constexpr int64_t kWindow = 1024 * 1024;  // sent and not yet acknowledged
inline constexpr auto kAckWait = std::chrono::seconds(60);
inline constexpr size_t kAckQueue = 16;

// "Downloads/Tembrix Remote" under HOME; an error without a home folder.
Result<std::string> defaultReceiveDir();

// Deletes the ".part" files in `folder` that no running upload holds: left by an agent that ended
// in the middle of one. Returns how many went.
int clearStaleParts(const std::string& folder);

struct Deps {
  // Seals one message of the given kind for the approved viewer and sends it.
  std::function<Status(uint8_t kind, std::string_view payload)> sendSealed;
  // The same for a message laid out for secure::Channel::SealInPlace; `message` comes back
  // holding a buffer to reuse. Default: sendSealed with the payload.
  std::function<Status(uint8_t kind, std::string& message)> sendSealedInPlace;
  std::shared_ptr<Clock> clock;                     // default: the system clock
  std::function<Result<std::string>()> receiveDir;  // default: defaultReceiveDir
  std::function<Places()> places;                   // default: Places::fromEnvironment
  // The base name of the last stored file, for the status answer.
  std::function<void(const std::string& name)> received;
};

class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  // A running download keeps the object alive until its thread ends, so the object may be let go
  // of anywhere, also on a download thread (through the last owner of the sender).
  static std::shared_ptr<Transfers> create(Deps deps);
  // Forgets the viewer's work (as viewerChanged) and waits for threads that are still ending.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // A sealed control message; handles "file", "fs" and "download" and returns whether it did.
  // With `viewer`, a message of a viewer that is no longer the current one is ignored.
  bool control(const wire::Message& message);
  bool control(const wire::Message& message, uint64_t viewer);
  void fileChunk(std::string_view bytes);
  // A request whose texts arrived with unpaired surrogate escapes: its name or path is not what the
  // viewer meant, so it is answered with the request's error and nothing else happens.
  void refuseGarbled(const wire::Message& message, uint64_t viewer);

  // The viewer ended or another joined: the partial upload is deleted, a download is cancelled,
  // and nothing of the earlier viewer's work reaches the wire any more.
  void viewerChanged();
  // The same, with `viewer` the generation now current (kept when an earlier one arrives late).
  void viewerChanged(uint64_t viewer);
  // The upload part of it alone.
  void dropFileLocked();

  // Waits (in real time, at most `limit`) until no download thread runs; for tests.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  explicit Transfers(Deps deps);

  struct Incoming;
  struct Outgoing;

  void fileControl(const wire::Message& message, uint64_t epoch);
  void fsControl(const wire::Message& message, uint64_t epoch);
  void beginUpload(const wire::Message& message, uint64_t epoch);
  void endUpload();
  void fileReply(wire::Message message);
  void downloadReply(wire::Message message);
  void fsReply(const std::string& json);
  Status send(uint8_t kind, std::string_view payload);
  Status sendInPlace(uint8_t kind, std::string& message);

  void startDownload(const std::string& path, uint64_t epoch);
  void sendDownload(const std::shared_ptr<Outgoing>& out, const std::string& path);
  void failDownload(const std::shared_ptr<Outgoing>& out, const char* why);
  // Forgets `out` if it is still the running download.
  void forgetDownload(const std::shared_ptr<Outgoing>& out);
  bool current(uint64_t epoch) const;

  Deps deps_;

  mutable std::mutex mu_;
  uint64_t epoch_ = 0;  // one per viewer: a new or ended viewer makes earlier work stale
  std::shared_ptr<Incoming> incoming_;
  std::shared_ptr<Outgoing> outgoing_;

  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
  int running_ = 0;
};

}  // namespace vn::agent::transfer
