// The connection driver through the devtools relay to a scripted agent, with the transfer flows
// driven from its callbacks the way the app's session page drives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/secure/channel.h"
#include "internal/viewer/connection.h"
#include "internal/viewer/messages.h"
#include "internal/viewer/transfers.h"
#include "tests/daemon/scripted_agent.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"

namespace vn::viewer {
namespace {

using namespace std::chrono_literals;

// Collects what the connection reports and drives the transfer flows from its events, so the test
// talks to the agent through one shared object. Events enter through on(), which updates the flows
// and wakes waitUntil(); the test thread builds each outgoing message from a flow under the same
// mutex and sends it after letting go. The connection pointer has to be set before start(),
// because download pieces are acknowledged through it from inside the callback.
struct Page {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<event::PhaseChanged> phases;
  std::vector<std::string> frames;
  UploadFlow upload{"dados.bin", 0};
  DownloadFlow download{"/remoto/a.bin"};
  std::string downloaded;
  FolderListings listings;
  Connection* connection = nullptr;

  void on(Event& event) {
    {
      std::lock_guard lock(mutex);
      if (auto* change = std::get_if<event::PhaseChanged>(&event)) {
        phases.push_back(*change);
      } else if (auto* frame = std::get_if<event::Frame>(&event)) {
        frames.push_back(frame->jpeg);
      } else if (auto* reply = std::get_if<event::FileReply>(&event)) {
        upload.onReply(reply->message);
      } else if (auto* reply = std::get_if<event::DownloadReply>(&event)) {
        download.onReply(reply->message);
      } else if (auto* bytes = std::get_if<event::FileBytes>(&event)) {
        // Bytes are appended and acknowledged for accepted pieces alone, so `downloaded` stays in
        // step with the total that received() reports to the agent.
        if (download.onPiece(bytes->bytes.size()) == DownloadFlow::Piece::accepted) {
          downloaded += bytes->bytes;
          // Runs with the page mutex held, so this call must not wait for another event to be
          // handled: on() would need the same mutex.
          connection->postDownloadAck(download.received());
        }
      } else if (auto* listing = std::get_if<event::FolderListing>(&event)) {
        listings.offer(listing->json);
      }
    }
    cv.notify_all();
  }
  // `done` runs with the mutex held, so it may read the flows directly but must not lock the mutex
  // again. Gives up after 10 seconds and returns the last answer of `done`.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, done);
  }
};

TEST(ViewerConnectionOverRelay, ALiveSessionWithChatUploadDownloadAndListing) {
  testing::DevServer server;
  testing::AgentScript script;
  script.machineId = "555200000001";
  const std::string remoteFile(700000, 'r');
  script.remoteFiles["/remoto/a.bin"] = remoteFile;
  testing::ScriptedAgent agent(server.relayUrl(), server.accessKey(), script);
  ASSERT_TRUE(agent.registered());

  Page page;
  ConnectionOptions options;
  options.relay = server.relayUrl() + "/";
  options.machineID = script.machineId;
  options.password = script.password;
  options.accessKey = server.accessKey();
  options.token = server.owner().token;
  Connection connection(std::move(options), [&page](Event& e) { page.on(e); });
  page.connection = &connection;
  connection.start();
  ASSERT_TRUE(page.waitUntil([&] { return !page.frames.empty(); }));
  EXPECT_EQ(page.frames[0], script.firstFrame);
  EXPECT_EQ(connection.phase(), Phase::live);
  // Page makes no frame acknowledgements of its own, so the ones counted here come from the
  // connection.
  EXPECT_TRUE(testing::eventually([&] { return agent.acks() >= 1; })) << "frames are acknowledged";

  ASSERT_TRUE(connection.post(chat("olá")).ok());
  EXPECT_TRUE(agent.waitUntil([](const std::vector<testing::Received>& got) {
    return !got.empty() && got.back().message.Type == "chat" && got.back().message.Text == "olá";
  }));

  // Upload of 2.5 pieces' worth, paced by the window.
  const std::string data(kPieceBytes * 5 / 2, 'u');
  {
    std::lock_guard lock(page.mutex);
    // Replaces the empty placeholder flow now that the size is known, under the lock because on()
    // feeds replies to the same object.
    page.upload = UploadFlow("dados.bin", static_cast<int64_t>(data.size()));
  }
  wire::Message begin;
  {
    // The lock covers building the message but not sending it: send() waits for the write, and
    // on() needs this mutex meanwhile.
    std::lock_guard lock(page.mutex);
    begin = page.upload.begin();
  }
  ASSERT_TRUE(connection.send(begin).ok());
  // Three rounds: two full pieces and a last one of half the size, which substr cuts at the end of
  // the data.
  for (std::size_t at = 0; at < data.size(); at += kPieceBytes) {
    ASSERT_TRUE(page.waitUntil([&] { return page.upload.windowOpen(); }));
    std::string piece = data.substr(at, kPieceBytes);
    // Taken before the move, which leaves `piece` with no dependable size.
    const std::size_t length = piece.size();
    ASSERT_TRUE(connection.send(Outgoing::file(std::move(piece))).ok());
    std::lock_guard lock(page.mutex);
    page.upload.pieceSent(length);
  }
  ASSERT_TRUE(page.waitUntil([&] { return page.upload.allAcknowledged(); }));
  wire::Message end;
  {
    std::lock_guard lock(page.mutex);
    end = page.upload.end();
  }
  ASSERT_TRUE(connection.send(end).ok());
  ASSERT_TRUE(page.waitUntil([&] { return page.upload.stage() == UploadFlow::Stage::done; }));
  EXPECT_EQ(agent.uploads()["dados.bin"], data);

  wire::Message get;
  {
    std::lock_guard lock(page.mutex);
    get = page.download.get();
  }
  ASSERT_TRUE(connection.send(get).ok());
  ASSERT_TRUE(page.waitUntil([&] { return page.download.finished(); }));
  EXPECT_EQ(page.download.stage(), DownloadFlow::Stage::done) << page.download.error();
  EXPECT_EQ(page.downloaded, remoteFile);

  wire::Message list;
  {
    std::lock_guard lock(page.mutex);
    list = page.listings.request("/home");
  }
  ASSERT_TRUE(connection.send(list).ok());
  std::optional<FolderReply> folder;
  // take() runs inside the predicate, under the lock. The wait stops at the first call that yields
  // a listing, so `folder` keeps that result and is not overwritten by a later call.
  ASSERT_TRUE(page.waitUntil([&] { return (folder = page.listings.take("/home")).has_value(); }));
  ASSERT_EQ(folder->entries.size(), 1u);
  EXPECT_EQ(folder->entries[0].name, "notas.txt");

  connection.end();
  ASSERT_TRUE(connection.waitFinished(10s));
  std::lock_guard lock(page.mutex);
  ASSERT_FALSE(page.phases.empty());
  EXPECT_EQ(page.phases.back().phase, Phase::ended);
  EXPECT_EQ(page.phases.back().cause, Cause::endedHere);
}

}  // namespace
}  // namespace vn::viewer
