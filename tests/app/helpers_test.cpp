// Format, L, BuildDefaults, the strict date rule and record decoding, and the refusal text.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "foundation/build_defaults.h"
#include "foundation/cloud_client.h"
#include "foundation/format.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "tests/app/fake_cloud.h"

namespace {

TEST(Format, Duration) {
  // Only the largest units show and the rest is cut, not rounded: 119 s is 1 min 59 s and gives "1
  // min". From an hour on, minutes take two digits: 3725 = 3600 + 2 * 60 + 5 gives "1 h 02 min".
  // Hours never turn into days, so 90061 gives 25 h, and a negative value stays in seconds.
  const std::pair<qint64, const char*> cases[] = {
      {0, "0 s"},       {-5, "-5 s"},         {59, "59 s"},         {60, "1 min"},         {119, "1 min"},
      {3599, "59 min"}, {3600, "1 h 00 min"}, {3725, "1 h 02 min"}, {90061, "25 h 01 min"}};
  for (const auto& [seconds, expected] : cases)
    EXPECT_EQ(Format::duration(seconds), QString(expected)) << seconds;
}

TEST(Format, DigitsKeepsAsciiDigitsUpToMax) {
  // The limit counts kept digits, not characters read: the dash is skipped without using up one of
  // the 3.
  EXPECT_EQ(Format::digits("12-34 ab5", 3), "123");
  EXPECT_EQ(Format::digits("12-34 ab5", 10), "12345");
  // Arabic-Indic and full-width digits are not ours to keep.
  EXPECT_EQ(Format::digits(QString::fromUtf8("1٢3４5"), 8), "135");
  EXPECT_EQ(Format::digits("123", 0), "");
}

TEST(Format, GroupedByUserPerceivedCharacters) {
  EXPECT_EQ(Format::grouped("", 3), "");
  EXPECT_EQ(Format::grouped("7", 3), "7");
  EXPECT_EQ(Format::grouped("1234", 4), "1234");
  // Groups are filled from the left, so a short one comes last, as in "123 456 7" below. A space
  // goes only between groups, which is why "1234" in fours has none at its end.
  EXPECT_EQ(Format::grouped("12345678", 4), "1234 5678");
  EXPECT_EQ(Format::grouped("123456789012", 3), "123 456 789 012");
  EXPECT_EQ(Format::grouped("1234567", 3), "123 456 7");
  // "é" as e + combining accent is one character to the eye.
  EXPECT_EQ(Format::grouped(QString::fromUtf8("e\u0301abc"), 2), QString::fromUtf8("e\u0301a bc"));
}

TEST(Format, HealthURL) {
  // The scheme maps wss to https and ws to http, and "/health" is appended to whatever path is
  // already there.
  EXPECT_EQ(Format::healthURL("wss://relay.example/remote")->toString(),
            "https://relay.example/remote/health");
  EXPECT_EQ(Format::healthURL("ws://127.0.0.1:8080")->toString(), "http://127.0.0.1:8080/health");
  // Schemes match by exact case, so "WSS" is refused, as is an address that is already https. The
  // last entry has a space in its host.
  for (const char* none : {"WSS://x", "ftp://x", "https://x", "", "wss://bad host"})
    EXPECT_FALSE(Format::healthURL(none).has_value()) << none;
}

TEST(Format, ValidRelay) {
  // With wss, something must follow the scheme. Plain ws passes only for the local host, and only
  // with a port; one slash may follow it, two may not. Surrounding white space is refused rather
  // than trimmed, including a final newline.
  const std::pair<const char*, bool> cases[] = {{"wss://", false},
                                                {"wss://x", true},
                                                {"ws://localhost:8080", true},
                                                {"ws://127.0.0.1:9/", true},
                                                {"ws://localhost", false},
                                                {"ws://localhost:80//", false},
                                                {"ws://192.168.0.2:80", false},
                                                {"WS://localhost:80", false},
                                                {"ws://localhost:80\n", false},
                                                {" wss://x", false}};
  for (const auto& [relay, valid] : cases)
    EXPECT_EQ(Format::validRelay(relay), valid) << relay;
}

TEST(Texts, LookupFallsBackToThePortugueseKey) {
  ensureQtApp();
  EXPECT_EQ(L("Sessão remota"), QString::fromUtf8("Sessão remota"));
  EXPECT_EQ(L(QStringLiteral("Conexão recusada.")), QString::fromUtf8("Conexão recusada."));
}

TEST(BuildDefaults, EmptyInTestBuilds) {
  // Packagers pass these on the command line; a plain configure leaves both empty.
  EXPECT_EQ(BuildDefaults::relay(), "");
  EXPECT_EQ(BuildDefaults::accessKey(), "");
}

// Expected values are built in UTC, since QDateTime equality compares instants: a parsed time with
// another offset still matches when it names the same moment.
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

TEST(Dates, InternetDateTimeWithAndWithoutFraction) {
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T10:20:30Z"), utc(2024, 3, 5, 10, 20, 30));
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T10:20:30.250Z"), utc(2024, 3, 5, 10, 20, 30, 250));
  // The fraction is a decimal part of a second, not a count of milliseconds: ".5" is 500 ms.
  // Digits past the third are cut, so ".123456789" gives 123.
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T10:20:30.5Z"), utc(2024, 3, 5, 10, 20, 30, 500));
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T10:20:30.123456789Z"), utc(2024, 3, 5, 10, 20, 30, 123));
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T10:20:30-03:00"), utc(2024, 3, 5, 13, 20, 30));
  // The offset is subtracted to reach UTC: 00:20:30 less 1 h 30 min is 22:50:30 on the day before.
  // The negative offset above adds three hours instead.
  EXPECT_EQ(cloud::parseInternetDate(u"2024-03-05T00:20:30+01:30"), utc(2024, 3, 4, 22, 50, 30));
}

TEST(Dates, AnythingElseIsNotADate) {
  // Most entries break one detail of a valid form: no offset, a space or small "t" as separator,
  // 30 February, hour 24, a point with no digits, an offset without its colon, a trailing space, a
  // two-digit year.
  for (const char16_t* text :
       {u"2024-03-05", u"2024-03-05T10:20:30", u"2024-03-05 10:20:30Z", u"2024-03-05t10:20:30Z",
        u"2024-02-30T10:20:30Z", u"2024-03-05T24:00:00Z", u"2024-03-05T10:20:30.Z",
        u"2024-03-05T10:20:30+0300", u"2024-03-05T10:20:30Z ", u"24-03-05T10:20:30Z", u"", u"1700000000"})
    EXPECT_FALSE(cloud::parseInternetDate(text).has_value()) << QString::fromUtf16(text).toStdString();
}

// Runs the whole path a response takes: the body is parsed as JSON, then decodeList applies
// decodeMachine to each element. The result tests false when any stage fails, so callers check it
// before reading the list.
vn::Result<QList<cloud::Machine>> machines(const char* body) {
  return cloud::decodeBody<QList<cloud::Machine>>(
      body, [](const QJsonValue& v) { return cloud::decodeList(v, cloud::decodeMachine); });
}

TEST(Records, MachineFullAndMinimal) {
  // The unknown "extra" field must not make decoding fail. The second machine has only the
  // required fields plus a null date.
  auto list = machines(R"([
    {"id":"123456789012","name":"Recepção","platform":"darwin","online":true,
     "lastAccess":"2024-03-05T10:20:30.250Z","lastBy":"ana@x.com","installed":false,
     "previous":["111111111111","222222222222"],"version":"0.8.10","outdated":true,"extra":{"a":1}},
    {"id":"999999999999","name":"","online":false,"lastAccess":null}])");
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 2);
  const cloud::Machine& full = list->at(0);
  EXPECT_EQ(full.platform, "darwin");
  EXPECT_EQ(full.lastAccess, utc(2024, 3, 5, 10, 20, 30, 250));
  // The field is optional: this asks for a value that is present and false, which differs from the
  // absent one in the minimal machine.
  EXPECT_EQ(full.installed, false);
  EXPECT_EQ(full.previous, QStringList({"111111111111", "222222222222"}));
  EXPECT_EQ(full.outdated, true);
  const cloud::Machine& minimal = list->at(1);
  // Each operand tests whether the optional holds something, not what it holds.
  EXPECT_FALSE(minimal.platform || minimal.lastAccess || minimal.lastBy || minimal.installed ||
               minimal.previous || minimal.version || minimal.outdated);
  EXPECT_FALSE(minimal == full);
  // A null "lastAccess" and a missing one decode to equal machines.
  EXPECT_EQ(minimal, machines(R"([{"id":"999999999999","name":"","online":false}])")->at(0));
}

