#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "cmd/agent/transfer/transfers.h"
#include "tests/support/tempdir.h"
#include "tests/transfer/recording_sender.h"

namespace vn::agent::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSender;

// 256 KiB, the size of a full piece: 3 MiB makes 12 of them and 2 MiB makes 8.
constexpr int64_t kPiece = 262144;

std::string randomBytes(size_t n) {
  // The fixed seed gives the same bytes on every run; a shorter file is a prefix of a longer one.
  std::mt19937_64 random(42);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(random());
  return out;
}

// Downloads on a fake clock: the sender thread parks on the clock whenever the window is full.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps deps;
    deps.sendSealed = sender_.sendSealed();
    deps.sendSealedInPlace = sender_.sendSealedInPlace();
    deps.clock = clock_;
    transfers_ = Transfers::create(std::move(deps));
  }
  void TearDown() override {
    transfers_->viewerChanged();
    EXPECT_TRUE(transfers_->waitIdle(5s));
    transfers_.reset();
  }

  // Acknowledgements pass the running total of bytes in `size`, not the bytes since the last one.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void request(const char* action, const std::string& path = "", int64_t size = 0) {
    wire::Message m;
    m.Type = "download";
    m.Action = action;
    m.Text = path;
    m.Size = size;
    ASSERT_TRUE(transfers_->control(m));
  }
  // Waits until `n` messages went out and the sender parked on the clock for an acknowledgement.
  void expectParkedAfter(size_t n) {
    ASSERT_TRUE(sender_.waitForCount(n));
    ASSERT_TRUE(clock_->waitForSleepers(1));
    // Checked only once the sender is parked; earlier, an extra message could still be on its way.
    EXPECT_EQ(sender_.count(), n) << "nothing more while the window is full";
  }
  wire::Message onlyControl() {
    EXPECT_TRUE(sender_.waitForCount(1));
    // Waiting for idle before counting lets a wrong second message show up.
    EXPECT_TRUE(transfers_->waitIdle(5s));
    auto all = sender_.controls();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(sender_.pieces().size(), 0u);
    // The empty message keeps a failed test from indexing an empty list.
    return all.empty() ? wire::Message{} : all[0];
  }
  std::string makeFile(const std::string& name, size_t size) {
    const std::string path = dir_.file(name);
    vn::testing::writeFile(path, randomBytes(size));
    return path;
  }

  vn::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  RecordingSender sender_;
  std::shared_ptr<Transfers> transfers_;
};

TEST_F(Download, ThreeMebibytesPacedByAcknowledgements) {
  const std::string path = makeFile("big.bin", 3 * 1024 * 1024);
  request("get", path);
  expectParkedAfter(1 + 4);
  auto begin = sender_.controls().at(0);
  EXPECT_EQ(begin.Type, "download");
  EXPECT_EQ(begin.Action, "begin");
  EXPECT_EQ(begin.Name, "big.bin");
  EXPECT_EQ(begin.Size, 3 * 1024 * 1024);

  request("ack", "", kPiece);  // one piece acknowledged: room for one more
  expectParkedAfter(1 + 5);
  // The limit is the acknowledged total plus four pieces: 5 acknowledged allow 9 sent. The next
  // total of 9 would allow 13, so the remaining 3 of the 12 pieces and the end go out.
  request("ack", "", 5 * kPiece);
  expectParkedAfter(1 + 9);
  request("ack", "", 9 * kPiece);
  ASSERT_TRUE(sender_.waitForCount(1 + 12 + 1));
  ASSERT_TRUE(transfers_->waitIdle(5s));

  const auto sent = sender_.sent();
  // Index 0 is the begin message, so the pieces sit at 1 to 12.
  for (size_t i = 1; i <= 12; ++i)
    EXPECT_EQ(sent[i].kind, secure::kKindFile);
  auto end = sender_.controls().back();
  EXPECT_EQ(end.Action, "end");
  EXPECT_EQ(end.Size, 3 * 1024 * 1024);
  std::string joined;
  for (const auto& piece : sender_.pieces()) {
    EXPECT_EQ(static_cast<int64_t>(piece.size()), kPiece);
    joined += piece;
  }
  EXPECT_EQ(joined, vn::testing::readFile(path));
}

