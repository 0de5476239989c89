// The session window: its phase cards, taking its settings, the update rule, closing in every way,
// and the remote screen that it hosts without ever making it.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "sessionwindow/cli_bridge.h"

#include "tests/sessionwindow/window_fixture.h"

namespace {

using Kind = SessionPhase::Kind;

// One row: the messages that lead to a phase, and the card that must then show. The last field
// tells whether the card offers a close button.
struct PhaseCase {
  const char* name;
  std::vector<std::pair<const char*, QVariantMap>> posts;  // what the page says after start
  Kind kind;
  std::optional<QString> symbol;  // none: a spinner
  QString title;
  QString detail;
  bool closes;
};

// Most rows pass through earlier phases first, so a card must also replace the one before it.
// "waiting" stops after "joined" because the first frame would make the session live and remove
// the card. In the failed and ended rows the detail is the page's own message.
std::vector<PhaseCase> phaseCases() {
  return {
      {"connecting",
       {},
       Kind::connecting,
       std::nullopt,
       "Conectando…",
       "Procurando o computador remoto.",
       false},
      {"verifying",
       {{"verifying", {}}},
       Kind::verifying,
       std::nullopt,
       "Verificando a senha…",
       "A senha é conferida direto com o outro computador, sem passar pelo servidor.",
       false},
      {"approval",
       {{"verifying", {}}, {"approval", {}}},
       Kind::awaitingApproval,
       std::nullopt,
       "Aguardando permissão",
       "A pessoa no outro computador precisa clicar em Permitir. Conexão cifrada ponta a ponta.",
       false},
      {"waiting",
       {{"approval", {}}, {"joined", {}}},
       Kind::waitingImage,
       std::nullopt,
       "Conectado",
       "Aguardando a primeira imagem da tela remota.",
       false},
      {"failed",
       {{"failed", fields({{"message", "Senha incorreta."}})}},
       Kind::failed,
       QStringLiteral("exclamationmark.triangle.fill"),
       "Não foi possível conectar",
       "Senha incorreta.",
       true},
      {"ended",
       {{"joined", {}},
        {"firstFrame", {}},
        {"ended", fields({{"message", "O outro computador encerrou a sessão."}})}},
       Kind::ended,
       QStringLiteral("display.trianglebadge.exclamationmark"),
       "Sessão encerrada",
       "O outro computador encerrou a sessão.",
       true},
  };
}

// Gives each phase its own window, so a card left from another row cannot be counted.
class PhaseCards : public WindowFixture, public ::testing::WithParamInterface<PhaseCase> {};

// Replays the row's messages, makes sure the phase was reached, and then compares the one visible
// card with the row.
TEST_P(PhaseCards, EveryPhaseButLiveShowsOneCardWithItsTexts) {
  const PhaseCase& c = GetParam();
  open();
  for (const auto& [type, body] : c.posts)
    page->post(QString::fromLatin1(type), body);
  // The texts below mean something only in the right phase, so a wrong one ends the test here.
  ASSERT_TRUE(model().phase().is(c.kind));
  QCoreApplication::processEvents();

  // Counts the visible cards among all that exist, since an earlier phase's card may still be a
  // child of the window. Two visible at once would fail.
  const QList<StatusCard*> cards = window->findChildren<StatusCard*>();
  int shown = 0;
  for (StatusCard* card : cards)
    shown += card->isVisible() ? 1 : 0;
  EXPECT_EQ(shown, 1);
  StatusCard* card = window->card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->symbol(), c.symbol);
  // A card carries either a symbol or a spinner, so the row's symbol also settles how many
  // spinners there must be.
  EXPECT_EQ(card->findChildren<Spinner*>().size(), c.symbol ? 0 : 1);
  EXPECT_EQ(card->titleLabel()->text(), c.title);
  EXPECT_EQ(card->detailLabel()->text(), c.detail);
  // Looked up by object name, and null when the card has no close button; that null is what the
  // row's last field is compared with.
  auto* close = card->findChild<QPushButton*>(QStringLiteral("cardClose"));
  EXPECT_EQ(close != nullptr, c.closes);
  if (close) {
    EXPECT_EQ(close->text(), "Fechar");
  }
  shoot(c.name);
}

