/*
 * Plays the agent's side of a session against a relay, with answers taken from an AgentScript. The
 * constructor connects and registers, then a reader thread passes text frames to onText, which
 * does the pairing, and binary frames to onSealed, which opens, records and answers them. Sealed
 * traffic becomes possible once an approved pairing has set channel_. Test threads may send at the
 * same time as the reader: sendMutex_ covers the channel and the writes, while mutex_ covers the
 * records and pairs with cv_. The handlers let go of mutex_ before they send.
 */
#include "tests/daemon/scripted_agent.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "internal/encoding/base64.h"

namespace vn::testing {

using namespace std::chrono_literals;

namespace {

wire::Message msg(std::string type, std::string action = {}) {
  wire::Message m;
  m.Type = std::move(type);
  m.Action = std::move(action);
  return m;
}

}  // namespace

// Throws std::runtime_error if the relay cannot be reached, before any thread exists. The thread
// starts last, in the body: thread_ is declared ahead of the mutexes and records, and loop() needs
// all of them constructed.
ScriptedAgent::ScriptedAgent(const std::string& relayUrl, const std::string& accessKey, AgentScript script)
    : script_(std::move(script)) {
  auto ws = net::WebSocket::connect(relayUrl + "/agent", {.connectTimeout = 5000ms});
  if (!ws) throw std::runtime_error("agente: " + ws.error().text);
  ws_ = std::move(*ws);
  wire::Message reg = msg("register");
  reg.Platform = "linux";
  reg.ID = script_.machineId;
  reg.Code = script_.owner;
  reg.AccessKey = accessKey;
  reg.Name = "bancada";
  reg.Fp = {"fp-a"};
  reg.Version = "0.8.10";
  sendClear(reg);
  thread_ = std::thread([this] { loop(); });
}

ScriptedAgent::~ScriptedAgent() {
  // The flag and the close both make loop() finish, and the join keeps the members alive until it
  // has. Destroying a std::thread that is still joinable would terminate the program.
  stop_ = true;
  ws_->close();
  thread_.join();
}

bool ScriptedAgent::registered() const {
  // Blocks for up to 10 seconds and returns false if the relay has not confirmed by then.
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, 10s, [&] { return registered_; });
}

std::vector<Received> ScriptedAgent::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedAgent::waitUntil(const std::function<bool(const std::vector<Received>&)>& done,
                              std::chrono::milliseconds limit) const {
  // done runs with mutex_ held, so it must look at its argument alone: calling received(), acks()
  // or another accessor from it would deadlock.
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return done(received_); });
}

int ScriptedAgent::acks() const {
  std::lock_guard lock(mutex_);
  return acks_;
}

bool ScriptedAgent::sawTamperedMessage() const {
  std::lock_guard lock(mutex_);
  return tampered_;
}

std::map<std::string, std::string> ScriptedAgent::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void ScriptedAgent::holdUploadAcks() {
  std::lock_guard lock(mutex_);
  holdAcks_ = true;
}

void ScriptedAgent::releaseUploadAcks() {
  int64_t total;
  {
    // The total is copied under the lock and sent after it. Acknowledgements are cumulative, so
    // one message stands for those held back: three withheld pieces of 256 KiB are answered by a
    // single Size of 786432.
    std::lock_guard lock(mutex_);
    holdAcks_ = false;
    total = static_cast<int64_t>(uploadBytes_.size());
  }
  wire::Message ack = msg("file", "ack");
  ack.Size = total;
  sendSealedJSON(ack);
}

int ScriptedAgent::uploadChunks() const {
  std::lock_guard lock(mutex_);
  return uploadChunks_;
}

void ScriptedAgent::sendClear(const wire::Message& message) {
  std::lock_guard lock(sendMutex_);
  (void)ws_->sendText(wire::encode(message));
}

void ScriptedAgent::sendSealed(uint8_t kind, const std::string& payload) {
  // Sealing and writing share one lock, so messages leave in the order in which they were sealed.
  // Before a channel exists the payload is dropped silently.
  std::lock_guard lock(sendMutex_);
  if (!channel_) return;
  (void)ws_->sendBinary(channel_->Seal(kind, payload));
}

void ScriptedAgent::sendSealedJSON(const wire::Message& message) {
  sendSealed(secure::kKindControl, wire::encode(message));
}

void ScriptedAgent::sendFrame(const std::string& jpeg) {
  sendSealed(secure::kKindFrame, jpeg);
}

void ScriptedAgent::sendChat(const std::string& text) {
  wire::Message m = msg("chat");
  m.Text = text;
  sendSealedJSON(m);
}

