// Uploads in awaited pieces, downloads into the Downloads folder, the timed clearing of a finished
// transfer and remote folder listings.

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "tests/sessionmodel/fixture.h"

namespace {

using namespace std::chrono_literals;
using State = SessionTransfer::State;

// Files to upload are written into a temporary folder of their own, apart from the fake Downloads
// folder, so that checks on the latter see nothing but what downloads left there.
class TransferTest : public SessionFixture {
 protected:
  QString writeLocal(const std::string& name, const std::string& data) {
    const std::string path = local.file(name);
    vn::testing::writeFile(path, data);
    return QString::fromStdString(path);
  }
  QString downloaded(const QString& name) const { return QDir(fakes.downloadsPath()).filePath(name); }
  // Hidden and System widen the listing to dot files and, on Unix, broken links and special files,
  // so a leftover of a download cannot go unnoticed. Sorting by name makes the result comparable
  // with a fixed list.
  QStringList downloadsFolder() const {
    return QDir(fakes.downloadsPath()).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
  }
  // The state is inserted last and replaces one that extra might hold. The map is taken by value,
  // so the caller's copy stays as it was.
  void postDownload(const char* state, QVariantMap extra = {}) {
    extra.insert(QStringLiteral("state"), QString::fromLatin1(state));
    page->post(QStringLiteral("download"), extra);
  }
  // The second argument is the running total after this piece, not the length of the piece: "hello
  // " is posted with 6 and "world" with 11. The size is 0 unless a test gives it.
  void postChunk(const QByteArray& data, qint64 got, qint64 size = 0) {
    postDownload("chunk",
                 fields({{"b64", QString::fromLatin1(data.toBase64())}, {"got", got}, {"size", size}}));
  }

  vn::testing::TempDir local;
};

TEST_F(TransferTest, UploadSendsAwaitedPiecesOfAQuarterMebibyte) {
  startLive();
  // This makes 524298 bytes, which must travel as two full pieces of 262144 and a last one of 10.
  std::string data(2 * 262144 + 10, '\0');
  // The pattern repeats every 251 bytes, which does not divide the piece length. The first piece
  // starts with byte 0 and the second with 198, so pieces that are swapped or sent twice would
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);
  model->send(writeLocal("foto.jpg", data));

  ASSERT_EQ(page->awaiting.size(), 1u);
  // The page gets the bare file name without its folder and the full size, before any content.
  EXPECT_EQ(page->awaiting.front().args, (QVariantList{"foto.jpg", qint64(data.size())}));
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  QByteArray received;
  for (int piece = 0; piece < 3; ++piece) {
    ASSERT_EQ(page->awaiting.size(), 1u) << "one piece in flight at a time";
    ASSERT_EQ(page->awaiting.front().name, "fileChunk");
    const QByteArray bytes = QByteArray::fromBase64(page->awaiting.front().args.at(0).toByteArray());
    EXPECT_EQ(bytes.size(), piece < 2 ? 262144 : 10);
    received += bytes;
    // Only this answer lets the model send the next piece, or fileEnd after the last one. The loop
    // relies on that, as it expects exactly one waiting call on each round.
    ASSERT_TRUE(page->answer(QStringLiteral("fileChunk")));
  }
  EXPECT_EQ(received.toStdString(), data);
  ASSERT_TRUE(page->answer(QStringLiteral("fileEnd")));
  EXPECT_TRUE(page->awaiting.empty());
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 0);
  EXPECT_FALSE(model->transfer().has_value()) << "progress and success come from the page";
}

