// Uploads, a listing and a download between the real agent and a scripted viewer through the
// devtools relay, sealed for real, with the transfer library plugged into the agent's seams.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/agent/agent.h"
#include "cmd/agent/transfer/transfers.h"
#include "internal/encoding/base64.h"
#include "internal/net/websocket.h"
#include "internal/secure/channel.h"
#include "internal/secure/pairing.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"
#include "tests/support/tempdir.h"

namespace vn::agent::transfer {
namespace {

using vn::testing::eventually;
using namespace std::chrono_literals;

const Identity kIdentity{"123456789012", "87654321", "0123456789abcdef0123456789abcdef", false};

class ThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    ::setenv("HOME", home_.path().c_str(), 1);

    Deps transferDeps;
    transferDeps.sendSealed = [this](uint8_t kind, std::string_view payload) -> Status {
      auto agent = weakAgent_.lock();
      if (!agent) return Error{"sem sessão"};
      return agent->sendSealed(kind, payload);
    };
    transferDeps.sendSealedInPlace = [this](uint8_t kind, std::string& message) -> Status {
      auto agent = weakAgent_.lock();
      if (!agent) return Error{"sem sessão"};
      return agent->sendSealedInPlace(kind, message);
    };
    transfers_ = Transfers::create(std::move(transferDeps));

    AgentDeps deps;
    deps.checkPermissions = [] { return success(); };
    deps.releaseInput = [] {};
    deps.hostName = [] { return std::string("host-de-teste"); };
    deps.fingerprint = [] { return std::vector<std::string>{"mac:00112233445566778899aabbccddeeff"}; };
    deps.sealedControl = [t = transfers_](const wire::Message& m, uint64_t viewer) { t->control(m, viewer); };
    deps.sealedFileBytes = [t = transfers_](std::string_view bytes) { t->fileChunk(bytes); };
    deps.viewerChanged = [t = transfers_](uint64_t viewer) { t->viewerChanged(viewer); };
    agent_ = Agent::create(kIdentity, std::string(48, 'k'), false, deps);
    weakAgent_ = agent_;
    ASSERT_TRUE(agent_->start(server_.relayUrl(), server_.accessKey()).ok());
    ASSERT_TRUE(server_.waitForMachine(kIdentity.id));
    ASSERT_TRUE(eventually([&] { return agent_->state() == "pronto"; }));
    connectViewer();
  }
  void TearDown() override {
    if (viewer_) viewer_->close();
    agent_->stop();
    EXPECT_TRUE(agent_->waitForTasks(10s));
    transfers_.reset();
    ::setenv("HOME", savedHome_.c_str(), 1);
  }

  // For the text messages of the pairing; once the keys exist, nextSealed reads the binary ones.
  std::string nextClear() {
    auto read = viewer_->read(10s);
    EXPECT_EQ(read.kind, net::WsRead::Kind::Message);
    EXPECT_FALSE(read.message.binary);
    return read.message.data;
  }

  // The steps depend on each other: the join brings the agent's "pake", its Sid and Pub yield the
  // keys, and the answer with the confirmation is met by "auth_ok" and "pake_ok". Only then can
  // the channel be used.
  void connectViewer() {
    auto socket = net::WebSocket::connect(server_.relayUrl() + "/viewer");
    ASSERT_TRUE(socket.ok()) << socket.error().text;
    viewer_ = std::move(socket).value();
    wire::Message join;
    join.Type = "join";
    join.ID = kIdentity.id;
    join.AccessKey = server_.accessKey();
    join.Token = server_.owner().token;
    ASSERT_TRUE(viewer_->sendText(wire::encode(join)).ok());
    wire::Message pake;
    // Passes over up to two other messages that arrive first; text that can't be decoded counts as
    // an empty record.
    for (int i = 0; i < 3 && pake.Type != "pake"; ++i)
      pake = wire::decode(nextClear()).value_or(wire::Message{});
    ASSERT_EQ(pake.Type, "pake");
    auto sid = encoding::base64Decode(pake.Sid);
    auto agentY = encoding::base64Decode(pake.Pub);
    ASSERT_TRUE(sid && agentY);
    // Both sides start from the same id and password, and the agent picks the session id, so it
    // must be read before the party is made.
    secure::Party party = secure::NewParty(kIdentity.id, kIdentity.password, *sid);
    auto keys = party.Finish(*agentY, *agentY, party.Y);
    ASSERT_TRUE(keys.ok());
    wire::Message answer;
    answer.Type = "pake";
    answer.Pub = encoding::base64Encode(party.Y);
    answer.Confirm = encoding::base64Encode(keys->ConfirmViewer());
    ASSERT_TRUE(viewer_->sendText(wire::encode(answer)).ok());
    ASSERT_EQ(wire::decode(nextClear())->Type, "auth_ok");
    ASSERT_EQ(wire::decode(nextClear())->Type, "pake_ok");
    // The viewer's own direction and key come first: v2a seals what it sends and a2v opens what it
    // receives.
    channel_ = std::make_unique<secure::Channel>(
        secure::newChannel(secure::kViewerDir, secure::kAgentDir, keys->v2a, keys->a2v));
    // The agent holds the session back until somebody at the host agrees. The request arrives on
    // its own time, so the state is awaited before the test answers it.
    ASSERT_TRUE(eventually([&] { return agent_->state() == "pedido"; }));
    ASSERT_TRUE(agent_->answerApproval(true).ok());
    ASSERT_TRUE(eventually([&] { return agent_->state() == "em sessão"; }));
  }

