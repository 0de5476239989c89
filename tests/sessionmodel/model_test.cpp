// The session model's life: phases, the single start and stop, the end of a session, title and
// subtitle, the saved machine password and what it forwards to the page.

#include <QSignalSpy>

#include "sessionwindow/cli_bridge.h"
#include "tests/app/keychain_sync.h"
#include "tests/sessionmodel/fixture.h"

namespace {

using Kind = SessionPhase::Kind;

// One row: after start, the messages in before are posted in order to reach a state, then message
// is posted and the phase must equal expected.
struct PhaseCase {
  const char* label;
  std::vector<QVariantMap> before;
  QVariantMap message;
  SessionPhase expected;
};

// Builds a whole message body. The type is inserted last, so it replaces a type already present in
// extra.
QVariantMap msg(const char* type, QVariantMap extra = {}) {
  extra.insert(QStringLiteral("type"), QString::fromLatin1(type));
  return extra;
}

class PhaseTable : public SessionFixture, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(PhaseTable, MessageMovesPhase) {
  const PhaseCase& c = GetParam();
  start();
  for (const QVariantMap& body : c.before)
    page->post(body);
  page->post(c.message);
  // Kind and text are compared apart, so a right kind with a stale or missing text still fails,
  // and the label names the row.
  EXPECT_EQ(model->phase().kind, c.expected.kind) << c.label;
  EXPECT_EQ(model->phase().text, c.expected.text) << c.label;
}

// Neither constant carries a type, which is why the "no type" row can post kMessageX as it is.
const QVariantMap kMessageX = fields({{"message", QStringLiteral("x")}});
const QVariantMap kMessageY = fields({{"message", QStringLiteral("y")}});

// The rows fix an order that only moves forward: connecting, verifying, awaitingApproval,
// waitingImage, live. A late message for an earlier step changes nothing, so approval after joined
// stays at waitingImage. Two exceptions matter: firstFrame leads to live even after ended, and
// failed wins over ended whichever comes first. A message text that is missing or not a string,
// such as the number 7, gives the default wording.
INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTable,
    ::testing::Values(
        PhaseCase{"verifying from connecting", {}, msg("verifying"), SessionPhase::of(Kind::verifying)},
        PhaseCase{"verifying after approval",
                  {msg("approval")},
                  msg("verifying"),
                  SessionPhase::of(Kind::awaitingApproval)},
        PhaseCase{"approval from connecting", {}, msg("approval"), SessionPhase::of(Kind::awaitingApproval)},
        PhaseCase{"approval from verifying",
                  {msg("verifying")},
                  msg("approval"),
                  SessionPhase::of(Kind::awaitingApproval)},
        PhaseCase{"approval while waiting for the image",
                  {msg("joined")},
                  msg("approval"),
                  SessionPhase::of(Kind::waitingImage)},
        PhaseCase{"approval while live", {msg("firstFrame")}, msg("approval"), SessionPhase::of(Kind::live)},
        PhaseCase{"joined", {}, msg("joined"), SessionPhase::of(Kind::waitingImage)},
        PhaseCase{
            "joined after the first frame", {msg("firstFrame")}, msg("joined"), SessionPhase::of(Kind::live)},
        PhaseCase{
            "first frame from anywhere", {msg("ended")}, msg("firstFrame"), SessionPhase::of(Kind::live)},
        PhaseCase{"failed without a text", {}, msg("failed"), SessionPhase::failed("Conexão recusada.")},
        PhaseCase{"failed with a text", {}, msg("failed", kMessageX), SessionPhase::failed("x")},
        PhaseCase{"failed with a text of another type",
                  {},
                  msg("failed", fields({{"message", 7}})),
                  SessionPhase::failed("Conexão recusada.")},
        PhaseCase{"ended keeps a failure",
                  {msg("failed", kMessageX)},
                  msg("ended", kMessageY),
                  SessionPhase::failed("x")},
        PhaseCase{"failed replaces an end",
                  {msg("ended", kMessageY)},
                  msg("failed", kMessageX),
                  SessionPhase::failed("x")},
        PhaseCase{"ended without a text",
                  {msg("firstFrame")},
                  msg("ended"),
                  SessionPhase::ended("A conexão foi encerrada.")},
        PhaseCase{
            "stopped keeps the phase", {msg("firstFrame")}, msg("stopped"), SessionPhase::of(Kind::live)},
        PhaseCase{"unknown type", {}, msg("teleport"), SessionPhase::of(Kind::connecting)},
        PhaseCase{"type that is no text", {}, fields({{"type", 3}}), SessionPhase::of(Kind::connecting)},
        PhaseCase{"no type", {}, kMessageX, SessionPhase::of(Kind::connecting)}),
    [](const auto& info) {
      // Google Test accepts only letters, digits and underscores in a parameter name and needs
      // each name to be unique, so "no type" becomes "no_type". Two labels that differ only in
      // punctuation would collide.
      std::string name = info.param.label;
      for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes; the cast keeps the argument in range.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

class SessionModelTest : public SessionFixture {};

TEST_F(SessionModelTest, StartsThePageOnceWithItsSettings) {
  QSignalSpy widgetChanged(model.get(), &SessionModel::screenWidgetChanged);
  model->start(testConfig());
  // A second start with another ID must be ignored altogether: no second page, no second signal,
  // and the arguments checked below still carry the first ID.
  model->start(testConfig(QStringLiteral("999999999999")));
  EXPECT_EQ(pagesMade, 1);
  EXPECT_EQ(widgetChanged.count(), 1);
  EXPECT_EQ(page->count(QStringLiteral("start")), 0) << "the page starts only once it is ready";
  page->becomeReady();
  // A page may report ready more than once; the session must still be started a single time.
  page->becomeReady();
  ASSERT_EQ(page->count(QStringLiteral("start")), 1);
  // The order here is not that of the SessionConfig constructor: testConfig passes relay, "chave",
  // ID, "s3nh4", token, while the page receives relay, ID, "s3nh4", "chave", token and a fixed
  // "chunks". Swapping two of these strings would still compile, so this list is what catches it.
  EXPECT_EQ(page->named(QStringLiteral("start"))[0].args,
            (QVariantList{"wss://relay.example", "123456789012", "s3nh4", "chave", "token-1", "chunks"}));
}

TEST_F(SessionModelTest, StopsOnceAndKeepsThePhase) {
  start();
  page->post(QStringLiteral("firstFrame"));
  // Both hold before the stop, so the false results further down show that stop released them.
  ASSERT_TRUE(model->holdsActivity());
  ASSERT_TRUE(model->config().has_value());
  model->stop();
  model->stop();
  EXPECT_EQ(page->count(QStringLiteral("stop")), 1);
  EXPECT_TRUE(model->stopped());
  // Stopping is no phase of its own: the phase stays live and stopped() carries the difference,
  // while the config with its password is dropped.
  EXPECT_EQ(model->phase(), SessionPhase::of(Kind::live));
  EXPECT_FALSE(model->holdsActivity());
  EXPECT_FALSE(model->config().has_value());
  EXPECT_FALSE(CLIBridge::shared().sessions().contains(model.get()));
  // A ready signal after the stop must not start the page again; the single start counted here is
  // the one from before.
  page->becomeReady();
  EXPECT_EQ(page->count(QStringLiteral("start")), 1);
}

TEST_F(SessionModelTest, ReadyAfterStopStartsNothing) {
  model->start(testConfig());
  // Here the stop arrives between making the page and its ready signal, so the page never gets a
  // start call.
  model->stop();
  page->becomeReady();
  EXPECT_EQ(page->count(QStringLiteral("start")), 0);
  // A stopped model cannot be started again; a new session needs a new model.
  model->start(testConfig());
  EXPECT_EQ(pagesMade, 1);
}

TEST_F(SessionModelTest, MissingPageFailsTheSessionButStaysRegisteredUntilStop) {
  // The factory now returns null, so the fixture's page pointer stays null and this test must not
  // use it.
  pageAvailable = false;
  model->start(testConfig());
  EXPECT_EQ(model->phase(),
            SessionPhase::failed("Arquivos do aplicativo ausentes. Reinstale o Tembrix Remote."));
  EXPECT_EQ(model->screenWidget(), nullptr);
  // This failure differs from a "failed" message sent by a page, which takes the session out of
  // the registry at once. Without a page, the entry stays until stop.
  EXPECT_TRUE(CLIBridge::shared().sessions().contains(model.get()));
  model->stop();
  EXPECT_FALSE(CLIBridge::shared().sessions().contains(model.get()));
}

TEST_F(SessionModelTest, ScreenWidgetIsThePagesOnceStarted) {
  EXPECT_EQ(model->screenWidget(), nullptr);
  QWidget screen;
  model->start(testConfig());
  // The widget is set only after start, so the model has to ask the page at the time of the call
  // instead of keeping an answer from the start.
  page->screen = &screen;
  EXPECT_EQ(model->screenWidget(), &screen);
}

class EndOfSession : public SessionFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndOfSession, EndsSyncRegistrationActivityAndForwarding) {
  startLive();
  enableClipboard();
  // These checks prove that the clipboard timer, the activity, the forwarding and the registration
  // are all running first. Without them, the zero and false results after the end would also pass
  // for a session that never got going.
  ASSERT_EQ(fakes.timers->repeating(), 1);
  ASSERT_TRUE(model->holdsActivity());
  ASSERT_TRUE(page->forwards);
  ASSERT_TRUE(model->forwardsShortcuts());
  ASSERT_TRUE(CLIBridge::shared().sessions().contains(model.get()));