TEST(Records, OneBadMachineFailsTheWholeList) {
  const char* bad[] = {
      R"([{"id":"1","name":"a","online":true},{"id":"2","name":"b"}])",    // online missing
      R"([{"id":"1","name":"a","online":1}])",                             // online as a number
      R"([{"id":"1","name":"a","online":"true"}])",                        // online as text
      R"([{"id":"1","name":null,"online":true}])",                         // required null
      R"([{"id":"1","name":"a","online":true,"installed":"yes"}])",        // optional wrong kind
      R"([{"id":"1","name":"a","online":true,"lastAccess":1700000000}])",  // date as a number
      R"([{"id":"1","name":"a","online":true,"previous":["1",2]}])",       // list of non-texts
      R"([{"id":1,"name":"a","online":true}])",                            // id as a number
      R"([1])",
      R"({"id":"1"})",
      "null",
      "",
      "<html>"};
  // Nothing is skipped or repaired: in the first body a valid machine comes before the bad one,
  // and still no list is returned.
  for (const char* body : bad)
    EXPECT_FALSE(machines(body)) << body;
}

TEST(Records, UnreadableDateIsTheDistantPast) {
  auto list = machines(R"([{"id":"1","name":"a","online":true,"lastAccess":"2024-03-05"}])");
  ASSERT_TRUE(list);
  // Text that is not a date becomes a fixed value instead of an error, so the machine survives; a
  // number in the same field fails the list, as the test above shows.
  EXPECT_EQ(list->at(0).lastAccess, cloud::distantPast());
  EXPECT_EQ(cloud::distantPast().toString(Qt::ISODate), "0001-01-01T00:00:00Z");
}