  void sendSealed(uint8_t kind, std::string_view payload) {
    ASSERT_TRUE(viewer_->sendBinary(channel_->Seal(kind, payload)).ok());
  }
  void sendControl(const wire::Message& m) { sendSealed(secure::kKindControl, wire::encode(m)); }
  // When opening fails, an empty record is returned, so the caller's checks fail instead of
  // reading a missing value.
  secure::Opened nextSealed() {
    auto read = viewer_->read(10s);
    EXPECT_EQ(read.kind, net::WsRead::Kind::Message);
    EXPECT_TRUE(read.message.binary);
    auto opened = channel_->Open(read.message.data);
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? *opened : secure::Opened{};
  }
  wire::Message nextControl() {
    auto opened = nextSealed();
    EXPECT_EQ(opened.kind, secure::kKindControl);
    return wire::decode(opened.payload).value_or(wire::Message{});
  }

  // Members are destroyed in reverse order, so the viewer and the agent go before the server they
  // talk to, and the home folder goes last.
  vn::testing::TempDir home_;
  std::string savedHome_;
  vn::testing::DevServer server_;
  std::shared_ptr<Transfers> transfers_;
  std::shared_ptr<Agent> agent_;
  std::weak_ptr<Agent> weakAgent_;
  std::unique_ptr<net::WebSocket> viewer_;
  std::unique_ptr<secure::Channel> channel_;
};

TEST_F(ThroughRelay, UploadListAndDownload) {
  // Upload: three pieces, each acknowledged with the running total.
  wire::Message begin;
  begin.Type = "file";
  begin.Action = "begin";
  begin.Name = "C:\\tmp\\notas.txt";
  // Not a multiple of the piece size: 262144 + 262144 + 75712.
  begin.Size = 600000;
  sendControl(begin);
  wire::Message ready = nextControl();
  EXPECT_EQ(ready.Action, "ready");
  EXPECT_EQ(ready.Name, "notas.txt");
  std::string content;
  // The 26 letters don't divide the piece size evenly: the second piece starts at 'm', not 'a', so
  // pieces stored in the wrong order would show in the comparison.
  for (int i = 0; i < 600000; ++i)
    content += static_cast<char>('a' + i % 26);
  for (size_t at = 0; at < content.size(); at += 262144) {
    const std::string piece = content.substr(at, 262144);
    sendSealed(secure::kKindFile, piece);
    // The reply is read before the next piece goes out, with totals of 262144, 524288 and 600000.
    EXPECT_EQ(nextControl().Size, static_cast<int64_t>(at + piece.size()));
  }
  wire::Message end;
  end.Type = "file";
  end.Action = "end";
  sendControl(end);
  wire::Message done = nextControl();
  EXPECT_EQ(done.Action, "done");
  const std::string folder = home_.path() + "/Downloads/Tembrix Remote";
  EXPECT_EQ(done.Text, folder);
  EXPECT_EQ(vn::testing::readFile(folder + "/notas.txt"), content);

  // Listing of the received-files folder.
  wire::Message list;
  list.Type = "fs";
  list.Action = "list";
  list.Text = folder;
  sendControl(list);
  auto listing = nlohmann::json::parse(nextSealed().payload);
  EXPECT_EQ(listing["action"], "list");
  // A single entry also shows that no ".part" file was left beside the finished one.
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["name"], "notas.txt");
  EXPECT_EQ(listing["entries"][0]["size"], 600000);

  // Download of the same file, acknowledging every piece.
  wire::Message get;
  get.Type = "download";
  get.Action = "get";
  get.Text = folder + "/notas.txt";
  sendControl(get);
  wire::Message first = nextControl();
  EXPECT_EQ(first.Action, "begin");
  EXPECT_EQ(first.Size, 600000);
  std::string fetched;
  // File pieces and the closing control message come through the same channel, so the kind is
  // looked at each time. The loop ends at the first control message, which has to be "end" with
  // the full size.
  for (;;) {
    auto opened = nextSealed();
    if (opened.kind == secure::kKindControl) {
      auto last = wire::decode(opened.payload);
      ASSERT_TRUE(last);
      EXPECT_EQ(last->Action, "end");
      EXPECT_EQ(last->Size, 600000);
      break;
    }
    ASSERT_EQ(opened.kind, secure::kKindFile);
    fetched += opened.payload;
    wire::Message ack;
    ack.Type = "download";
    ack.Action = "ack";
    // The acknowledgement carries the total received so far, not the length of this piece.
    ack.Size = static_cast<int64_t>(fetched.size());
    sendControl(ack);
  }
  EXPECT_EQ(fetched, content);
}

}  // namespace
}  // namespace vn::agent::transfer