  // The parameter is a bare message type. "stopped" leaves the phase alone, as the phase table
  // shows, yet it has to release the same things as "failed" and "ended".
  page->post(QString::fromLatin1(GetParam()));
  EXPECT_EQ(fakes.timers->repeating(), 0);
  EXPECT_FALSE(model->holdsActivity());
  EXPECT_FALSE(page->forwards);
  EXPECT_FALSE(model->forwardsShortcuts());
  EXPECT_FALSE(model->aiActive());
  EXPECT_FALSE(CLIBridge::shared().sessions().contains(model.get()));
}

INSTANTIATE_TEST_SUITE_P(Ends, EndOfSession, ::testing::Values("failed", "ended", "stopped"));

// firstFrame can overtake joined. The phase must then stay live, but the side effects of joined,
// forwarding and focus, are still due.
TEST_F(SessionModelTest, JoinedSwitchesForwardingOnAndFocusesEvenWhenLive) {
  start();
  page->post(QStringLiteral("firstFrame"));
  page->post(QStringLiteral("joined"));
  EXPECT_EQ(model->phase(), SessionPhase::of(Kind::live));
  EXPECT_TRUE(page->forwards);
  EXPECT_EQ(page->count(QStringLiteral("focus")), 1);
}

TEST_F(SessionModelTest, ActivityHeldFromFirstFrameOnce) {
  start();
  page->post(QStringLiteral("joined"));
  EXPECT_FALSE(model->holdsActivity());
  page->post(QStringLiteral("firstFrame"));
  // A repeated first frame must leave the activity held. Joining alone does not take it, as the
  // check above shows.
  page->post(QStringLiteral("firstFrame"));
  EXPECT_TRUE(model->holdsActivity());
}

struct TitleCase {
  QString id;
  QString title;
  QString subtitle;
};

class TitleTable : public SessionFixture, public ::testing::WithParamInterface<TitleCase> {};

// Before start the title is the application's name and the subtitle is empty. After it, the title
// takes the last four digits, or the whole ID when shorter, and the subtitle groups digits in
// threes from the left: 1234 gives "Computador 1234" and "ID 123 4".
TEST_P(TitleTable, TitleAndFirstSubtitleFollowTheMachineID) {
  EXPECT_EQ(model->title(), "Tembrix Remote");
  EXPECT_EQ(model->subtitle(), "");
  model->start(testConfig(GetParam().id));
  EXPECT_EQ(model->title(), GetParam().title);
  EXPECT_EQ(model->subtitle(), GetParam().subtitle);
}

INSTANTIATE_TEST_SUITE_P(Titles, TitleTable,
                         ::testing::Values(TitleCase{"123456789012", "Computador 9012", "ID 123 456 789 012"},
                                           TitleCase{"12", "Computador 12", "ID 12"},
                                           TitleCase{"1234", "Computador 1234", "ID 123 4"}));

TEST_F(SessionModelTest, SubtitleShowsResolutionAndFramesOnlyWhileLive) {
  start();
  // The size appears before the session is live; only the frame rate waits for that.
  page->post(QStringLiteral("screen"), fields({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(model->subtitle(), "ID 123 456 789 012 · 1920 × 1080");
  page->post(QStringLiteral("fps"), fields({{"value", 30}}));
  EXPECT_EQ(model->subtitle(), "ID 123 456 789 012 · 1920 × 1080") << "not live yet";
  // Going live does not by itself bring the 30 reported earlier into the subtitle; the next fps
  // message rebuilds it.
  page->post(QStringLiteral("firstFrame"));
  EXPECT_EQ(model->subtitle(), "ID 123 456 789 012 · 1920 × 1080") << "a phase change does not rebuild it";
  // A whole number sent as a double counts as 24, while the text "60" sent afterwards is no number
  // and removes the FPS part.
  page->post(QStringLiteral("fps"), fields({{"value", 24.0}}));
  EXPECT_EQ(model->subtitle(), "ID 123 456 789 012 · 1920 × 1080 · 24 FPS");
  page->post(QStringLiteral("fps"), fields({{"value", QStringLiteral("60")}}));
  EXPECT_EQ(model->subtitle(), "ID 123 456 789 012 · 1920 × 1080");
}

struct ScreenCase {
  const char* label;
  QVariantMap body;
  int monitors;
  int monitor;
  QString resolution;
  QString platform;
};

class ScreenTable : public SessionFixture, public ::testing::WithParamInterface<ScreenCase> {};

// The first message sets a known state of linux, 800 × 600, three monitors and monitor 2. Only the
// second message is under test, so each row shows whether an absent field keeps its earlier value
// or falls back to a default.
TEST_P(ScreenTable, ScreenMessageSetsSizeAndMonitors) {
  start();
  page->post(QStringLiteral("screen"), fields({{"platform", QStringLiteral("linux")},
                                               {"width", 800},
                                               {"height", 600},
                                               {"monitors", 3},
                                               {"monitor", 2}}));
  page->post(QStringLiteral("screen"), GetParam().body);
  EXPECT_EQ(model->monitors(), GetParam().monitors) << GetParam().label;
  EXPECT_EQ(model->monitor(), GetParam().monitor) << GetParam().label;
  EXPECT_EQ(model->resolution(), GetParam().resolution) << GetParam().label;
  EXPECT_EQ(model->platform(), GetParam().platform) << GetParam().label;
}

// Platform and size survive a message without them, but monitors and monitor fall back to 1 and 0.
// Width and height count only as a pair of whole numbers: a width of 1024 alone, or 10.5 with 20,
// leaves 800 × 600. Out-of-range values are clamped: 1e12 becomes 65536, -5 becomes 0, 100000
// monitors become 64, and monitor 99999 becomes 63, the last index of 64.
INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenTable,
    ::testing::Values(
        ScreenCase{
            "everything",
            fields(
                {{"platform", "darwin"}, {"width", 1440}, {"height", 900}, {"monitors", 2}, {"monitor", 1}}),
            2, 1, "1440 × 900", "darwin"},
        ScreenCase{"nothing", {}, 1, 0, "800 × 600", "linux"},
        ScreenCase{"only a width", fields({{"width", 1024}}), 1, 0, "800 × 600", "linux"},
        ScreenCase{"zero monitors", fields({{"monitors", 0}}), 1, 0, "800 × 600", "linux"},
        ScreenCase{"negative monitors", fields({{"monitors", -4}}), 1, 0, "800 × 600", "linux"},
        ScreenCase{"fractional width", fields({{"width", 10.5}, {"height", 20}}), 1, 0, "800 × 600", "linux"},
        ScreenCase{"absurd sizes are bounded",
                   fields({{"width", 1e12}, {"height", -5}, {"monitors", 100000}, {"monitor", 99999}}), 64,
                   63, "65536 × 0", "linux"}));

// savedAfter tells whether the keyring still has an entry for the machine at the end, whichever
// password it holds; saves counts the writes in the keyring's log.
struct PasswordCase {
  const char* label;
  bool remember;
  std::vector<QVariantMap> messages;
  bool savedAfter;
  int saves;
};

class PasswordTable : public SessionFixture, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTable, SavedPasswordRules) {
  const PasswordCase& c = GetParam();
  // An entry exists from the outset with a value other than the session's password, so a deletion
  // shows as a missing entry and a save as "s3nh4" in place of "old".
  secrets->items.insert(QStringLiteral("machine-123456789012"), QStringLiteral("old"));
  start(testConfig(QStringLiteral("123456789012"), c.remember));
  for (const QVariantMap& body : c.messages)
    page->post(body);
  // The keyring is written on a worker of its own.
  ASSERT_TRUE(keychain_sync::settle());
  EXPECT_EQ(secrets->items.contains(QStringLiteral("machine-123456789012")), c.savedAfter) << c.label;
  EXPECT_EQ(secrets->log.count(QStringLiteral("save machine-123456789012")), c.saves) << c.label;
  // The value is compared only where a save was expected; in the other rows a surviving entry goes
  // with zero writes.
  if (c.saves > 0 && c.savedAfter) {
    EXPECT_EQ(secrets->items.value(QStringLiteral("machine-123456789012")), "s3nh4");
  }
}

// Only the cause "wrongPassword" deletes the entry. The message text is not consulted: both
// "muitas tentativas de senha" with the cause lockedOut and a bare "senha" keep it. Joining twice
// writes once, and with remember off an existing entry is neither written nor removed.
INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordTable,
    ::testing::Values(
        PasswordCase{"joined saves once", true, {msg("joined"), msg("joined")}, true, 1},
        PasswordCase{"not remembered", false, {msg("joined")}, true, 0},
        PasswordCase{"wrong password deletes",
                     true,
                     {msg("failed", fields({{"message", "senha incorreta"}, {"cause", "wrongPassword"}}))},
                     false,
                     0},
        PasswordCase{
            "a lockout that names the password keeps it",
            true,
            {msg("failed", fields({{"message", "muitas tentativas de senha"}, {"cause", "lockedOut"}}))},
            true,
            0},
        PasswordCase{"a failure without a cause keeps it",
                     true,
                     {msg("failed", fields({{"message", "senha"}}))},
                     true,
                     0},
        PasswordCase{"an end keeps it", true, {msg("joined"), msg("ended")}, true, 1}));

TEST_F(SessionModelTest, ForwardsScreenAndKeyRequestsToThePage) {
  start();
  QSignalSpy fitChanged(model.get(), &SessionModel::fitChanged);
  model->setFit(false);
  // The repeated call reaches the page again, yet fitChanged fires only for the real change from
  // true to false.
  model->setFit(false);
  model->setMonitor(2);
  model->send(KeyCombo::all().at(7));
  model->focus();
  EXPECT_FALSE(model->fit());
  EXPECT_EQ(fitChanged.count(), 1);
  EXPECT_EQ(model->monitor(), 0) << "the monitor follows the page's report";
  const auto combos = page->named(QStringLiteral("sendCombo"));
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_EQ(combos[0].args.at(0).toStringList(), (QStringList{"ControlLeft", "ShiftLeft", "Escape"}));
  // mid(1) skips the start call made when the page became ready. The rest must arrive in the order
  // of the calls above.
  EXPECT_EQ(page->names().mid(1), (QStringList{"setFit", "setFit", "setMonitor", "sendCombo", "focus"}));
  EXPECT_EQ(page->named(QStringLiteral("setMonitor"))[0].args, QVariantList{2});
}

TEST_F(SessionModelTest, PublishedFieldsAreObservableProperties) {
  const QMetaObject* meta = model->metaObject();
  const QStringList published{"phase",         "title",    "subtitle",          "fit",
                              "fileSupported", "monitors", "downloadSupported", "showFiles",
                              "chatSupported", "showChat", "unreadChat",        "chatLines",
                              "monitor",       "transfer", "aiActive",          "screenWidget"};
  for (const QString& name : published) {
    // An unknown name gives index -1 and so an invalid property, which the ASSERT reports by name
    // before the notify check.
    const QMetaProperty property = meta->property(meta->indexOfProperty(name.toLatin1().constData()));
    ASSERT_TRUE(property.isValid()) << name.toStdString();
    EXPECT_TRUE(property.hasNotifySignal()) << name.toStdString();
  }
  start();
  // Creates a transfer, so that the comparison of property and getter covers a filled value and
  // its conversion through QVariant.
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "a"}, {"size", 2}}));
  EXPECT_EQ(model->property("transfer").value<OptionalTransfer>(), model->transfer());
  page->post(QStringLiteral("failed"));
  EXPECT_EQ(model->property("phase").value<SessionPhase>(), SessionPhase::failed("Conexão recusada."));
  QSignalSpy showFiles(model.get(), &SessionModel::showFilesChanged);
  // Writing through the property system must act like the setter: the value changes and one signal
  // follows.
  model->setProperty("showFiles", true);
  EXPECT_TRUE(model->showFiles());
  EXPECT_EQ(showFiles.count(), 1);
}