void ScriptedAgent::sendClipboard(const std::string& text) {
  wire::Message m = msg("clipboard");
  m.Text = text;
  sendSealedJSON(m);
}

// Only the size varies by call; capabilities and monitor count come from the script. Tests can
// call it again mid-session to announce a new size.
void ScriptedAgent::sendScreen(int64_t width, int64_t height) {
  wire::Message m = msg("screen");
  m.Platform = "linux";
  m.Width = width;
  m.Height = height;
  m.Caps = script_.caps;
  m.Monitors = script_.monitors;
  sendSealedJSON(m);
}

void ScriptedAgent::sendClearText(const std::string& text) {
  std::lock_guard lock(sendMutex_);
  (void)ws_->sendText(text);
}

void ScriptedAgent::sendControlPayload(const std::string& payload) {
  // Skips wire::encode, so the payload may be malformed while its seal is still valid.
  sendSealed(secure::kKindControl, payload);
}

void ScriptedAgent::loop() {
  while (!stop_) {
    // The short timeout lets the loop notice stop_ even when nothing arrives.
    net::WsRead read = ws_->read(100ms);
    if (read.kind == net::WsRead::Kind::Timeout) continue;
    if (read.kind == net::WsRead::Kind::Closed) return;
    if (read.message.binary)
      onSealed(read.message.data);
    else
      onText(read.message.data);
  }
}

void ScriptedAgent::onText(const std::string& text) {
  auto m = wire::decode(text);
  if (!m) return;
  if (m->Type == "registered") {
    std::lock_guard lock(mutex_);
    registered_ = true;
    cv_.notify_all();
  } else if (m->Type == "viewer_joined") {
    {
      std::lock_guard lock(sendMutex_);
      // Each viewer gets a fresh pairing and session ID. Dropping the old channel keeps later
      // messages from being sealed with the previous viewer's keys.
      party_.emplace(secure::NewParty(script_.machineId, script_.password, secure::NewSessionID()));
      channel_.reset();
    }
    wire::Message pake = msg("pake");
    pake.Sid = encoding::base64Encode(party_->sid);
    pake.Pub = encoding::base64Encode(party_->Y);
    sendClear(pake);
  } else if (m->Type == "pake" && party_) {
    auto pub = encoding::base64Decode(m->Pub);
    auto confirm = encoding::base64Decode(m->Confirm);
    // keys stays empty on bad base64, a failed Finish or a confirmation that does not match, so
    // all three end in the same auth_failed. A "pake" that comes before any viewer has joined does
    // not get this far.
    std::optional<secure::Keys> keys;
    if (pub && confirm) {
      auto finished = party_->Finish(*pub, party_->Y, *pub);
      if (finished && finished->CheckViewer(*confirm)) keys.emplace(*finished);
    }
    if (!keys) {
      sendClear(msg("auth_failed"));
      return;
    }
    sendClear(msg("auth_ok"));
    wire::Message ok = msg("pake_ok");
    ok.Confirm = encoding::base64Encode(keys->ConfirmAgent());
    sendClear(ok);
    // The password has been accepted by now, and approval is a separate step: Silent leaves the
    // viewer authenticated but with no answer.
    switch (script_.approval) {
      case Approval::Approve: {
        {
          // The inner scope releases the lock before sendScreen, which takes the same
          // non-recursive mutex again through sendSealed.
          std::lock_guard lock(sendMutex_);
          channel_.emplace(secure::newChannel(secure::kAgentDir, secure::kViewerDir, keys->a2v, keys->v2a));
        }
        sendScreen(script_.width, script_.height);
        sendFrame(script_.firstFrame);
        break;
      }
      case Approval::Refuse: {
        wire::Message denied = msg("denied");
        denied.Error = "A pessoa no computador recusou o acesso.";
        sendClear(denied);
        sendClear(msg("kick"));
        break;
      }
      case Approval::Silent:
        break;
    }
  }
}