vn::Result<QList<cloud::AuditEvent>> audit(const char* body) {
  return cloud::decodeBody<QList<cloud::AuditEvent>>(
      body, [](const QJsonValue& v) { return cloud::decodeList(v, cloud::decodeAuditEvent); });
}

TEST(Records, AuditEventIdentityAndSeconds) {
  auto list = audit(R"([
    {"time":"2023-11-14T22:13:20.123Z","email":"a@x","ip":"1.2.3.4","device":"123","action":"conexao","seconds":90},
    {"time":"2023-11-14T22:13:20Z","email":"a@x","ip":"5.6.7.8","action":"login"},
    {"time":"2023-11-14T22:13:20.123Z","email":"a@x","ip":"9.9.9.9","device":"123","action":"conexao","seconds":5}])");
  ASSERT_TRUE(list) << list.error().text;
  // The identity joins time, email, device and action with dashes. The time is in seconds since
  // 1970 with its fraction: 22:13:20.123 on that day is 1700000000.123.
  EXPECT_EQ(list->at(0).id(), "1700000000.123-a@x-123-conexao");
  EXPECT_EQ(list->at(0).seconds, 90);
  // A whole second still prints ".0", and the missing device leaves an empty place between two
  // dashes.
  EXPECT_EQ(list->at(1).id(), "1700000000.0-a@x--login");
  EXPECT_FALSE(list->at(1).seconds.has_value());
  // ip and seconds are not part of the identity, but they are of equality.
  EXPECT_EQ(list->at(0).id(), list->at(2).id());
  EXPECT_FALSE(list->at(0) == list->at(2));

  // The lowest 64-bit integer must be accepted exactly. The time "x" is no date, yet it passes
  // here as text, so the failures below come from the field each one changes.
  EXPECT_TRUE(audit(R"([{"time":"x","email":"a","ip":"i","action":"a","seconds":-9223372036854775808}])"));
  // The second value is one above the 64-bit maximum, 9223372036854775807, and must be refused
  // rather than wrapped or rounded. The last two have a time that is a number or missing.
  for (const char* bad :
       {R"([{"time":"x","email":"a","ip":"i","action":"a","seconds":1.5}])",
        R"([{"time":"x","email":"a","ip":"i","action":"a","seconds":9223372036854775808}])",
        R"([{"time":"x","email":"a","ip":"i","action":"a","seconds":"5"}])",
        R"([{"time":5,"email":"a","ip":"i","action":"a"}])", R"([{"email":"a","ip":"i","action":"a"}])"})
    EXPECT_FALSE(audit(bad)) << bad;
}

