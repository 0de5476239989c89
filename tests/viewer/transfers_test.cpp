// Upload, download and folder-listing flows driven by tables of the agent's replies; no I/O.
#include "internal/viewer/transfers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vn::viewer {
namespace {

// Drives the viewer's upload, download and folder-listing state with hand-made replies, so no
// connection or disk is needed. Uploads and downloads are objects that return the message to send
// and change stage as replies and pieces are fed in; the tests check stage, error text and byte
// totals after each script. Folder replies are JSON text, first parsed alone and then offered to a
// holder that matches them to earlier requests by path. The order of calls matters throughout: a
// reply counts only after the request it answers, and late ones are ignored.
wire::Message reply(std::string type, std::string action, int64_t size = 0, std::string error = {}) {
  wire::Message m;
  m.Type = std::move(type);
  m.Action = std::move(action);
  m.Size = size;
  m.Error = std::move(error);
  return m;
}
// With the defaults a bare action such as "ready" carries size 0 and no error text.
wire::Message fileReply(std::string action, int64_t size = 0, std::string error = {}) {
  return reply("file", std::move(action), size, std::move(error));
}
wire::Message downloadReply(std::string action, int64_t size = 0, std::string error = {}) {
  return reply("download", std::move(action), size, std::move(error));
}

TEST(UploadFlow, ThreeMebibytesGoInPiecesWithinTheWindow) {
  // Announced in begin and compared again with the size in the stored result, 3145728 bytes.
  const int64_t size = 3 * 1048576;
  UploadFlow upload("foto.jpg", size);
  EXPECT_FALSE(upload.windowOpen()) << "nothing before the agent is ready";
  wire::Message begin = upload.begin();
  EXPECT_EQ(begin.Action, "begin");
  EXPECT_EQ(begin.Name, "foto.jpg");
  EXPECT_EQ(begin.Size, size);
  EXPECT_EQ(upload.onReply(fileReply("ready")), UploadFlow::Reply::ready);

  // No acknowledgement arrives inside this loop, so it ends only because the window closes on its
  // own after four pieces.
  int piecesBeforeFirstAck = 0;
  while (upload.windowOpen()) {
    upload.pieceSent(kPieceBytes);
    ++piecesBeforeFirstAck;
  }
  EXPECT_EQ(piecesBeforeFirstAck, 4);
  // An acknowledgement carries the total stored so far, not the size of one piece. This first one
  // covers part of what was sent, which is enough to open the window again.
  EXPECT_EQ(upload.onReply(fileReply("ack", 262144)), UploadFlow::Reply::progress);
  ASSERT_TRUE(upload.windowOpen());
  // Acknowledging the full sent total after each piece keeps the window open for the next one, and
  // leaves nothing outstanding when the loop ends.
  while (upload.sent() < size) {
    ASSERT_TRUE(upload.windowOpen());
    upload.pieceSent(kPieceBytes);
    upload.onReply(fileReply("ack", upload.sent()));
  }
  EXPECT_TRUE(upload.allAcknowledged());
  // Even with all bytes acknowledged, a "done" is refused until end() has been called. The same
  // action is accepted below, after end(), so the early one did not spoil the flow.
  EXPECT_EQ(upload.onReply(fileReply("done")), UploadFlow::Reply::ignored) << "not before end";
  EXPECT_EQ(upload.end().Action, "end");
  // The final reply reports where the file ended up: Name may differ from the name asked for, here
  // "foto (1).jpg" instead of "foto.jpg", and Text holds the folder. stored() must give these
  // values, not the ones from begin().
  wire::Message done = fileReply("done", size);
  done.Name = "foto (1).jpg";
  done.Text = "/home/ana/Downloads/Tembrix Remote";
  EXPECT_EQ(upload.onReply(done), UploadFlow::Reply::done);
  EXPECT_EQ(upload.stage(), UploadFlow::Stage::done);
  EXPECT_EQ(upload.stored().name, "foto (1).jpg");
  EXPECT_EQ(upload.stored().folder, "/home/ana/Downloads/Tembrix Remote");
  EXPECT_EQ(upload.stored().size, size);
}

TEST(UploadFlow, ErrorsCancelsAndGivingUpEndIt) {
  // The steps run on an upload of 10 bytes that has already begun; stage and error are what must
  // be left afterwards.
  struct Case {
    const char* name;
    std::function<void(UploadFlow&)> steps;
    UploadFlow::Stage stage;
    std::string error;
  };
  // The agent's own error text must come through unchanged, whether it arrives as the first reply
  // or later. The stages without a failure keep an empty error.
  const std::vector<Case> cases = {
      {"refused at once", [](UploadFlow& u) { u.onReply(fileReply("error", 0, "disco cheio")); },
       UploadFlow::Stage::failed, "disco cheio"},
      {"error while sending",
       [](UploadFlow& u) {
         u.onReply(fileReply("ready"));
         // These 10 bytes are the whole file, so an error still fails the upload after the last
         // byte has been sent.
         u.pieceSent(10);
         u.onReply(fileReply("error", 0, "falhou a gravação"));
       },
       UploadFlow::Stage::failed, "falhou a gravação"},
      {"any first reply is the go-ahead", [](UploadFlow& u) { u.onReply(fileReply("ack")); },
       UploadFlow::Stage::sending, ""},
      {"cancelled", [](UploadFlow& u) { EXPECT_EQ(u.cancel().Action, "cancel"); },
       UploadFlow::Stage::cancelled, ""},
      {"gave up, later replies change nothing",
       [](UploadFlow& u) {
         // The text given here becomes the error, and the late "ready" must neither replace it nor
         // move the stage back to sending.
         u.giveUp("o computador remoto parou de responder");
         EXPECT_EQ(u.onReply(fileReply("ready")), UploadFlow::Reply::ignored);
       },
       UploadFlow::Stage::failed, "o computador remoto parou de responder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFlow upload("a", 10);
    // Needed before the steps, because an upload that has not begun ignores replies, as the check
    // after the loop shows.
    upload.begin();
    c.steps(upload);
    EXPECT_EQ(upload.stage(), c.stage);
    EXPECT_EQ(upload.error(), c.error);
  }
  UploadFlow notBegun("a", 1);
  EXPECT_EQ(notBegun.onReply(fileReply("ready")), UploadFlow::Reply::ignored);
}

TEST(DownloadFlow, RepliesAndPiecesInAnyOrderTheAgentCanSend) {
  using Piece = DownloadFlow::Piece;
  using Reply = DownloadFlow::Reply;
  // "b<n>" begin announcing n, "p<n>" a piece of n bytes, "e" end, "x" an agent error, "w" a
  // failed write of the last piece.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    DownloadFlow::Stage stage;
    std::string error;
    int64_t received;
    std::vector<int64_t> acks;  // totals acknowledged after each stored piece
  };
  // In the leftovers case "p4" and "e" arrive before any begin and count for nothing, so the
  // totals start at "b2" and end at 2. In the oversized case 3 + 3 would pass the announced 5, so
  // the second piece is refused and received stays 3. In the failed write the count still reaches
  // the announced 4, yet the end gives failure, because a piece was not stored.
  const std::vector<Case> cases = {
      {"whole file", {"b5", "p3", "p2", "e"}, DownloadFlow::Stage::done, "", 5, {3, 5}},
      {"empty file", {"b0", "e"}, DownloadFlow::Stage::done, "", 0, {}},
      {"leftovers of a cancelled download first",
       {"p4", "e", "b2", "p2", "e"},
       DownloadFlow::Stage::done,
       "",
       2,
       {2}},
      {"short",
       {"b5", "p3", "e"},
       DownloadFlow::Stage::failed,
       std::string(transfer_text::kIncomplete),
       3,
       {3}},
      {"beyond the announced size",
       {"b5", "p3", "p3"},
       DownloadFlow::Stage::failed,
       std::string(transfer_text::kOversized),
       3,
       {3}},
      {"negative size",
       {"b-1", "p1"},
       DownloadFlow::Stage::failed,
       std::string(transfer_text::kBadSize),
       0,
       {}},
      {"agent error", {"x"}, DownloadFlow::Stage::failed, "Arquivo grande demais (limite de 4 GB).", 0, {}},
      {"write failed",
       {"b4", "p2", "w", "p2", "e"},
       DownloadFlow::Stage::failed,
       std::string(transfer_text::kIncomplete),
       4,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFlow download("/home/ana/a.txt");
    // get() starts the download and carries the path in Text, so it has to come before the steps.
    EXPECT_EQ(download.get().Text, "/home/ana/a.txt");
    std::vector<int64_t> acks;
    for (const std::string& step : c.steps) {
      if (step[0] == 'b') {
        // The digits after the letter are parsed with their sign, so "b-1" announces -1. That
        // reply must ask the caller to cancel, whereas sizes of 0 and above begin normally.
        Reply r = download.onReply(downloadReply("begin", std::stoll(step.substr(1))));
        EXPECT_EQ(r, step == "b-1" ? Reply::failedMustCancel : Reply::begun);
      } else if (step[0] == 'p') {
        Piece piece = download.onPiece(std::stoul(step.substr(1)));
        // ack() is asked only after an accepted piece and gives the running total: "b5", "p3",
        // "p2" records 3 and then 5.
        if (piece == Piece::accepted && download.ack()) acks.push_back(download.ack()->Size);
        // The address is compared, not the text, because the last two steps are both "p3" and only
        // the second one overflows.
        if (std::string(c.name) == "beyond the announced size" && &step == &c.steps.back()) {
          EXPECT_EQ(piece, Piece::overflow);
        }
      } else if (step == "e") {
        // The result of an end depends on the script, so it is judged by the stage and error after
        // the loop.
        download.onReply(downloadReply("end"));
      } else if (step == "x") {
        EXPECT_EQ(download.onReply(downloadReply("error", 0, "Arquivo grande demais (limite de 4 GB).")),
                  Reply::failed);
      } else if (step == "w") {
        download.storeFailed();
        // The "p" step before this one has already recorded its total, so a "w" must directly
        // follow an accepted piece; otherwise there is nothing to remove. After the failure ack()
        // stays empty, which keeps the later "p2" out of the list as well.
        acks.pop_back();  // the piece that failed to be stored is not acknowledged
        EXPECT_FALSE(download.ack().has_value());
      }
    }
    EXPECT_EQ(download.stage(), c.stage);
    EXPECT_EQ(download.error(), c.error);
    EXPECT_EQ(download.received(), c.received);
    EXPECT_EQ(acks, c.acks);
  }
}

TEST(DownloadFlow, CancelStopsIt) {
  DownloadFlow download("/a");
  download.get();
  // Ten bytes are announced and none received, so the cancel falls in mid-transfer. A piece and an
  // end still on their way must then leave the download cancelled.
  download.onReply(downloadReply("begin", 10));
  EXPECT_EQ(download.cancel().Action, "cancel");
  EXPECT_EQ(download.stage(), DownloadFlow::Stage::cancelled);
  EXPECT_EQ(download.onPiece(4), DownloadFlow::Piece::ignored);
  EXPECT_EQ(download.onReply(downloadReply("end", 10)), DownloadFlow::Reply::ignored);
}

// Builds the agent's reply as JSON text. The parent key is written only when one is given, since
// its absence is itself a case to test.
std::string listing(const std::string& path, nlohmann::json entries, std::optional<std::string> parent = {}) {
  nlohmann::json reply{{"type", "fs"}, {"action", "list"}, {"path", path}, {"entries", std::move(entries)}};
  if (parent) reply["parent"] = *parent;
  return reply.dump();
}

TEST(FolderListings, RepliesAreParsedWithBounds) {
  nlohmann::json entries = nlohmann::json::array();
  entries.push_back(
      {{"name", "Documentos"}, {"path", "/home/ana/Documentos"}, {"dir", true}, {"mod", "2024"}});
  entries.push_back({{"name", "a.txt"}, {"path", "/home/ana/a.txt"}, {"size", 12}, {"mod", "2024"}});
  // One byte over the name limit; the next entry does the same for the path. Together with a name
  // of the wrong kind and a negative size, these four entries must vanish one by one without
  // costing the rest of the listing.
  entries.push_back({{"name", std::string(kMaxEntryNameBytes + 1, 'n')}, {"path", "/x"}});
  entries.push_back({{"name", "caminho"}, {"path", std::string(kMaxEntryPathBytes + 1, 'p')}});
  entries.push_back({{"name", 7}, {"path", "/tipo-errado"}});
  entries.push_back({{"name", "negativo"}, {"path", "/n"}, {"size", -1}});
  std::optional<FolderReply> reply = parseFolderReply(listing("/home/ana", entries, "/home"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->failed);
  EXPECT_EQ(reply->path, "/home/ana");
  EXPECT_EQ(reply->parent, "/home");
  // Two of the six entries remain, in their original order. The second had no dir key and so reads
  // as a file.
  ASSERT_EQ(reply->entries.size(), 2u);
  EXPECT_EQ(reply->entries[0].name, "Documentos");
  EXPECT_TRUE(reply->entries[0].dir);
  EXPECT_EQ(reply->entries[1].size, 12);
  EXPECT_FALSE(reply->entries[1].dir);

  // Five entries too many: the list is cut at the limit rather than refused. The entries share one
  // path, so equal paths are not merged.
  nlohmann::json many = nlohmann::json::array();
  for (std::size_t i = 0; i < kMaxFolderEntries + 5; ++i)
    many.push_back({{"name", "f" + std::to_string(i)}, {"path", "/f"}});
  reply = parseFolderReply(listing("", many));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->entries.size(), kMaxFolderEntries);
  EXPECT_FALSE(reply->parent.has_value()) << "the start places have no parent";

  struct Refused {
    const char* name;
    std::string json;
  };
  // These give no reply at all, unlike an error from the agent, which is a reply with failed set.
  for (const Refused& r : std::vector<Refused>{{"not JSON", "{"},
                                               {"not an object", "[]"},
                                               {"another type", R"({"type":"chat","action":"list"})"},
                                               {"another action", R"({"type":"fs","action":"open"})"}})
    EXPECT_FALSE(parseFolderReply(r.json).has_value()) << r.name;

  // Without an error text from the agent a standard one is filled in; with one, as below, the
  // agent's words are kept.
  reply = parseFolderReply(R"({"type":"fs","action":"error","path":"/root"})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->failed);
  EXPECT_EQ(reply->error, transfer_text::kFolderFailed);
  reply = parseFolderReply(R"({"type":"fs","action":"error","path":"/root","error":"permissão negada"})");
  EXPECT_EQ(reply->error, "permissão negada");
}

TEST(FolderListings, EachReplyAnswersOnlyItsOwnFolder) {
  FolderListings listings;
  EXPECT_FALSE(listings.offer(listing("/a", nlohmann::json::array()))) << "nobody asked for /a";
  wire::Message ask = listings.request("/a");
  EXPECT_EQ(ask.Type, "fs");
  EXPECT_EQ(ask.Text, "/a");
  // Both paths are now waiting. The reply for /b leaves the request for /a open, which is why /a
  // can still be answered further down.
  listings.request("/b");
  EXPECT_TRUE(listings.offer(listing("/b", nlohmann::json::array())));
  EXPECT_FALSE(listings.take("/a").has_value()) << "a reply for /b never answers /a";
  EXPECT_TRUE(listings.take("/b").has_value());

  EXPECT_TRUE(listings.offer(listing("/a", nlohmann::json::array())));
  EXPECT_FALSE(listings.offer(listing("/a", nlohmann::json::array()))) << "one request, one reply";
  // The loop runs one time more than the number of replies a path may hold. The refusal after the
  // accepted offers therefore comes from the limit per path, not from a lack of requests.
  for (std::size_t i = 0; i <= FolderListings::kRepliesPerPath; ++i)
    listings.request("/a");
  EXPECT_FALSE(listings.take("/a").has_value()) << "a new request forgets earlier replies";
  for (std::size_t i = 0; i < FolderListings::kRepliesPerPath; ++i)
    EXPECT_TRUE(listings.offer(listing("/a", nlohmann::json::array())));
  EXPECT_FALSE(listings.offer(listing("/a", nlohmann::json::array()))) << "one queue per path, bounded";

  // This many new paths push out /a, the older one, while /p0 is still among the latest kMaxPaths
  // and can be answered.
  for (std::size_t i = 0; i < FolderListings::kMaxPaths; ++i)
    listings.request("/p" + std::to_string(i));
  EXPECT_FALSE(listings.offer(listing("/a", nlohmann::json::array()))) << "the oldest request was forgotten";
  EXPECT_TRUE(listings.offer(listing("/p0", nlohmann::json::array())));
}

TEST(FolderListings, HeldRepliesStayWithinTheirBytesUntilTakenOrForgotten) {
  FolderListings listings;
  // Long names make each reply hold about 3 MiB: two fit together, a third does not.
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 300; ++i)
    entries.push_back({{"name", std::string(1000, 'n')}, {"path", std::string(4000, 'p')}, {"dir", false}});
  const std::string big = listing("/x", entries);
  // Three requests, so that the third offer is refused for its bytes and not because nobody asked.
  for (int i = 0; i < 3; ++i)
    listings.request("/x");
  EXPECT_TRUE(listings.offer(big));
  EXPECT_TRUE(listings.offer(big));
  EXPECT_GT(listings.heldBytes(), FolderListings::kMaxHeldBytes / 2);
  EXPECT_FALSE(listings.offer(big)) << "beyond the bytes held";
  EXPECT_LE(listings.heldBytes(), FolderListings::kMaxHeldBytes);
  ASSERT_TRUE(listings.take("/x").has_value());
  // Three offers are accepted in all for three requests, so the one refused for lack of room did
  // not use up its request.
  EXPECT_TRUE(listings.offer(big)) << "a taken reply frees its room";
  // Two replies are held at this point, one from before the take and one just added; forgetting
  // the path must release both.
  listings.forget("/x");
  EXPECT_EQ(listings.heldBytes(), 0u);

  // A reply larger than the bound on its own is still taken when nothing else is held.
  nlohmann::json more = entries;
  for (int i = 0; i < 1700; ++i)
    more.push_back({{"name", std::string(1000, 'n')}, {"path", std::string(4000, 'p')}, {"dir", false}});
  listings.request("/y");
  listings.request("/z");
  EXPECT_TRUE(listings.offer(listing("/y", more)));
  // Even an empty listing is refused while the oversized one is held. Its request survives, and
  // the same reply is accepted once /y has been taken.
  EXPECT_FALSE(listings.offer(listing("/z", nlohmann::json::array()))) << "nothing beside it";
  ASSERT_TRUE(listings.take("/y").has_value());
  EXPECT_EQ(listings.heldBytes(), 0u);
  // The oldest request forgotten beyond the count of paths frees its replies too.
  EXPECT_TRUE(listings.offer(listing("/z", nlohmann::json::array())));
  // Fills the table of paths with new ones so that /z, with its held reply, drops out. A count of
  // zero shows that its bytes went with it.
  for (std::size_t i = 0; i < FolderListings::kMaxPaths; ++i)
    listings.request("/p" + std::to_string(i));
  EXPECT_EQ(listings.heldBytes(), 0u);
}

}  // namespace
}  // namespace vn::viewer