TEST_F(Download, SmallAndEmptyFilesNeedNoAcknowledgement) {
  const std::string small = makeFile("small.bin", 300000);
  // The trailing slash must not change the reported name. 300000 bytes make one full piece and one
  // of 37856, so begin, two pieces and end give four messages, and the window never fills.
  request("get", small + "/");
  ASSERT_TRUE(sender_.waitForCount(4));
  ASSERT_TRUE(transfers_->waitIdle(5s));
  auto controls = sender_.controls();
  EXPECT_EQ(controls[0].Name, "small.bin");
  EXPECT_EQ(controls[1].Action, "end");
  EXPECT_EQ(controls[1].Size, 300000);
  EXPECT_EQ(sender_.pieces().size(), 2u);

  sender_.clear();
  vn::testing::writeFile(dir_.file("empty"), "");
  request("get", dir_.file("empty"));
  ASSERT_TRUE(sender_.waitForCount(2));
  controls = sender_.controls();
  EXPECT_EQ(controls[0].Action, "begin");
  EXPECT_EQ(controls[0].Size, 0);
  EXPECT_EQ(controls[1].Action, "end");
  EXPECT_EQ(sender_.pieces().size(), 0u);
}

TEST_F(Download, RefusalsAtTheStart) {
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.file("folder"));
  const std::string over = dir_.file("over");
  vn::testing::writeFile(over, "");
  ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(kMaxFileSize) + 1), 0);  // sparse
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir_.file("folder"), text::kNotRegular}, {dir_.file("missing"), text::kCannotOpen},
      {dir_.file("pipe"), text::kNotRegular},  // at once: no writer ever comes
      {"/dev/null", text::kNotRegular},         {over, text::kTooLarge},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty record, because onlyControl() expects exactly one message and
    // no pieces.
    sender_.clear();
    request("get", c.path);
    auto reply = onlyControl();
    EXPECT_EQ(reply.Type, "download") << c.path;
    EXPECT_EQ(reply.Action, "error") << c.path;
    EXPECT_EQ(reply.Error, c.error) << c.path;
  }
}

// The upper side of the limit: one byte more is refused in the test above. The file is a hole made
// by truncate, and the download is cancelled after its first window instead of being read through.
TEST_F(Download, ExactlyFourGibibytesIsAccepted) {
  const std::string exact = dir_.file("exact");
  vn::testing::writeFile(exact, "");
  ASSERT_EQ(::truncate(exact.c_str(), static_cast<off_t>(kMaxFileSize)), 0);
  request("get", exact);
  expectParkedAfter(1 + 4);
  EXPECT_EQ(sender_.controls().at(0).Size, static_cast<int64_t>(kMaxFileSize));
  request("cancel");
  ASSERT_TRUE(transfers_->waitIdle(5s));
}

TEST_F(Download, SecondGetWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  const std::string path = makeFile("a.bin", 2 * 1024 * 1024);
  request("get", path);
  expectParkedAfter(1 + 4);
  request("get", makeFile("b.bin", 10));
  // Message 6 is the refusal, sent while the first download stays parked with its five.
  ASSERT_TRUE(sender_.waitForCount(6));
  EXPECT_EQ(sender_.controls().back().Error, text::kDownloadBusy);
  // Four acknowledged pieces let the last four of eight go out, giving 6 + 4 messages. The window
  // is then full again, so the end waits for the next acknowledgement.
  request("ack", "", 4 * kPiece);
  // The end of the file shows only at the next read, after the window opens again.
  expectParkedAfter(6 + 4);
  request("ack", "", 8 * kPiece);
  ASSERT_TRUE(sender_.waitForCount(6 + 4 + 1));
  EXPECT_EQ(sender_.controls().back().Action, "end");
  EXPECT_EQ(sender_.controls().back().Size, 2 * 1024 * 1024);
}

TEST_F(Download, SilentViewerFailsAfterSixtySeconds) {
  request("get", makeFile("big.bin", 3 * 1024 * 1024));
  expectParkedAfter(1 + 4);
  clock_->advance(59s);
  // One second short of the limit the sender must still be waiting, with nothing new sent.
  EXPECT_TRUE(clock_->waitForSleepers(1));
  EXPECT_EQ(sender_.count(), 5u);
  clock_->advance(1s);
  ASSERT_TRUE(sender_.waitForCount(6));
  auto error = sender_.controls().back();
  EXPECT_EQ(error.Action, "error");
  EXPECT_EQ(error.Error, text::kViewerSilent);
  ASSERT_TRUE(transfers_->waitIdle(5s));

  // The failed download is forgotten: a new one may start.
  sender_.clear();
  request("get", makeFile("next.bin", 10));
  // Ten bytes fit in one piece: begin, piece, end.
  ASSERT_TRUE(sender_.waitForCount(3));
  EXPECT_EQ(sender_.controls().at(0).Action, "begin");
}