TEST_F(TransferTest, RefusedOrUnreadableUploadShowsWhyForEightSeconds) {
  startLive();
  model->send(writeLocal("a.txt", "abc"));
  // An answer that carries a text means the page refuses the upload, and that text is shown as the
  // reason. An answer without one, as in the other tests, means go on.
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin"), QStringLiteral("Outra transferência em andamento.")));
  EXPECT_EQ(model->transfer(),
            (SessionTransfer{"a.txt", 3, 0, State::failed, "Outra transferência em andamento."}));
  EXPECT_EQ(page->count(QStringLiteral("fileChunk")), 0);
  // 7999 ms and then 1 ms hit both sides of the eight-second limit.
  fakes.timers->advance(7999ms);
  EXPECT_TRUE(model->transfer().has_value());
  fakes.timers->advance(1ms);
  EXPECT_FALSE(model->transfer().has_value());

  // A file that cannot be read fails before the page hears of it, so the count of fileBegin calls
  // stays at the 1 from the upload above. Its size is unknown and shown as 0.
  model->send(QString::fromStdString(local.file("missing.bin")));
  EXPECT_EQ(model->transfer(),
            (SessionTransfer{"missing.bin", 0, 0, State::failed, "Não foi possível ler o arquivo."}));
  EXPECT_EQ(page->count(QStringLiteral("fileBegin")), 1);
}

TEST_F(TransferTest, FailedPieceCancelsAtThePageOnlyWhileSending) {
  startLive();
  model->send(writeLocal("a.txt", "abc"));
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  // The bar follows the page's own messages, so this one is needed to make the transfer count as
  // running before the piece fails.
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "a.txt"}, {"size", 3}}));
  ASSERT_TRUE(page->fail(QStringLiteral("fileChunk"), QStringLiteral("cancelado")));
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 1);
  // The failed piece ends the upload: neither another piece nor fileEnd follows.
  EXPECT_TRUE(page->awaiting.empty());

  // The page has already declared the transfer failed and posts no start for b.txt. When its piece
  // fails there is nothing running to cancel, so the count stays at 1.
  page->post(QStringLiteral("file"), fields({{"state", "failed"}}));
  model->send(writeLocal("b.txt", "xyz"));
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  ASSERT_TRUE(page->fail(QStringLiteral("fileChunk"), QStringLiteral("erro")));
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 1) << "the bar no longer shows a running transfer";
}

TEST_F(TransferTest, AnUploadNamedLikeADownloadIsCancelledAsAnUpload) {
  startLive();
  // The arrow is the mark that the model puts before the names of downloads. The direction must
  // come from the transfer's own flag, the sixth field, which is true for downloads and left out
  // here. Judging by the name would give this upload the wrong text.
  model->send(writeLocal("⬇ a.txt", "abc"));
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "⬇ a.txt"}, {"size", 3}}));
  model->cancelFile();
  EXPECT_EQ(model->transfer(), (SessionTransfer{"⬇ a.txt", 3, 0, State::failed, "Envio cancelado."}));
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 1);
}

TEST_F(TransferTest, DroppedFilesGoOneAfterTheOther) {
  startLive();
  // Only the first of the two files is announced; the second waits for its turn.
  page->drop({writeLocal("one.txt", "1"), writeLocal("two.txt", "22")});
  ASSERT_EQ(page->count(QStringLiteral("fileBegin")), 1);
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "one.txt"}, {"size", 1}}));
  ASSERT_TRUE(page->answer(QStringLiteral("fileChunk")));
  ASSERT_TRUE(page->answer(QStringLiteral("fileEnd")));
  // Even with every call for one.txt answered, two.txt has to wait. The queue moves on when the
  // page posts the state done, not when fileEnd is answered.
  EXPECT_EQ(page->count(QStringLiteral("fileBegin")), 1) << "the first transfer still runs";
  page->post(QStringLiteral("file"), fields({{"state", "done"}}));
  ASSERT_EQ(page->count(QStringLiteral("fileBegin")), 2);
  EXPECT_EQ(page->named(QStringLiteral("fileBegin"))[1].args, (QVariantList{"two.txt", qint64(2)}));
}

TEST_F(TransferTest, PickFileUploadsTheChosenFile) {
  startLive();
  // No file has been chosen in the fake yet, which stands for a dialog closed without a choice. It
  // still counts as opened, hence the 2 below.
  model->pickFile();
  EXPECT_EQ(page->count(QStringLiteral("fileBegin")), 0) << "cancelled";
  fakes.chosenFile = writeLocal("escolhido.pdf", "pdf");
  model->pickFile();
  EXPECT_EQ(fakes.chooserOpened, 2);
  ASSERT_EQ(page->count(QStringLiteral("fileBegin")), 1);
  EXPECT_EQ(page->named(QStringLiteral("fileBegin"))[0].args.at(0), "escolhido.pdf");
}