// The names are used unchanged, as gtest names here and as file names for the screenshots, so a
// new row needs a name of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Window, PhaseCards, ::testing::ValuesIn(phaseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using SessionWindowTest = WindowFixture;

// Holds on to the page's widget from the start and checks that the same one stays hosted through
// going live and resizing.
TEST_F(SessionWindowTest, LiveShowsTheRemoteScreenAndNoCard) {
  open();
  QWidget* screen = page->screen;
  // The screen is hosted as soon as the window is open, before any frame has arrived.
  EXPECT_EQ(window->screen()->hosted(), screen);
  EXPECT_TRUE(window->screen()->isAncestorOf(screen));
  live();
  QCoreApplication::processEvents();
  EXPECT_EQ(window->card(), nullptr);
  EXPECT_EQ(screen->size(), window->screen()->size());
  // A change of layout moves the same screen; nothing makes a new one.
  window->resize(900, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->screen()->hosted(), screen);
  EXPECT_EQ(screen->size(), window->screen()->size());
  // The factory passed to the window counts its calls, so a page made anew during the resize would
  // show as 2.
  EXPECT_EQ(pagesMade, 1);
  EXPECT_EQ(window->windowTitle(), "Computador 9012");
  // The size comes from the "screen" message posted by live(), and the ID is written in groups of
  // three. The 9012 in the window title matches its last four digits.
  EXPECT_EQ(toolbar().subtitleLabel()->text(), "ID 123 456 789 012 · 1920 × 1080");
  shoot("live");
  // However narrow the window, every item stays on the toolbar; labels show where there is room.
  for (const int width : {1280, 900, 720}) {
    SCOPED_TRACE(width);
    window->resize(width, 600);
    QCoreApplication::processEvents();
    QToolButton* end = toolbar().endButton();
    EXPECT_TRUE(end->isVisible());
    // Takes the button's right edge into the toolbar's coordinates; beyond the toolbar's width it
    // would be cut off. Being the last item, it goes over the edge first.
    EXPECT_LE(end->mapTo(&toolbar(), QPoint(end->width(), 0)).x(), toolbar().width());
    // Labels must show at 1280 and be gone at 720. At 900 either style passes, so only the fit
    // inside the toolbar is checked there.
    if (width != 900) {
      EXPECT_EQ(end->toolButtonStyle(),
                width == 1280 ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    }
    if (width == 720) shoot("live-narrow");
  }
}

TEST_F(SessionWindowTest, SizeLimitsAndDefault) {
  open();
  EXPECT_EQ(window->size(), QSize(1280, 800));
  // Asks for less than the minimum in both directions; the window must stop at 720 × 460 or above.
  window->resize(300, 200);
  EXPECT_GE(window->width(), 720);
  EXPECT_GE(window->height(), 460);
}

// Runs twice: once with no id at all, and once with an id whose settings have already been taken.
// In both cases the window has to go by itself.
TEST_F(SessionWindowTest, WindowWithoutSettingsClosesOnTheNextTurnAndStartsNothing) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    if (stored) {
      id = store->add(testConfig());
      ASSERT_TRUE(store->take(id));  // already taken: nothing left under it
    }
    // Another session's entry in the active set. This window's closing must leave it alone, so it
    // is expected unchanged at the end.
    const QUuid other = QUuid::createUuid();
    updates->active.insert(other);
    // Built by hand because open() would store fresh settings under the id, which is what this
    // test has to avoid.
    window = new SessionWindow(
        stored ? std::optional<QUuid>(id) : std::nullopt, *store,
        [this] {
          ++pagesMade;
          return std::unique_ptr<SessionPage>(std::make_unique<FakeSessionPage>());
        },
        fakes.services(), updates.get());
    // Deletion on close empties the QPointer, which the wait below uses as the sign that the
    // window has closed.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    EXPECT_TRUE(window->isVisible());  // not during its own appearance
    SessionModel* model = &window->model();
    bool stopped = false;
    // The window deletes itself and its model cannot be asked afterwards, so whether it was
    // stopped is recorded when the window is destroyed.
    QObject::connect(window, &QObject::destroyed, [&stopped, model] { stopped = model->stopped(); });
    ASSERT_TRUE(QTest::qWaitFor([this] { return window.isNull(); }, 2000));
    EXPECT_TRUE(stopped);
    // No page was made, so no connection was begun for a window without settings.
    EXPECT_EQ(pagesMade, 0);
    EXPECT_EQ(updates->active, QSet<QUuid>{other});
    updates->active.clear();
  }
}