TEST_F(Download, CancelEndsSilentlyAndFreesTheSlot) {
  request("get", makeFile("big.bin", 3 * 1024 * 1024));
  expectParkedAfter(1 + 4);
  request("cancel");
  ASSERT_TRUE(transfers_->waitIdle(5s));
  EXPECT_EQ(sender_.count(), 5u) << "no end and no error after a cancel";
  request("ack", "", 4 * kPiece);  // a late acknowledgement finds nothing
  request("get", makeFile("next.bin", 10));
  // The record was not cleared, so the three messages of the new download come on top of the
  // earlier five.
  ASSERT_TRUE(sender_.waitForCount(5 + 3));
  EXPECT_EQ(sender_.controls().back().Action, "end");
}

TEST_F(Download, SessionEndStopsTheDownload) {
  request("get", makeFile("big.bin", 3 * 1024 * 1024));
  expectParkedAfter(1 + 4);
  transfers_->viewerChanged();
  ASSERT_TRUE(transfers_->waitIdle(5s));
  EXPECT_EQ(sender_.count(), 5u);

  // Ended while a piece is on its way: the earlier viewer's download sends nothing more.
  sender_.clear();
  sender_.closeGate();
  request("get", makeFile("other.bin", 3 * 1024 * 1024));
  ASSERT_TRUE(sender_.waitForGateWaiter());
  transfers_->viewerChanged();
  sender_.openGate();
  ASSERT_TRUE(transfers_->waitIdle(5s));
  EXPECT_EQ(sender_.controls().size(), 1u) << "only the begin";
  // The piece held at the gate may still be recorded, hence at most one rather than none.
  EXPECT_LE(sender_.pieces().size(), 1u);
}

TEST_F(Download, LatestAcknowledgementSurvivesAFullQueue) {
  sender_.closeGate();
  request("get", makeFile("big.bin", 3 * 1024 * 1024));
  ASSERT_TRUE(sender_.waitForGateWaiter());
  // Sixteen stale totals fill the queue before the true one arrives.
  for (size_t i = 0; i < kAckQueue; ++i)
    request("ack", "", 0);
  request("ack", "", 4 * kPiece);
  sender_.openGate();
  // Four acknowledged plus a window of four give 8 pieces. Had the last total been dropped, the
  // sender would have parked after 4.
  expectParkedAfter(1 + 8);
}

// When a piece cannot be sent, neither an error nor an end may follow the begin.
TEST_F(Download, FailedSendEndsSilently) {
  sender_.failPieces();
  request("get", makeFile("big.bin", 3 * 1024 * 1024));
  ASSERT_TRUE(transfers_->waitIdle(5s));
  const auto controls = sender_.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].Action, "begin");
}

// The owner of the sender may let go of everything while a piece is on its way (the agent ending
// as a download runs): the download finishes on its own and the object goes with its thread.
TEST(DownloadOwnership, LastReferenceMayGoDuringASend) {
  vn::testing::TempDir dir;
  vn::testing::writeFile(dir.file("f"), randomBytes(3 * 1024 * 1024));
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Transfers> owner;
  bool released = false;
  Deps deps;
  deps.clock = std::make_shared<FakeClock>();
  deps.sendSealed = [&](uint8_t kind, std::string_view) -> Status {
    // The begin message passes through, so the reference is dropped during the first piece.
    if (kind != secure::kKindFile) return success();
    std::lock_guard lock(mu);
    // Later pieces fail, which ends the download without reading the rest of the file.
    if (released) return Error{"sem sessão"};
    // Runs on the sending thread. The test thread reads `owner` only before the request starts, so
    // the two do not race.
    owner.reset();
    released = true;
    cv.notify_all();
    return success();
  };
  owner = Transfers::create(std::move(deps));
  std::weak_ptr<Transfers> watch = owner;
  wire::Message get;
  get.Type = "download";
  get.Action = "get";
  get.Text = dir.file("f");
  {
    auto keep = owner;  // the request itself runs with a reference, as the agent's reader would
    keep->control(get);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return released; }));
  // The callback takes this mutex for the next piece, so holding it here would block the download
  // from finishing.
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A weak_ptr gives no signal when it expires, so it is polled on the real clock. The callback
  // refers to this test's locals, which must outlive the download.
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vn::agent::transfer