void ScriptedAgent::onSealed(const std::string& frame) {
  // Holds an error until Open assigns the real outcome inside the locked scope.
  Result<secure::Opened> opened = secure::ErrAuth;
  {
    std::lock_guard lock(sendMutex_);
    if (!channel_) return;
    opened = channel_->Open(frame);
  }
  // A message that fails to open is noted for sawTamperedMessage and dropped; the reader carries
  // on.
  if (!opened) {
    std::lock_guard lock(mutex_);
    tampered_ = true;
    cv_.notify_all();
    return;
  }
  if (opened->kind == secure::kKindFile) {
    int64_t total;
    {
      std::lock_guard lock(mutex_);
      uploadBytes_ += opened->payload;
      ++uploadChunks_;
      // The acknowledgement carries the running total, not the size of this piece: a second piece
      // of 256 KiB is answered with 524288. While acks are held, the piece is still stored and
      // counted.
      total = static_cast<int64_t>(uploadBytes_.size());
      cv_.notify_all();
      if (holdAcks_) return;
    }
    wire::Message ack = msg("file", "ack");
    ack.Size = total;
    sendSealedJSON(ack);
    return;
  }
  if (opened->kind != secure::kKindControl) return;
  auto m = wire::decode(opened->payload);
  if (!m) return;
  {
    // The message is recorded before it is answered, so a waiting test can see a request whose
    // reply has not gone out yet.
    std::lock_guard lock(mutex_);
    if (m->Type == "ack") {
      ++acks_;
    } else {
      received_.push_back({std::chrono::steady_clock::now(), *m});
    }
    cv_.notify_all();
  }
  if (m->Type == "fs" && m->Action == "list") {
    nlohmann::json reply{{"type", "fs"}, {"action", "list"}, {"path", m->Text}};
    // This one path plays the folder that cannot be opened. Any other gets a single file: "/tmp"
    // lists "/tmp/notas.txt".
    if (m->Text == "/sem/acesso") {
      reply["action"] = "error";
      reply["error"] = "não foi possível abrir a pasta";
    } else {
      reply["entries"] = nlohmann::json::array(
          {{{"name", "notas.txt"}, {"path", m->Text + "/notas.txt"}, {"dir", false}, {"size", 5}}});
      reply["parent"] = "/";
    }
    sendSealed(secure::kKindControl, reply.dump());
  } else if (m->Type == "file") {
    if (m->Action == "begin") {
      {
        std::lock_guard lock(mutex_);
        uploadName_ = m->Name;
        // The buffer restarts with each upload, but uploadChunks_ does not, so it counts pieces
        // over the agent's lifetime.
        uploadBytes_.clear();
      }
      sendSealedJSON(msg("file", "ready"));
    } else if (m->Action == "end") {
      wire::Message done = msg("file", "done");
      {
        std::lock_guard lock(mutex_);
        // Filed under the name from "begin"; a second upload with the same name replaces the
        // first.
        uploads_[uploadName_] = uploadBytes_;
        done.Name = uploadName_;
        done.Size = static_cast<int64_t>(uploadBytes_.size());
      }
      done.Text = "/root/Downloads/Tembrix Remote";
      sendSealedJSON(done);
    }
  } else if (m->Type == "download" && m->Action == "get") {
    serveDownload(m->Text);
  }
}

void ScriptedAgent::serveDownload(const std::string& path) {
  // The leftovers go out ahead of the real answer, complete with their own "end", and are cleared
  // so that the next request does not repeat them.
  if (!script_.staleDownloadBytes.empty()) {
    sendSealed(secure::kKindFile, script_.staleDownloadBytes);
    wire::Message staleEnd = msg("download", "end");
    staleEnd.Size = static_cast<int64_t>(script_.staleDownloadBytes.size());
    sendSealedJSON(staleEnd);
    script_.staleDownloadBytes.clear();
  }
  auto it = script_.remoteFiles.find(path);
  if (it == script_.remoteFiles.end()) {
    wire::Message error = msg("download", "error");
    error.Error = "Não foi possível abrir o arquivo.";
    sendSealedJSON(error);
    return;
  }
  const std::string& whole = it->second;
  auto shortfall = script_.downloadShortfall.find(path);
  // A shortfall must not exceed the file's size, as the subtraction is unsigned. With 1000 bytes
  // and a shortfall of 100, "begin" and "end" both say 1000 while 900 are sent.
  const std::string bytes = shortfall == script_.downloadShortfall.end()
                                ? whole
                                : whole.substr(0, whole.size() - shortfall->second);
  wire::Message begin = msg("download", "begin");
  // A hostile name: the daemon must not use it for the file it writes.
  begin.Name = "../../fora-da-pasta";
  begin.Size = static_cast<int64_t>(whole.size());
  sendSealedJSON(begin);
  constexpr std::size_t kChunk = 256 * 1024;
  // A file of 600 KiB goes out as 256, 256 and 88 KiB. An empty one sends no piece, just "begin"
  // and "end".
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    sendSealed(secure::kKindFile, bytes.substr(at, kChunk));
  if (script_.downloadSurplus > 0) sendSealed(secure::kKindFile, std::string(script_.downloadSurplus, 'x'));
  wire::Message end = msg("download", "end");
  end.Size = static_cast<int64_t>(whole.size());
  sendSealedJSON(end);
}

}  // namespace vn::testing
