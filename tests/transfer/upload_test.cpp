/*
 * Drives uploads through Transfers one message at a time and checks both the reply and what is
 * left in the received-files folder. "begin" creates a ".part" file, pieces are added to it, and
 * "end" gives it its final name; an upload that fails, is cancelled or loses its viewer must leave
 * nothing behind. Replies are collected by the recording sender and matched to a message by the
 * number recorded before it. HOME is changed for the whole process, so these tests must run one
 * after another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/agent/transfer/transfers.h"
#include "tests/support/tempdir.h"
#include "tests/transfer/recording_sender.h"

namespace vn::agent::transfer {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSender;

// Uploads driven as the relay reader drives them, with HOME in a fresh folder.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied, since the setenv below may invalidate the pointer.
    savedHome_ = home ? home : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    Deps deps;
    deps.sendSealed = sender_.sendSealed();
    deps.received = [this](const std::string& name) { received_ = name; };
    transfers_ = Transfers::create(std::move(deps));
  }
  void TearDown() override {
    // Released while sender_ and received_, which its callbacks use, still exist, and before HOME
    // changes back.
    transfers_.reset();
    ::setenv("HOME", savedHome_.c_str(), 1);
  }

  std::string folder() const { return home_.path() + "/Downloads/Tembrix Remote"; }

  wire::Message begin(const std::string& name, int64_t size) {
    wire::Message m;
    m.Type = "file";
    m.Action = "begin";
    m.Name = name;
    m.Size = size;
    return send(m);
  }
  // For actions that need no name or size: at most one upload runs, so "end" and "cancel" can only
  // mean that one.
  wire::Message control(const char* action) {
    wire::Message m;
    m.Type = "file";
    m.Action = action;
    return send(m);
  }
  wire::Message chunk(const std::string& bytes) {
    const size_t before = sender_.count();
    transfers_->fileChunk(bytes);
    return lastSince(before);
  }
  // The reply to one message, or an empty record when there was none.
  wire::Message send(const wire::Message& m) {
    const size_t before = sender_.count();
    EXPECT_TRUE(transfers_->control(m));
    return lastSince(before);
  }
  // Compares a count of all messages with the control messages alone. The two agree only because
  // an upload is answered with control messages and never with file pieces. The empty record has
  // an empty Type, which is how the tests recognise silence.
  wire::Message lastSince(size_t before) {
    auto all = sender_.controls();
    if (all.size() == before) return {};
    EXPECT_EQ(all.size(), before + 1) << "one reply per message";
    EXPECT_EQ(all.back().Type, "file");
    return all.back();
  }
  // Every file in the received-files folder.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    // A refused "begin" may leave the folder uncreated, and directory_iterator would throw on it.
    if (!fs::exists(folder())) return names;
    for (const auto& e : fs::directory_iterator(folder()))
      names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions along with the set-id and sticky bits.
    return info.st_mode & 07777;
  }

  vn::testing::TempDir home_;
  std::string savedHome_;
  RecordingSender sender_;
  std::string received_;
  std::shared_ptr<Transfers> transfers_;
};

TEST_F(Upload, StoresTheFileWithItsFinalNameAndPrivateModes) {
  auto ready = begin("C:\\docs\\relatório.pdf", 10);
  EXPECT_EQ(ready.Action, "ready");
  EXPECT_EQ(ready.Name, "relatório.pdf");
  EXPECT_EQ(modeOf(folder()), 0700u);
  // The file has to be private while it is still being written, not just once it is finished.
  EXPECT_EQ(modeOf(folder() + "/relatório.pdf.part"), 0600u);

  EXPECT_EQ(chunk("0123").Size, 4);
  auto ack = chunk("456789");
  EXPECT_EQ(ack.Action, "ack");
  EXPECT_EQ(ack.Size, 10);

  auto done = control("end");
  EXPECT_EQ(done.Action, "done");
  EXPECT_EQ(done.Name, "relatório.pdf");
  EXPECT_EQ(done.Text, folder());
  EXPECT_EQ(done.Size, 10);
  EXPECT_EQ(vn::testing::readFile(folder() + "/relatório.pdf"), "0123456789");
  EXPECT_EQ(modeOf(folder() + "/relatório.pdf"), 0600u);
  EXPECT_EQ(stored(), std::vector<std::string>{"relatório.pdf"});
  EXPECT_EQ(received_, "relatório.pdf");
}

TEST_F(Upload, EmptyFileIsStored) {
  EXPECT_EQ(begin("empty.txt", 0).Action, "ready");
  auto done = control("end");
  EXPECT_EQ(done.Action, "done");
  EXPECT_EQ(done.Size, 0);
  EXPECT_EQ(vn::testing::readFile(folder() + "/empty.txt"), "");
}

// Nine of ten bytes arrive. Each piece is fine in itself, so the shortfall can't show before
// "end".
TEST_F(Upload, OneByteShortIsDiscardedAtEnd) {
  begin("short.bin", 10);
  chunk("123456789");
  auto error = control("end");
  EXPECT_EQ(error.Action, "error");
  EXPECT_EQ(error.Error, text::kIncomplete);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(received_, "");
}

TEST_F(Upload, MoreThanAnnouncedIsDiscardedAndLaterMessagesIgnored) {
  begin("big.bin", 5);
  chunk("abc");
  // 3 + 3 bytes pass the announced 5, so the upload fails at this piece without waiting for "end".
  auto error = chunk("def");
  EXPECT_EQ(error.Action, "error");
  EXPECT_EQ(error.Error, text::kLargerThanAnnounced);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(chunk("x").Type, "") << "no upload runs any more";
  EXPECT_EQ(control("end").Type, "");
}

// 4 * 1024^3 is 4294967296, which is still accepted; one byte more is refused. A negative size
// gets the same error. Neither refusal may block the "begin" that follows.
TEST_F(Upload, SizeLimitIsFourGibibytesInclusive) {
  EXPECT_EQ(begin("huge", 4294967297).Error, text::kTooLarge);
  EXPECT_EQ(begin("negative", -1).Error, text::kTooLarge);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(begin("exact", 4294967296).Action, "ready");
  EXPECT_EQ(control("cancel").Type, "") << "cancel has no reply";
  EXPECT_TRUE(stored().empty());
}

TEST_F(Upload, StalePartFilesAreClearedButNotARunningUpload) {
  EXPECT_EQ(begin("running.txt", 2).Action, "ready");
  vn::testing::writeFile(folder() + "/left.txt.part", "meio");
  vn::testing::writeFile(folder() + "/keep.txt", "fica");
  fs::create_directory(folder() + "/pasta.part");
  // Only left.txt.part goes: running.txt.part belongs to the upload in progress, keep.txt lacks
  // the suffix and pasta.part is a folder.
  EXPECT_EQ(clearStaleParts(folder()), 1);
  EXPECT_EQ(stored(), (std::vector<std::string>{"keep.txt", "pasta.part", "running.txt.part"}));
  chunk("ok");
  EXPECT_EQ(control("end").Action, "done");
  // A folder that does not exist counts as nothing to clear, not as a failure.
  EXPECT_EQ(clearStaleParts(folder() + "/nada"), 0);
}

TEST_F(Upload, SecondBeginWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  begin("first.txt", 2);
  EXPECT_EQ(begin("second.txt", 1).Error, text::kUploadBusy);
  // The refused "begin" must not have touched the running upload, which still takes its piece and
  // ends under its own name.
  chunk("ok");
  EXPECT_EQ(control("end").Name, "first.txt");
  EXPECT_EQ(stored(), std::vector<std::string>{"first.txt"});
}

// The number goes before the last extension only, so the second a.tar.gz becomes "a.tar (2).gz".
// The loop counts from 0, so the third file holds "2".
TEST_F(Upload, ClashesAreNumbered) {
  for (int i = 0; i < 3; ++i) {
    begin("a.tar.gz", 1);
    chunk(std::to_string(i));
    control("end");
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{"a.tar (2).gz", "a.tar (3).gz", "a.tar.gz"}));
  EXPECT_EQ(vn::testing::readFile(folder() + "/a.tar (3).gz"), "2");
}

// The name told at "begin" is not final: when it has been taken by the time of "end", the next
// free one is used, and only the "done" reply has the name to rely on.
TEST_F(Upload, AFileThatAppearsUnderTheFinalNameIsNeverReplaced) {
  EXPECT_EQ(begin("x.txt", 3).Name, "x.txt");
  vn::testing::writeFile(folder() + "/x.txt", "theirs");
  chunk("our");
  auto done = control("end");
  EXPECT_EQ(done.Action, "done");
  EXPECT_EQ(done.Name, "x (2).txt");
  EXPECT_EQ(vn::testing::readFile(folder() + "/x.txt"), "theirs");
  EXPECT_EQ(vn::testing::readFile(folder() + "/x (2).txt"), "our");
}

TEST_F(Upload, LongMultiByteNamesFitTheFileSystem) {
  std::string name;
  for (int i = 0; i < 130; ++i)
    name += "😀";
  name += ".txt";
  // The name takes 130 * 4 + 4 = 524 bytes, beyond the usual limit of 255. The second round
  // clashes with the first, so the number has to fit into the shortened name as well.
  for (int i = 0; i < 2; ++i) {
    auto ready = begin(name, 1);
    ASSERT_EQ(ready.Action, "ready") << ready.Error;
    chunk("z");
    auto done = control("end");
    ASSERT_EQ(done.Action, "done") << done.Error;
    EXPECT_TRUE(fs::exists(folder() + "/" + done.Name));
  }
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Upload, SessionEndRemovesThePartFileAndForgetsTheUpload) {
  begin("partial.bin", 100);
  chunk("some bytes");
  EXPECT_TRUE(fs::exists(folder() + "/partial.bin.part"));
  // Stands for the viewer leaving in mid-upload. Later pieces and "end" get no reply, as if no
  // upload had begun.
  transfers_->viewerChanged();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(chunk("more").Type, "");
  EXPECT_EQ(control("end").Type, "");
  // The next viewer starts afresh.
  EXPECT_EQ(begin("partial.bin", 1).Action, "ready");
}

TEST_F(Upload, CancelDropsTheFile) {
  begin("c.bin", 4);
  chunk("ab");
  EXPECT_EQ(control("cancel").Type, "");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(chunk("cd").Type, "");
}

TEST_F(Upload, NoHomeFolderFailsAtBegin) {
  ::unsetenv("HOME");
  EXPECT_EQ(begin("a.txt", 1).Error, text::kNoReceiveDir);
}

TEST_F(Upload, UnwritableFolderFailsAtBegin) {
  // A file in the folder's place makes creating it fail even for root, whom permission bits would
  // not stop.
  vn::testing::writeFile(home_.file("Downloads"), "a file where the folder belongs");
  EXPECT_EQ(begin("a.txt", 1).Error, text::kNoReceiveDir);
}

// Writing past the limit raises SIGXFSZ, which by default ends the process; with the signal
// ignored, the write fails with EFBIG instead.
TEST_F(Upload, WriteFailureDiscardsTheFile) {
  // A file size limit makes the write fail as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  begin("limited.bin", 8192);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto error = chunk(std::string(4096, 'x'));
  // Restored before the checks, since the limit would also hold for a file that the test output is
  // written to.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(error.Error, text::kWriteFailed);
  EXPECT_TRUE(stored().empty());
}

// control returns whether the message was meant for Transfers: an unknown "file" action is taken
// and dropped without a reply, while "chat" is turned down.
TEST_F(Upload, OtherActionsAreIgnored) {
  EXPECT_EQ(control("rename").Type, "");
  wire::Message chat;
  chat.Type = "chat";
  EXPECT_FALSE(transfers_->control(chat));
}

}  // namespace
}  // namespace vn::agent::transfer