TEST(Records, MemberStepPermissionAndTextMaps) {
  auto member = cloud::decodeMember(QJsonDocument::fromJson(R"({"email":"A@x","org":"o","role":"tecnico",
      "status":"bloqueado","x":1})")
                                        .object());
  ASSERT_TRUE(member);
  // The email serves as identity with its capitals unchanged.
  EXPECT_EQ(member->id(), "A@x");
  EXPECT_TRUE(member->blocked());
  // This body lacks only "status", which makes that field required.
  EXPECT_FALSE(
      cloud::decodeMember(QJsonDocument::fromJson(R"({"email":"a","org":"o","role":"r"})").object()));

  auto step = cloud::decodeBody<cloud::Step>(R"({"ticket":"t","setup":true})", cloud::decodeStep);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->setup, true);
  EXPECT_FALSE(step->uri || step->canSkipSetup);
  // The ticket is the one field a step cannot lack; the others stay empty when absent, as just
  // checked.
  EXPECT_FALSE(cloud::decodeBody<cloud::Step>(R"({"setup":true})", cloud::decodeStep));

  EXPECT_FALSE(cloud::decodeBody<cloud::AIPermission>(R"({})", cloud::decodeAIPermission));
  EXPECT_TRUE(
      cloud::decodeBody<cloud::AIPermission>(R"({"aiAllowed":true})", cloud::decodeAIPermission)->aiAllowed);

  auto nothing = cloud::decodeOrNull<cloud::TextMap>("null", cloud::decodeTextMap);
  // Two layers are tested: the result succeeded, and the optional inside it is empty. A null body
  // is thus an answer, not a failure.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  // One value that is not text refuses the whole map, even beside good ones.
  EXPECT_FALSE(
      cloud::decodeBody<cloud::TextMap>(R"({"token":"t","email":"e","x":true})", cloud::decodeTextMap));
}

TEST(Refusals, ErrorTextFromTheBody) {
  // The server's "error" text is shown with its first letter in upper case, which may lengthen it:
  // "ß" becomes "SS". An empty text stays empty instead of taking the general message. That
  // message replaces it when the body is not an object, lacks "error", or holds a value that is
  // not text, such as "code":5 beside a usable "error".
  const std::pair<QByteArray, QString> cases[] = {
      {R"({"error":"senha incorreta"})", QString::fromUtf8("Senha incorreta")},
      {R"({"error":"ßtraße"})", QString::fromUtf8("SStraße")},
      {R"({"error":"éxito","detail":"x"})", QString::fromUtf8("Éxito")},
      {R"({"error":""})", ""},
      {R"({"error":"x","code":5})", QString::fromUtf8("O servidor recusou o pedido.")},
      {R"({"message":"x"})", QString::fromUtf8("O servidor recusou o pedido.")},
      {R"(["error"])", QString::fromUtf8("O servidor recusou o pedido.")},
      {"<html><body>502</body></html>", QString::fromUtf8("O servidor recusou o pedido.")},
      {"", QString::fromUtf8("O servidor recusou o pedido.")}};
  for (const auto& [body, text] : cases)
    EXPECT_EQ(CloudClient::refusalText(body), text) << body.toStdString();
}

}  // namespace