struct FileCase {
  const char* label;
  QVariantMap body;
  OptionalTransfer expected;
};

// Each row is posted on top of the same running upload, r.pdf with 40 of 100 sent, so the expected
// value shows which fields a message changes and which it leaves.
class FileMessages : public SessionFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileMessages, UploadProgressFromThePage) {
  start();
  page->post(QStringLiteral("file"),
             fields({{"state", "progress"}, {"name", "r.pdf"}, {"size", 100}, {"sent", 40}}));
  page->post(QStringLiteral("file"), GetParam().body);
  EXPECT_EQ(model->transfer(), GetParam().expected) << GetParam().label;
}

// Fields that a message leaves out keep their earlier value: "progress" changes only the sent
// amount, from 40 to 70. "done" sets the amount to the full 100 although the message says 3, and
// "failed" stays at 40 although it says 99. A size given as 9.0 is read as 9, and an unknown state
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, FileMessages,
    ::testing::Values(FileCase{"progress", fields({{"state", "progress"}, {"sent", 70}}),
                               SessionTransfer{"r.pdf", 100, 70, State::sending, {}}},
                      FileCase{"start of another",
                               fields({{"state", "start"}, {"name", "s.txt"}, {"size", 9.0}}),
                               SessionTransfer{"s.txt", 9, 0, State::sending, {}}},
                      FileCase{"done", fields({{"state", "done"}, {"sent", 3}}),
                               SessionTransfer{"r.pdf", 100, 100, State::done, "Downloads › Tembrix Remote"}},
                      FileCase{"failed keeps what was sent", fields({{"state", "failed"}, {"sent", 99}}),
                               SessionTransfer{"r.pdf", 100, 40, State::failed, "Falha no envio."}},
                      FileCase{"failed with a text", fields({{"state", "failed"}, {"message", "sem espaço"}}),
                               SessionTransfer{"r.pdf", 100, 40, State::failed, "sem espaço"}},
                      FileCase{"unknown state", fields({{"state", "paused"}}),
                               SessionTransfer{"r.pdf", 100, 40, State::sending, {}}}));

TEST_F(TransferTest, ClearingWaitsFiveOrEightSecondsAndSparesANewTransfer) {
  start();
  // No start came before this message, and it still sets up a transfer with the name and size it
  // carries.
  page->post(QStringLiteral("file"), fields({{"state", "done"}, {"name", "a"}, {"size", 1}}));
  fakes.timers->advance(4999ms);
  EXPECT_TRUE(model->transfer().has_value());
  fakes.timers->advance(1ms);
  EXPECT_FALSE(model->transfer().has_value());

  page->post(QStringLiteral("file"), fields({{"state", "done"}, {"name", "a"}, {"size", 1}}));
  // The finished transfer has three of its five seconds left when b starts. The ten seconds that
  // follow run well past that point, so a clearing timer left over from "a" would wipe out b.
  fakes.timers->advance(2s);
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "b"}, {"size", 5}}));
  fakes.timers->advance(10s);
  EXPECT_EQ(model->transfer(), (SessionTransfer{"b", 5, 0, State::sending, {}}));

  page->post(QStringLiteral("file"), fields({{"state", "failed"}}));
  // Clearing by hand must also take the waiting timer along, or it would strike the next transfer,
  // c.
  model->clearTransfer();
  EXPECT_FALSE(model->transfer().has_value());
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "c"}, {"size", 1}}));
  page->post(QStringLiteral("file"), fields({{"state", "failed"}}));
  fakes.timers->advance(7s);
  EXPECT_TRUE(model->transfer().has_value()) << "the newer failure gets its own eight seconds";
  fakes.timers->advance(1s);
  EXPECT_FALSE(model->transfer().has_value());
  // No clearing timer may remain, neither from the transfers that were replaced nor from the one
  // cleared by hand.
  EXPECT_EQ(fakes.timers->pending(), 0);
}

