#pragma once
// A far end for the session daemon: registers with the relay as an agent, pairs with the real
// crypto code, approves (or refuses), streams what the test hands it and serves uploads,
// downloads, folder listings, chat and clipboard the way an agent answers them. Everything the
// viewer sends is opened and recorded with its arrival time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "internal/wire/message.h"

namespace vn::testing {

enum class Approval { Approve, Refuse, Silent };

struct AgentScript {
  std::string machineId;
  std::string password = "24681357";
  std::string owner = "0123456789abcdef0123456789abcdef";
  Approval approval = Approval::Approve;
  int64_t width = 1600;
  int64_t height = 900;
  int64_t monitors = 1;
  std::vector<std::string> caps = {"ack", "file", "clipboard", "monitors", "download", "chat"};
  std::string firstFrame = "\xFF\xD8 primeira imagem \xFF\xD9";
  // Remote files that a download may fetch, by the path asked for.
  std::map<std::string, std::string> remoteFiles;
  // Extra bytes sent after a download's announced size (to test an oversized answer).
  std::size_t downloadSurplus = 0;
  // What a download cancelled earlier still had on its way (pieces, then its "end"), sent once,
  // just before the answer to the next "get".
  std::string staleDownloadBytes;
  // Bytes left out at the end of a download, by remote path; its "end" still names the full size.
  std::map<std::string, std::size_t> downloadShortfall;
};

struct Received {
  std::chrono::steady_clock::time_point at;
  wire::Message message;
};

class ScriptedAgent {
 public:
  ScriptedAgent(const std::string& relayUrl, const std::string& accessKey, AgentScript script);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  bool registered() const;
  // Sealed control messages from the viewer, "ack" left out, in arrival order.
  std::vector<Received> received() const;
  // Waits (bounded) until `done` holds over what has arrived.
  bool waitUntil(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int acks() const;
  bool sawTamperedMessage() const;
  // Uploaded files by the name announced in "begin".
  std::map<std::string, std::string> uploads() const;

  // Upload acknowledgements: held back until released, to see the viewer's window.
  void holdUploadAcks();
  void releaseUploadAcks();
  int uploadChunks() const;

  void sendFrame(const std::string& jpeg);
  void sendChat(const std::string& text);
  void sendClipboard(const std::string& text);
  void sendScreen(int64_t width, int64_t height);
  // What a hostile agent may send as is: a clear text frame, a sealed control payload.
  void sendClearText(const std::string& text);
  void sendControlPayload(const std::string& payload);

 private:
  void loop();
  void onText(const std::string& text);
  void onSealed(const std::string& frame);
  void sendClear(const wire::Message& message);
  void sendSealed(uint8_t kind, const std::string& payload);
  void sendSealedJSON(const wire::Message& message);
  void serveDownload(const std::string& path);

  AgentScript script_;
  std::unique_ptr<net::WebSocket> ws_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex sendMutex_;  // sealing counter and writes
  std::optional<secure::Party> party_;
  std::optional<secure::Channel> channel_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool registered_ = false;
  std::vector<Received> received_;
  int acks_ = 0;
  bool tampered_ = false;
  bool holdAcks_ = false;
  int uploadChunks_ = 0;
  std::string uploadName_;
  std::string uploadBytes_;
  std::map<std::string, std::string> uploads_;
};

}  // namespace vn::testing