// Plays a ready update against a running session. The update timer ticks only when told to, so
// each tick is one chance to relaunch.
TEST_F(SessionWindowTest, UpdateRelaunchIsHeldWhileTheSessionRunsAndFreedWhenItFails) {
  open();
  EXPECT_TRUE(window->holdsSession());
  // Opening took the settings out of the store, so nothing is left waiting there.
  EXPECT_EQ(store->pendingCount(), 0);
  live();
  updater_->updateReady();
  // The update is ready, but the window still holds its session, so this tick must not relaunch.
  updateTimers->tick();
  EXPECT_EQ(relaunches, 0);

  page->post(QStringLiteral("ended"), fields({{"message", "A conexão caiu."}}));
  EXPECT_FALSE(window->holdsSession());
  EXPECT_TRUE(window->isVisible());  // the card stays until the user closes it
  // The hold ended with the session and not with the window: the window is still on screen, and
  // the next tick relaunches once.
  updateTimers->tick();
  EXPECT_EQ(relaunches, 1);
}

// Closes a live session in four ways and expects the same result from each, with the page told to
// stop exactly once even if the session was already over.
TEST_F(SessionWindowTest, EveryWayOfClosingStopsTheModelOnce) {
  const std::vector<std::pair<const char*, std::function<void(WindowFixture&)>>> ways = {
      {"close button", [](WindowFixture& f) { f.window->close(); }},
      {"end session", [](WindowFixture& f) { f.toolbar().endButton()->click(); }},
      {"Fechar",
       [](WindowFixture& f) {
         // The card and its button exist only once the session has failed or ended, so the message
         // has to come before the lookup.
         f.page->post(QStringLiteral("failed"), fields({{"message", "Recusado."}}));
         f.window->card()->findChild<QPushButton*>(QStringLiteral("cardClose"))->click();
       }},
      {"Return on the card",
       [](WindowFixture& f) {
         f.page->post(QStringLiteral("ended"), {});
         // The key press is meant for the window as a whole, which must be active for Return to
         // reach the card's button.
         f.window->activateWindow();
         QTest::keyClick(f.window.data(), Qt::Key_Return);
       }},
  };
  for (const auto& [name, closeIt] : ways) {
    SCOPED_TRACE(name);
    open();
    live();
    // Keeps the page of this round, so its recorded calls can be counted after closing.
    FakeSessionPage* opened = page;
    closeIt(*this);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(opened->count(QStringLiteral("stop")), 1);
    // Closing hides the window without deleting it here, so its model can still be asked; the
    // window is deleted at the end of the round.
    EXPECT_TRUE(model().stopped());
    EXPECT_TRUE(updates->active.isEmpty());
    delete window.data();
    page = nullptr;
  }
}