TEST_F(TransferTest, DownloadIsWrittenUnderAFreeNameAndShown) {
  start();
  // With both of these names taken, the first free one is "notas (3).txt".
  vn::testing::writeFile(downloaded("notas.txt").toStdString(), "old");
  vn::testing::writeFile(downloaded("notas (2).txt").toStdString(), "old");
  // The remote name is a Windows path. Only the part after the last backslash is used, so the file
  // lands directly in the Downloads folder.
  postDownload("begin", fields({{"name", "C:\\Users\\x\\notas.txt"}, {"size", 11}}));
  EXPECT_EQ(model->transfer(), (SessionTransfer{"⬇ notas (3).txt", 11, 0, State::sending, {}, true}));
  postChunk("hello ", 6, 11);
  // The progress shown is the running total from the message, here 6 of 11.
  EXPECT_EQ(model->transfer(), (SessionTransfer{"⬇ notas (3).txt", 11, 6, State::sending, {}, true}));
  postChunk("world", 11, 11);
  postDownload("done", fields({{"size", 11}}));
  EXPECT_EQ(model->transfer(),
            (SessionTransfer{"⬇ notas (3).txt", 11, 11, State::done, "Downloads deste computador", true}));
  EXPECT_EQ(vn::testing::readFile(downloaded("notas (3).txt").toStdString()), "hello world");
  EXPECT_EQ(vn::testing::readFile(downloaded("notas.txt").toStdString()), "old");
  // The finished file is shown in its folder under the name it really got, not the one the remote
  // side gave.
  EXPECT_EQ(fakes.shown, QStringList{downloaded("notas (3).txt")});
  fakes.timers->advance(5s);
  EXPECT_FALSE(model->transfer().has_value());
  // The transfer has already been cleared from the bar. A failure normally removes the partial
  // file, but at this point the download is complete and must stay.
  postDownload("failed");
  model.reset();
  page = nullptr;
  EXPECT_EQ(vn::testing::readFile(downloaded("notas (3).txt").toStdString()), "hello world")
      << "a finished download outlives late messages and the window";
}

TEST_F(TransferTest, DownloadNeverFollowsOrReplacesWhatIsThere) {
  start();
  const std::string outside = local.file("alvo.txt");
  vn::testing::writeFile(outside, "keep");
  // The link points to a file outside the Downloads folder. Opening "link.txt" for writing would
  // follow it and overwrite that file.
  ASSERT_EQ(::symlink(outside.c_str(), downloaded("link.txt").toLocal8Bit().constData()), 0);
  // The folder steps are stripped, which leaves "link.txt". The link counts as a taken name, so
  // the content goes to "link (2).txt" and both the link and its target stay as they were.
  postDownload("begin", fields({{"name", "../../link.txt"}, {"size", 1}}));
  postChunk("x", 1);
  postDownload("done", fields({{"size", 1}}));
  EXPECT_EQ(vn::testing::readFile(outside), "keep");
  EXPECT_EQ(vn::testing::readFile(downloaded("link (2).txt").toStdString()), "x");
  EXPECT_EQ(downloadsFolder(), (QStringList{"link (2).txt", "link.txt"}));
}

TEST_F(TransferTest, DownloadFailureRemovesThePartialFile) {
  start();
  // Without a name from the page, the download is called "arquivo".
  postDownload("begin", fields({{"size", 10}}));
  EXPECT_EQ(model->transfer()->name, "⬇ arquivo");
  postChunk("abc", 3);
  // While the download runs, the partial file already lies in the Downloads folder under its final
  // name, so a failure has to remove it.
  ASSERT_EQ(downloadsFolder(), QStringList{"arquivo"});
  postDownload("failed", fields({{"size", 10}}));
  // Three bytes had arrived, but a failed download shows 0 sent, unlike a failed upload, which
  // keeps its last amount.
  EXPECT_EQ(model->transfer(),
            (SessionTransfer{"⬇ arquivo", 10, 0, State::failed, "Falha no download.", true}));
  EXPECT_TRUE(downloadsFolder().isEmpty());
  fakes.timers->advance(8s);
  EXPECT_FALSE(model->transfer().has_value());
}