// Position matters here: other code may pick a chord by index, as the forwarding test does with
// at(7) for Ctrl+Shift+Escape, so a new or moved entry has to be matched there too.
TEST_F(SessionModelTest, KeyComboTableHasTheNineChordsInMenuOrder) {
  const QList<KeyCombo>& all = KeyCombo::all();
  ASSERT_EQ(all.size(), 9);
  EXPECT_EQ(all.first().title, "Tecla Windows");
  EXPECT_EQ(all.first().codes, QStringList{"MetaLeft"});
  EXPECT_EQ(all.at(5).codes, (QStringList{"AltLeft", "Tab"}));
  EXPECT_EQ(all.last().title, "Print Screen");
}

TEST_F(SessionModelTest, PageThatOutlivesNothingDeliversNothingAfterTheModelIsGone) {
  start();
  FakeSessionPage* fake = page;
  PageCallback pending;
  model->listFiles(QString(), [](vn::Result<RemoteListing>) { ADD_FAILURE() << "the model is gone"; });
  ASSERT_EQ(fake->awaiting.size(), 1u);
  // The model owns the page, and the page holds this callback. Moving it out keeps it alive once
  // both are destroyed.
  pending = std::move(fake->awaiting.front().done);
  model.reset();
  page = nullptr;
  // An answer that arrives late must neither touch the destroyed model nor reach the listFiles
  // callback, which would fail the test.
  pending(PageResult{QVariantMap{}, {}});
}

}  // namespace