TEST_F(SessionWindowTest, ClosingDuringADownloadStopsItAndRemovesThePartialFile) {
  open();
  live();
  page->post(QStringLiteral("download"), fields({{"state", "begin"}, {"name", "dados.bin"}, {"size", 10}}));
  page->post(QStringLiteral("download"), fields({{"state", "chunk"}, {"b64", "YWJj"}, {"got", 3}}));
  // Proves that a partial file exists before closing; otherwise the empty folder below would say
  // nothing.
  ASSERT_EQ(QDir(fakes.downloadsPath()).entryList(QDir::Files).size(), 1);
  // The folder is checked straight after this call, so the download has to be stopped and its file
  // removed while the window closes, not on a later event turn.
  window->close();
  EXPECT_TRUE(QDir(fakes.downloadsPath()).entryList(QDir::Files).isEmpty());
  ASSERT_TRUE(model().transfer());
  EXPECT_EQ(model().transfer()->state, SessionTransfer::State::failed);
  // Whatever the page still says about it changes nothing.
  page->post(QStringLiteral("download"), fields({{"state", "chunk"}, {"b64", "ZGVm"}, {"got", 6}}));
  EXPECT_TRUE(QDir(fakes.downloadsPath()).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(model().transfer()->state, SessionTransfer::State::failed);
}

// The badge follows the model's command-line state: it comes with a command that reaches the page,
// leaves when the command-line tool falls quiet, and "Desligar" switches command-line access off.
TEST_F(SessionWindowTest, AIBadgeFollowsCommandLineControlAndDesligarSwitchesItOff) {
  // Command-line access has to be on before the commands below, and SetUp has just cleared the
  // settings.
  QSettings().setValue(QString::fromLatin1(CLIBridge::enabledKey), true);
  open();
  live();
  const QVariantMap joined{{"joined", true}, {"width", 1920}, {"height", 1080}, {"clipboard", false}};
  // A command from the tool, allowed by the cloud, reaching the page.
  auto command = [&] {
    // The command first waits for the cloud's permission, then asks the page for its state, and
    // only then for the frame. Each wait is answered by hand, in that order.
    model().cliCommand({{"cmd", "frame_info"}}, [](vn::cli::Json) {});
    // Also holds for the second command: the first question was used up by its answer, and the new
    // command asks again.
    ASSERT_EQ(fakes.aiQuestions.size(), 1u);
    fakes.answerAI(true);
    ASSERT_TRUE(page->answer(QStringLiteral("aiInfo"), joined));
    page->answer(QStringLiteral("aiFrameInfo"), fields({{"hash", "0123456789abcdef"}, {"age", 5}}));
  };
  EXPECT_FALSE(window->aiBadge());

  command();
  // A failed ASSERT inside the lambda leaves only the lambda, so this check stops the test if the
  // command did not get through.
  ASSERT_TRUE(model().aiActive());
  // The badge slides in; its y of 12 holds only once the slide has ended.
  settle();
  AIBadge* badge = window->aiBadge();
  ASSERT_TRUE(badge);
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->y(), 12);
  EXPECT_EQ(badge->geometry().center().x(), window->centralWidget()->rect().center().x());
  shoot("ai-badge");

  // Quiet for a while: the model drops the flag and the badge goes with it.
  fakes.timers->advance(std::chrono::seconds(5));
  EXPECT_FALSE(model().aiActive());
  EXPECT_FALSE(window->aiBadge());
  settle();
  EXPECT_FALSE(badge->isVisible());

  command();
  ASSERT_TRUE(window->aiBadge());
  settle();
  // The clock is not moved after this second command, so the badge can go only because of the
  // click.
  QTest::mouseClick(window->aiBadge()->turnOffButton(), Qt::LeftButton);
  EXPECT_FALSE(model().aiActive());
  EXPECT_FALSE(window->aiBadge()) << "gone at once, not after the quiet time";
  EXPECT_FALSE(CLIBridge::enabled());
  // The setting is stored as false rather than removed, so the choice is kept explicitly.
  EXPECT_EQ(QSettings().value(QString::fromLatin1(CLIBridge::enabledKey)), QVariant(false));

  // Switched off, the next command is refused without asking the cloud, and the badge stays away.
  std::optional<vn::cli::Json> refused;
  model().cliCommand({{"cmd", "frame_info"}}, [&](vn::cli::Json answer) { refused = std::move(answer); });
  EXPECT_TRUE(fakes.aiQuestions.empty());
  // The answer is read without an event turn, so the refusal has to come during the call itself.
  ASSERT_TRUE(refused);
  // value() falls back to false when the key is absent, so an answer without the "desligado" mark
  // fails, and the whole answer is printed.
  EXPECT_EQ(refused->value("desligado", false), true) << refused->dump();
  EXPECT_FALSE(window->aiBadge());
}

}  // namespace
