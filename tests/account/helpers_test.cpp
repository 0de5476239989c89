// The account views' pure rules: grouping, the digit filter, folding, the machine list's search,
// filter and order, its counts and messages, relative dates, and the QR image read back by zbarimg.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "account/helpers.h"
#include "tests/account/fixture.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using fixture::q;

// A null lastBy leaves the machine's field at its default, whereas an empty text would set it.
cloud::Machine machine(const char* id, const char* name, bool online = false,
                       std::optional<QDateTime> lastAccess = std::nullopt, const char* lastBy = nullptr) {
  cloud::Machine m;
  m.id = QString::fromUtf8(id);
  m.name = QString::fromUtf8(name);
  m.online = online;
  m.lastAccess = lastAccess;
  if (lastBy != nullptr) m.lastBy = QString::fromUtf8(lastBy);
  return m;
}

// Reduces a result to its IDs, so that one comparison checks both which machines were kept and
// their order.
QStringList ids(const QList<cloud::Machine>& list) {
  QStringList out;
  for (const auto& m : list)
    out.append(m.id);
  return out;
}

// A blank goes only between groups, never after the last: four letters in fours stay "ABCD", while
// nine become 4 + 4 + 1. The last case shows that the group size comes from the argument.
TEST(AccountText, ChunkedGroupsFromTheLeft) {
  const struct {
    const char* text;
    int n;
    const char* expected;
  } cases[] = {
      {"", 4, ""},
      {"ABCD", 4, "ABCD"},
      {"ABCDEFGH", 4, "ABCD EFGH"},
      {"ABCDEFGHI", 4, "ABCD EFGH I"},
      {"JBFHX9CSUMMI2IFV", 4, "JBSW Y3DP EHPK 3PXP"},
      {"JBFHX9CSUMMI2IFVAB", 4, "JBSW Y3DP EHPK 3PXP AB"},
      {"ABCDEFGHIJKL", 5, "ABCDE FGHIJ KL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::chunked(QString::fromUtf8(c.text), c.n), QString::fromUtf8(c.expected)) << c.text;
}

// The limit counts the digits kept, not the characters typed: "123 456" has seven characters and
// still yields all six digits. The mathematical bold digits take two UTF-16 units each, so the
// filter has to read whole code points; going through QChar one at a time would lose them.
TEST(AccountText, DigitsOfAnyScriptBecomeAsciiAndOtherNumeralsAreDropped) {
  const struct {
    const char* typed;
    int max;
    const char* kept;
  } cases[] = {
      {"123 456", 6, "123456"},
      {"12-34-56-78", 8, "12345678"},
      {"1234567", 6, "123456"},
      {"abc", 6, ""},
      {"١٢٣٤٥٦", 6, "123456"},              // Arabic-Indic
      {"۱۲۳", 6, "123"},                    // Extended Arabic-Indic
      {"१२३४", 6, "1234"},                  // Devanagari
      {"１２３４５６７８", 8, "12345678"},  // full width
      {"𝟏𝟐𝟑", 6, "123"},                    // mathematical bold, outside the BMP
      {"½12Ⅷ3²4", 6, "1234"},               // fractions, Roman numerals, superscripts carry no digit
      {"٣٣٣٣ ٣٣٣٣99", 8, "33333333"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::decimalDigits(QString::fromUtf8(c.typed), c.max), QString::fromUtf8(c.kept))
        << c.typed;
}

TEST(AccountText, UserPartAndSystemName) {
  EXPECT_EQ(account::userPart("ana@empresa.com"), "ana");
  EXPECT_EQ(account::userPart("semarroba"), "semarroba");
  // With nothing before the "@", the part after it is used, so the result is not empty.
  EXPECT_EQ(account::userPart("@empresa.com"), "empresa.com");
  EXPECT_EQ(account::systemName(std::nullopt), QString::fromUtf8("—"));
  EXPECT_EQ(account::systemName(QString("darwin")), "macOS");
  EXPECT_EQ(account::systemName(QString("windows")), "Windows");
  // Names are matched with their exact case, and one that does not match is shown as it came:
  // "Darwin" and "linux" both pass through unchanged.
  EXPECT_EQ(account::systemName(QString("Darwin")), "Darwin");
  EXPECT_EQ(account::systemName(QString("linux")), "linux");
}

TEST(AccountText, RelativeTimeInPortuguese) {
  // The reference time is fixed and passed in, so the wording does not depend on when the test
  // runs. Larger units are whole counts rounded down: 15 days are 2 weeks, 100 days are 3 months
  // and 800 days are 2 years. A count of one may have its own wording, as 24 hours give "ontem"
  // and 8 days "semana passada". The negative entry lies two hours after the reference and checks
  // the future form.
  const QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(15, 0));
  const struct {
    qint64 secondsAgo;
    const char* expected;
  } cases[] = {
      {10, "agora"},
      {60, "há 1 minuto"},
      {5 * 60, "há 5 minutos"},
      {3600, "há 1 hora"},
      {3 * 3600, "há 3 horas"},
      {24 * 3600, "ontem"},
      {3 * 86400, "há 3 dias"},
      {8 * 86400, "semana passada"},
      {15 * 86400, "há 2 semanas"},
      {40 * 86400, "mês passado"},
      {100 * 86400, "há 3 meses"},
      {400 * 86400, "ano passado"},
      {800 * 86400, "há 2 anos"},
      {-2 * 3600, "em 2 horas"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::relativeTime(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.expected))
        << c.secondsAgo;
}

TEST(MachineList, TitleOfANamelessMachine) {
  // A machine without a name is titled by the last four characters of its ID, or by the whole ID
  // when that is shorter, as with "12". Only an empty name counts as missing: two blanks are kept
  // as the title.
  EXPECT_EQ(machines::title(machine("123456789012", "")), "Computador 9012");
  EXPECT_EQ(machines::title(machine("12", "")), "Computador 12");
  EXPECT_EQ(machines::title(machine("123456789012", "  ")), "  ");
  EXPECT_EQ(machines::title(machine("123456789012", "Caixa")), "Caixa");
}

// Blanks, case and accents are ignored on both sides, so "sala 10" finds "Sala10" and "recepção01"
// finds "Recepção 01". The search covers the title, including the one made up for a nameless
// machine, the ID and lastBy, which is how "joao evora" and "zé" match. Title and ID are searched
// as one run: "caixa333" starts in the first and ends in the second. A query of blanks alone
// filters nothing.
TEST(MachineList, SearchFoldsCaseAccentsAndBlanks) {
  const QList<cloud::Machine> all = {
      machine("111111111111", "Recepção 01", true, std::nullopt, "Zé@X"),
      machine("222222222222", "", false, std::nullopt, "João Évora"),
      machine("333333333333", "caixa", false),
      machine("444444444444", "Sala10", true),
  };
  const struct {
    const char* query;
    MachineFilter filter;
    QStringList expected;
  } cases[] = {
      {"", MachineFilter::all, {"111111111111", "444444444444", "333333333333", "222222222222"}},
      {"   \t", MachineFilter::all, {"111111111111", "444444444444", "333333333333", "222222222222"}},
      {"recepcao", MachineFilter::all, {"111111111111"}},
      {"joao evora", MachineFilter::all, {"222222222222"}},
      {"CAIXA", MachineFilter::all, {"333333333333"}},
      {"sala 10", MachineFilter::all, {"444444444444"}},
      {"recepção01", MachineFilter::all, {"111111111111"}},
      {"computador 2222", MachineFilter::all, {"222222222222"}},
      {"computador2222", MachineFilter::all, {"222222222222"}},
      {"caixa333", MachineFilter::all, {"333333333333"}},  // across title and ID
      {"333 333", MachineFilter::all, {"333333333333"}},
      {"", MachineFilter::online, {"111111111111", "444444444444"}},
      {"", MachineFilter::offline, {"333333333333", "222222222222"}},
      {"caixa", MachineFilter::online, {}},
      {"zé", MachineFilter::all, {"111111111111"}},
  };
  // Status order puts online machines first and sorts each group by title. The nameless machine
  // takes part as "Computador 2222", so it follows "caixa" although it comes earlier in the input.
  for (const auto& c : cases)
    EXPECT_EQ(ids(machines::filtered(all, QString::fromUtf8(c.query), c.filter, MachineOrder::status)),
              c.expected)
        << c.query;
}

TEST(MachineList, OrdersAreStableAndNumberAware) {
  const QDateTime t0 = QDateTime(QDate(2026, 1, 1), QTime(10, 0), Qt::UTC);
  const QList<cloud::Machine> all = {
      machine("000000000001", "Sala 10", false, t0),
      machine("000000000002", "sala 9", false, std::nullopt),
      machine("000000000003", "Alfa", true, t0.addDays(-1)),
      machine("000000000004", "Sala 10", false, cloud::distantPast()),
      machine("000000000005", "beta", true, t0),
      machine("000000000006", "Zulu", false, t0.addDays(2)),
  };
  // Online "Alfa" and "beta" come first. Among the offline ones "sala 9" precedes "Sala 10",
  // because digits compare as numbers and case is ignored, and the two machines titled "Sala 10"
  // keep their input order.
  EXPECT_EQ(ids(machines::filtered(all, {}, MachineFilter::all, MachineOrder::status)),
            QStringList({"000000000003", "000000000005", "000000000002", "000000000001", "000000000004",
                         "000000000006"}));
  // The result equals the status order only because both online names also come first in the
  // alphabet in this data.
  EXPECT_EQ(ids(machines::filtered(all, {}, MachineFilter::all, MachineOrder::name)),
            QStringList({"000000000003", "000000000005", "000000000002", "000000000001", "000000000004",
                         "000000000006"}));
  // Most recent first; equal dates keep store order; missing and unreadable dates last, in store order.
  EXPECT_EQ(ids(machines::filtered(all, {}, MachineFilter::all, MachineOrder::recent)),
            QStringList({"000000000006", "000000000001", "000000000005", "000000000003", "000000000002",
                         "000000000004"}));
}

TEST(MachineList, CountsAndNoMatchMessages) {
  EXPECT_EQ(machines::countText(1, 1), QString::fromUtf8("1 máquina"));
  EXPECT_EQ(machines::countText(3, 3), QString::fromUtf8("3 máquinas"));
  // The total appears only when it differs from the number shown, and the noun agrees with the
  // total.
  EXPECT_EQ(machines::countText(2, 3), QString::fromUtf8("2 de 3 máquinas"));
  EXPECT_EQ(machines::countText(0, 3), QString::fromUtf8("0 de 3 máquinas"));
  EXPECT_EQ(machines::noMatchText("xyz", MachineFilter::all),
            QString::fromUtf8("Nenhuma máquina com “xyz”."));
  // The query is quoted exactly as typed, blanks included, and the filter is named only when it is
  // not "all".
  EXPECT_EQ(machines::noMatchText("  ", MachineFilter::offline),
            QString::fromUtf8("Nenhuma máquina com “  ” em offline."));
  // A query that looks like a QString::arg placeholder must survive. If the message were built
  // with chained arg() calls, the "%1" brought in by the query would be replaced by the next
  // argument.
  EXPECT_EQ(machines::noMatchText("%1", MachineFilter::online),
            QString::fromUtf8("Nenhuma máquina com “%1” em online."));
}

TEST(QRImage, EncodesTheTextAndDecodesBack) {
  // The address holds percent escapes such as %C3%A9, which must come back as the same characters
  // and not as a decoded "é".
  const QString uri = QString::fromUtf8(
      "otpauth://totp/"
      "Tembrix%20Remote:jos%C3%A9@empresa.com?secret=JBFHX9CSUMMI2IFV&issuer=Tembrix%20Remote");
  const std::optional<QImage> image = QRCode::image(uri);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width() % 8, 0);
  EXPECT_EQ(image->width(), image->height());
  // Every module is an 8×8 block: the first row of modules repeats over eight pixel rows.
  for (int y = 1; y < 8; ++y)
    for (int x = 0; x < image->width(); ++x)
      ASSERT_EQ(image->pixel(x, y), image->pixel(x, 0));

  // zbarimg needs a quiet zone around the code, which the view draws as a white margin.
  QImage framed(image->width() + 64, image->height() + 64, QImage::Format_RGB32);
  framed.fill(Qt::white);
  for (int y = 0; y < image->height(); ++y)
    for (int x = 0; x < image->width(); ++x)
      framed.setPixel(x + 32, y + 32, image->pixel(x, y));
  // The frame adds 32 pixels on each side, which is four modules of 8 pixels.
  vn::testing::TempDir dir;
  const std::string path = dir.file("qr.png");
  // Stop here if saving fails; otherwise the scanner would report a missing file and hide the real
  // cause.
  ASSERT_TRUE(framed.save(QString::fromStdString(path)));
  // With --raw the scanner prints the content without the symbology prefix. The line break it adds
  // is trimmed before the comparison.
  const auto result = vn::testing::run({.args = {"/usr/bin/zbarimg", "--raw", "-q", path}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(QString::fromStdString(result.out).trimmed(), uri);
}

}  // namespace
