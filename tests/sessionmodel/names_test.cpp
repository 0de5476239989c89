// Names for downloaded files: what the remote side announces is cut down to one harmless name, and
// the file is created exclusively under the first free candidate.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>

#include "sessionwindow/download_names.h"
#include "tests/support/tempdir.h"

namespace {

// The announced text is the remote side's raw name, possibly with folders in it; expected is the
// single name kept from it.
struct CleanCase {
  QString announced;
  QString expected;
};

class CleanTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTable, AnnouncedNameBecomesOneHarmlessName) {
  EXPECT_EQ(download_names::clean(GetParam().announced), GetParam().expected)
      << GetParam().announced.toStdString();
}

// What follows the last slash or backslash is kept; if nothing usable remains, the name is
// "arquivo". Each control character becomes one underscore. The limit is 250 bytes of UTF-8, cut
// between characters: 300 "é" of two bytes become 125, and 249 "a" plus "é" would make 251, so the
// "é" goes entirely. Trailing dots and spaces are dropped. The split literal stops \x01 from
// swallowing the "b", and the length 9 keeps the NUL inside the string.
INSTANTIATE_TEST_SUITE_P(
    Names, CleanTable,
    ::testing::Values(CleanCase{"notas.txt", "notas.txt"}, CleanCase{"", "arquivo"},
                      CleanCase{"/etc/passwd", "passwd"}, CleanCase{"a/b/c.txt", "c.txt"},
                      CleanCase{"..\\..\\Windows\\x.exe", "x.exe"}, CleanCase{"pasta/", "arquivo"},
                      CleanCase{".", "arquivo"}, CleanCase{"..", "arquivo"}, CleanCase{"../..", "arquivo"},
                      CleanCase{QStringLiteral("a\x01"
                                               "b\tc\x7f"),
                                "a_b_c_"},
                      CleanCase{QString::fromUtf8("nul\0l.txt", 9), "nul_l.txt"},
                      CleanCase{"relatório final. ", "relatório final"}, CleanCase{".bashrc", ".bashrc"},
                      CleanCase{QString(300, u'é'), QString(125, u'é')},
                      CleanCase{QString(249, u'a') + QStringLiteral("é"), QString(249, u'a')},
                      CleanCase{QString(248, u'a') + QStringLiteral(" ."), QString(248, u'a')},
                      CleanCase{QString(249, u'a') + QStringLiteral("😀"), QString(249, u'a')}));

struct CandidateCase {
  QString name;
  int counter;
  QString expected;
};

class CandidateTable : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTable, CounterGoesBeforeTheExtension) {
  EXPECT_EQ(download_names::candidate(GetParam().name, GetParam().counter), GetParam().expected);
}

// Counter 1 means the plain name. Later counters go before the last dot, and a leading dot starts
// no extension. The 250-byte limit still holds: 246 "a" plus ".txt" is full, so the five bytes of
// " (12)" shorten the stem to 241.
INSTANTIATE_TEST_SUITE_P(Candidates, CandidateTable,
                         ::testing::Values(CandidateCase{"report.pdf", 1, "report.pdf"},
                                           CandidateCase{"report.pdf", 2, "report (2).pdf"},
                                           CandidateCase{"arquivo", 3, "arquivo (3)"},
                                           CandidateCase{"a.tar.gz", 2, "a.tar (2).gz"},
                                           CandidateCase{".bashrc", 2, ".bashrc (2)"},
                                           CandidateCase{QString(246, u'a') + ".txt", 12,
                                                         QString(241, u'a') + " (12).txt"}));

TEST(DownloadNames, CreatesTheFirstFreeNameAndNeverReplacesOrFollows) {
  vn::testing::TempDir dir;
  const QString folder = QString::fromStdString(dir.path());
  vn::testing::writeFile(dir.file("notas.txt"), "1");
  vn::testing::writeFile(dir.file("notas (2).txt"), "2");
  vn::testing::TempDir elsewhere;
  // The target does not exist, so a check that follows links would take "notas (3).txt" for free
  // and create the file in the other folder.
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), dir.file("notas (3).txt").c_str()), 0)
      << "a dangling link counts as taken";

  // The plain name, (2) and (3) are taken, which leaves (4). The result carries an open descriptor
  // that the caller has to close.
  auto created = download_names::createUnique(folder, QStringLiteral("notas.txt"));
  ASSERT_TRUE(created.ok());
  ::close(created->fd);
  EXPECT_EQ(created->name, "notas (4).txt");
  EXPECT_EQ(created->path, QDir(folder).filePath("notas (4).txt"));
  EXPECT_EQ(vn::testing::readFile(dir.file("notas.txt")), "1");
  struct stat info;
  // stat must fail, since the link's target was never created.
  EXPECT_NE(::stat(elsewhere.file("target").c_str(), &info), 0) << "nothing written through the link";
}

TEST(DownloadNames, MakesAMissingFolderAndReportsAFolderItCannotWrite) {
  vn::testing::TempDir dir;
  auto created = download_names::createUnique(QString::fromStdString(dir.file("Downloads")), "a");
  ASSERT_TRUE(created.ok());
  ::close(created->fd);

  vn::testing::writeFile(dir.file("plain"), "not a folder");
  // A regular file stands where the folder should be, so no candidate can be created and the call
  // must return an error instead of trying further numbers.
  auto failed = download_names::createUnique(QString::fromStdString(dir.file("plain")), "a");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "Não foi possível criar o arquivo na pasta Downloads.");
}

}  // namespace