struct BadDownloadCase {
  const char* label;
  std::vector<std::pair<QByteArray, qint64>> chunks;  // bytes (or raw text when got < 0)
  QString text;
};

// In every row the model itself finds the fault while the page believes that the download is going
// well, so the page has to be told to stop.
class BadDownloads : public TransferTest, public ::testing::WithParamInterface<BadDownloadCase> {};

TEST_P(BadDownloads, FailLocallyCancelAtThePageAndKeepTheirText) {
  const BadDownloadCase& c = GetParam();
  start();
  postDownload("begin", fields({{"name", "dados.bin"}, {"size", 4}}));
  for (const auto& [data, got] : c.chunks) {
    // The text goes out without being encoded, with a total of 4 that matches the announced size.
    // That leaves the encoding as the only thing to object to.
    if (got < 0) {
      postDownload("chunk", fields({{"b64", QString::fromLatin1(data)}, {"got", 4}}));
    } else {
      postChunk(data, got);
    }
  }
  EXPECT_EQ(model->transfer(), (SessionTransfer{"⬇ dados.bin", 4, 0, State::failed, c.text, true}))
      << c.label;
  // One cancel is enough, and the later messages must not cause a second transfer or bring the
  // file back.
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 1) << c.label;
  EXPECT_TRUE(downloadsFolder().isEmpty()) << c.label;
  postDownload("failed", fields({{"message", "cancelado"}}));
  postDownload("done", fields({{"size", 4}}));
  EXPECT_EQ(model->transfer()->text, c.text) << "the page's later word does not replace ours";
  EXPECT_TRUE(fakes.shown.isEmpty());
}

// Four bytes are announced. In the first row "abc" still fits with 3, and "de" raises the total to
// 5, one too many. In the second row the text holds characters that base64 does not have.
INSTANTIATE_TEST_SUITE_P(Bad, BadDownloads,
                         ::testing::Values(BadDownloadCase{"beyond the announced size",
                                                           {{"abc", 3}, {"de", 5}},
                                                           "O download passou do tamanho anunciado."},
                                           BadDownloadCase{"not base64",
                                                           {{"@@@", -1}},
                                                           "O download chegou com dados inválidos."}));

TEST_F(TransferTest, DownloadDoneShortOfTheAnnouncedSizeFails) {
  start();
  postDownload("begin", fields({{"name", "x"}, {"size", 4}}));
  postChunk("ab", 2);
  // The page calls the download done after 2 of 4 bytes. The model trusts its own count, reports a
  // failure and removes the file rather than leave a truncated one.
  postDownload("done", fields({{"size", 4}}));
  EXPECT_EQ(model->transfer()->state, State::failed);
  EXPECT_EQ(model->transfer()->text, "O download chegou incompleto.");
  EXPECT_TRUE(downloadsFolder().isEmpty());
}

TEST_F(TransferTest, DownloadCutOffByTheEndOfTheSessionIsRemoved) {
  start();
  postDownload("begin", fields({{"name", "x"}, {"size", 4}}));
  postChunk("ab", 2, 4);
  // The page sends no failure of its own here. The end of the session alone must close the open
  // download and delete what was written.
  page->post(QStringLiteral("ended"));
  EXPECT_EQ(model->transfer(), (SessionTransfer{"⬇ x", 4, 0, State::failed, "Falha no download.", true}));
  EXPECT_TRUE(downloadsFolder().isEmpty());
}

TEST_F(TransferTest, DownloadRequestAndCancelGoToThePage) {
  start();
  model->download(QStringLiteral("/home/ana/relatório.pdf"));
  // The page has not begun the download yet, and the cancel is passed on to it all the same.
  model->cancelFile();
  EXPECT_EQ(page->named(QStringLiteral("download"))[0].args, QVariantList{"/home/ana/relatório.pdf"});
  EXPECT_EQ(page->count(QStringLiteral("fileCancel")), 1);
}

// The value is what the page answers; entries and parent are what the model must make of it.
struct ListingCase {
  const char* label;
  QVariant value;
  QList<RemoteEntry> entries;
  QString parent;
};

class Listings : public SessionFixture, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listings, ListingResultIsReadTolerantly) {
  start();
  // The optional tells a callback that never ran from one that delivered an error, which a plain
  // result could not.
  std::optional<vn::Result<RemoteListing>> got;
  model->listFiles(QStringLiteral("/home"),
                   [&got](vn::Result<RemoteListing> result) { got = std::move(result); });
  EXPECT_EQ(page->awaiting.front().args, QVariantList{"/home"});
  ASSERT_TRUE(page->answer(QStringLiteral("listFiles"), GetParam().value));
  // Every row expects a success, even for an answer that is no object at all: odd content gives an
  // emptier listing, not an error.
  ASSERT_TRUE(got.has_value() && got->ok()) << GetParam().label;
  EXPECT_EQ((*got)->entries, GetParam().entries) << GetParam().label;
  EXPECT_EQ((*got)->parent, GetParam().parent) << GetParam().label;
}

// The second entry has no "dir" and is therefore read as a file, and its size of 5.0 becomes 5.
const QVariantMap kEntryA = fields({{"name", "a"}, {"path", "/home/a"}, {"dir", true}, {"size", 0}});
const QVariantMap kEntryB = fields({{"name", "b.txt"}, {"path", "/home/b.txt"}, {"size", 5.0}});

// Fields of the wrong type fall back to empty, false or 0, as does the negative size, but the
// entry stays in the list. An element that is no object, such as the 7, is dropped, and so is an
// entry whose name runs to 5000 characters.
INSTANTIATE_TEST_SUITE_P(
    Lists, Listings,
    ::testing::Values(
        ListingCase{"entries and parent",
                    fields({{"entries", QVariantList{kEntryA, kEntryB}}, {"parent", "/"}}),
                    {{"a", "/home/a", true, 0}, {"b.txt", "/home/b.txt", false, 5}},
                    "/"},
        ListingCase{"no entries", fields({{"parent", "/"}}), {}, "/"},
        ListingCase{"not an object", QVariant(QStringLiteral("oops")), {}, ""},
        ListingCase{"fields of other types",
                    fields({{"entries", QVariantList{fields({{"name", 1}, {"dir", "yes"}, {"size", -3}}), 7}},
                            {"parent", 2}}),
                    {{"", "", false, 0}},
                    ""},
        ListingCase{
            "an endless name is no entry",
            fields({{"entries", QVariantList{fields({{"name", QString(5000, u'x')}, {"path", "/x"}})}}}),
            {},
            ""}));

TEST_F(TransferTest, ListingIsBoundedAndErrorsReachTheCaller) {
  start();
  QVariantList many;
  // More entries than a listing may hold; the surplus is cut off and the call still succeeds.
  for (int i = 0; i < 10005; ++i)
    many.append(fields({{"name", QString::number(i)}, {"path", QString::number(i)}}));
  std::optional<vn::Result<RemoteListing>> got;
  model->listFiles(QString(), [&got](vn::Result<RemoteListing> result) { got = std::move(result); });
  ASSERT_TRUE(page->answer(QStringLiteral("listFiles"), fields({{"entries", many}})));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->entries.size(), SessionModel::kMaxListingEntries);

  model->listFiles(QStringLiteral("/root"),
                   [&got](vn::Result<RemoteListing> result) { got = std::move(result); });
  ASSERT_TRUE(page->fail(QStringLiteral("listFiles"), QStringLiteral("permissão negada")));
  // The variable still held the success of the first listing, so a failure here proves that the
  // callback ran again and brought the page's error.
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text, "permissão negada");
}

}  // namespace
