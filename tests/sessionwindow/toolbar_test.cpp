// The session toolbar: which items are enabled by phase and capability, their help texts, the key
// chords reaching the page in order, and the monitor menu.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "tests/sessionwindow/window_fixture.h"

namespace {

// The points a row can bring the session to. The test reaches each through page messages;
// connecting needs none, being where an opened window stands.
enum class Setup { connecting, awaitingApproval, live, failed, ended };

// One row: the phase, capabilities and transfer to set up, followed by which items must then be
// enabled and which help texts they carry.
struct EnablingCase {
  const char* name;
  Setup setup;
  bool file, download, chat;                       // the remote computer's capabilities
  std::optional<SessionTransfer::State> transfer;  // a transfer shown in the bar, in this state
  // expected
  bool keys, chatEnabled, files, sendFile, fit;
  QString filesTip, sendTip;
};

// The help text follows the capability and not the phase: while connecting to a computer that can
// do everything, the disabled buttons keep their usual texts.
const QString kFilesTip = "Navegar e baixar arquivos do computador remoto";
const QString kFilesOld = "O computador remoto precisa da versão nova";
const QString kSendTip = "Enviar um arquivo para o computador remoto (ou arraste para a tela)";
const QString kSendOld = "O computador remoto precisa da versão nova para receber arquivos";
const QString kChat = "bubble.left.and.bubble.right";
using State = SessionTransfer::State;

// Each later row changes one thing from the "live" row. A missing download capability disables the
// file browser, while a missing upload capability changes only the help text of the send button.
// Only a transfer still being sent disables that button; done and failed ones do not.
std::vector<EnablingCase> enablingCases() {
  // clang-format off
  return {
      // name                      setup                    file   down   chat   transfer        keys   chat   files  send   fit
      {"connecting",               Setup::connecting,       true,  true,  true,  {},             false, false, false, false, false, kFilesTip, kSendTip},
      {"approval",                 Setup::awaitingApproval, true,  true,  true,  {},             false, false, false, false, false, kFilesTip, kSendTip},
      {"live",                     Setup::live,             true,  true,  true,  {},             true,  true,  true,  true,  true,  kFilesTip, kSendTip},
      {"failed",                   Setup::failed,           true,  true,  true,  {},             false, false, false, false, false, kFilesTip, kSendTip},
      {"ended",                    Setup::ended,            true,  true,  true,  {},             false, false, false, false, false, kFilesTip, kSendTip},
      {"no chat",                  Setup::live,             true,  true,  false, {},             true,  false, true,  true,  true,  kFilesTip, kSendTip},
      {"old agent: no downloads",  Setup::live,             true,  false, true,  {},             true,  true,  false, true,  true,  kFilesOld, kSendTip},
      {"old agent: no uploads",    Setup::live,             false, true,  true,  {},             true,  true,  true,  true,  true,  kFilesTip, kSendOld},
      {"sending",                  Setup::live,             true,  true,  true,  State::sending, true,  true,  true,  false, true,  kFilesTip, kSendTip},
      {"sent",                     Setup::live,             true,  true,  true,  State::done,    true,  true,  true,  true,  true,  kFilesTip, kSendTip},
      {"send failed",              Setup::live,             true,  true,  true,  State::failed,  true,  true,  true,  true,  true,  kFilesTip, kSendTip},
  };
  // clang-format on
}

// Each row is a test of its own with a fresh window, so capabilities and transfers cannot carry
// over from one row to the next.
class ToolbarEnabling : public WindowFixture, public ::testing::WithParamInterface<EnablingCase> {};

// Brings a window to the row's phase, adds the row's transfer, then compares the toolbar.
TEST_P(ToolbarEnabling, ItemsFollowPhaseAndCapabilities) {
  const EnablingCase& c = GetParam();
  open();
  // The capabilities come before the phase messages here, whereas live() posts them after
  // "joined". The toolbar has to come out right in either order.
  page->post(QStringLiteral("caps"), fields({{"file", c.file}, {"download", c.download}, {"chat", c.chat}}));
  switch (c.setup) {
    case Setup::connecting:
      break;
    case Setup::awaitingApproval:
      page->post(QStringLiteral("approval"));
      break;
    // Both messages are needed: "joined" alone leaves the session waiting for its first image,
    // which is not yet live.
    case Setup::live:
      page->post(QStringLiteral("joined"));
      page->post(QStringLiteral("firstFrame"));
      break;
    case Setup::failed:
      page->post(QStringLiteral("failed"));
      break;
    // Ends a session that was joined but has shown no frame, so the buttons must go off without
    // live having been reached.
    case Setup::ended:
      page->post(QStringLiteral("joined"));
      page->post(QStringLiteral("ended"));
      break;
  }
  // The start message alone leaves the transfer sending; done and failed need the second message.
  if (c.transfer) {
    page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "a.txt"}, {"size", 10}}));
    if (*c.transfer == State::done) page->post(QStringLiteral("file"), fields({{"state", "done"}}));
    if (*c.transfer == State::failed) page->post(QStringLiteral("file"), fields({{"state", "failed"}}));
    // Stops here if the messages did not produce the wanted state, since the checks below would
    // then test another row.
    ASSERT_EQ(model().transfer()->state, *c.transfer);
  }

  SessionToolbar& bar = toolbar();
  EXPECT_EQ(bar.keysButton()->isEnabled(), c.keys);
  EXPECT_EQ(bar.chatButton()->isEnabled(), c.chatEnabled);
  EXPECT_EQ(bar.filesButton()->isEnabled(), c.files);
  EXPECT_EQ(bar.sendFileButton()->isEnabled(), c.sendFile);
  EXPECT_EQ(bar.fitButton()->isEnabled(), c.fit);
  // Ending is possible in all five phases, so the row has no column for it.
  EXPECT_TRUE(bar.endButton()->isEnabled());
  EXPECT_EQ(bar.filesButton()->toolTip(), c.filesTip);
  EXPECT_EQ(bar.sendFileButton()->toolTip(), c.sendTip);
  EXPECT_EQ(bar.symbolOf(bar.chatButton()), kChat);
}

INSTANTIATE_TEST_SUITE_P(Toolbar, ToolbarEnabling, ::testing::ValuesIn(enablingCases()),
                         [](const auto& info) {
                           std::string name;
                           // Each character that is not a letter or digit becomes one underscore,
                           // so "old agent: no downloads" turns into old_agent__no_downloads, the
                           // colon and the space giving one each. The cast matters because isalnum
                           // is undefined for negative values, which a plain char can have.
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

using ToolbarTest = WindowFixture;

// Compares labels, symbols and help texts before the session is live, then goes live to try the
// fit switch.
TEST_F(ToolbarTest, ItemsLabelsAndHelpTexts) {
  open();
  SessionToolbar& bar = toolbar();
  const std::vector<std::tuple<QToolButton*, QString, QString>> items = {
      {bar.keysButton(), "Teclas", "keyboard"},
      {bar.chatButton(), "Chat", "bubble.left.and.bubble.right"},
      {bar.filesButton(), "Arquivos remotos", "folder"},
      {bar.sendFileButton(), "Enviar arquivo", "arrow.up.doc"},
      {bar.fitButton(), "Ajustar à janela", "arrow.down.right.and.arrow.up.left"},
      {bar.endButton(), "Encerrar", "xmark.circle"},
  };
  // symbolOf only tells which name a button uses; Symbols::has also checks that the name is a
  // known one. The help text must be set even on items that are disabled at this point.
  for (const auto& [button, text, symbol] : items) {
    EXPECT_EQ(button->text(), text);
    EXPECT_EQ(bar.symbolOf(button), symbol);
    EXPECT_TRUE(Symbols::has(symbol)) << symbol.toStdString();
    EXPECT_FALSE(button->toolTip().isEmpty());
  }
  EXPECT_EQ(bar.keysButton()->toolTip(), "Enviar teclas especiais");
  EXPECT_EQ(bar.chatButton()->toolTip(), "Conversar com quem está no computador remoto");
  EXPECT_EQ(bar.endButton()->toolTip(), "Encerrar a sessão");

  // The fit button is disabled until the session is live, and click() on a disabled button does
  // nothing.
  live();
  EXPECT_TRUE(bar.fitButton()->isChecked());
  EXPECT_EQ(bar.fitButton()->toolTip(), "Mostrar no tamanho real");
  // Fit is on at first, and the help text names what the next click does: real size while fitted,
  // fitting while at real size. The page is sent the new value, false.
  bar.fitButton()->click();
  EXPECT_FALSE(model().fit());
  EXPECT_FALSE(bar.fitButton()->isChecked());
  EXPECT_EQ(bar.fitButton()->toolTip(), "Ajustar à janela");
  EXPECT_EQ(page->named(QStringLiteral("setFit")).back().args, QVariantList{false});
}

// Triggers the whole menu and compares the recorded calls with the list below, by position.
TEST_F(ToolbarTest, TheNineKeyChordsReachThePageInOrder) {
  open();
  live();
  QMenu* menu = toolbar().keysMenu();
  ASSERT_EQ(menu->actions().size(), 9);
  // Triggered in menu order, so call i belongs to action i; the loop at the end relies on that.
  for (QAction* action : menu->actions())
    action->trigger();
  const auto sent = page->named(QStringLiteral("sendCombo"));
  // Must stop the test when it fails, because the loop below indexes nine entries.
  ASSERT_EQ(sent.size(), 9u);
  // The key names are the code values of web keyboard events, which name the physical key.
  // Modifiers come first, in the order in which they are to be pressed.
  const QList<QPair<QString, QStringList>> expected = {
      {"Tecla Windows", {"MetaLeft"}},
      {"Windows + R (Executar)", {"MetaLeft", "KeyR"}},
      {"Windows + E (Explorador de Arquivos)", {"MetaLeft", "KeyE"}},
      {"Windows + D (Mostrar a área de trabalho)", {"MetaLeft", "KeyD"}},
      {"Windows + L (Bloquear)", {"MetaLeft", "KeyL"}},
      {"Alt + Tab", {"AltLeft", "Tab"}},
      {"Alt + F4 (Fechar janela)", {"AltLeft", "F4"}},
      {"Ctrl + Shift + Esc (Gerenciador de Tarefas)", {"ControlLeft", "ShiftLeft", "Escape"}},
      {"Print Screen", {"PrintScreen"}},
  };
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(menu->actions()[i]->text(), expected[i].first);
    // A chord travels as one argument holding a list, so Windows + R is a single list of two names
    // and not two arguments.
    EXPECT_EQ(sent[i].args, QVariantList{expected[i].second});
  }
}

// Reports the monitors through "screen" messages and follows the menu as the shown monitor
// changes.
TEST_F(ToolbarTest, MonitorMenuOnlyWithTwoOrMoreMonitorsAndChecksTheShownOne) {
  open();
  SessionToolbar& bar = toolbar();
  // A message without a monitor count gives no menu.
  page->post(QStringLiteral("screen"), fields({{"width", 800}, {"height", 600}}));
  EXPECT_FALSE(bar.monitorMenuPresent());

  // Before the session is live, the menu is there and usable.
  page->post(QStringLiteral("screen"),
             fields({{"width", 800}, {"height", 600}, {"monitors", 3}, {"monitor", 1}}));
  ASSERT_TRUE(bar.monitorMenuPresent());
  EXPECT_TRUE(bar.monitorButton()->isEnabled());
  // The page counts monitors from 0 and the labels count from 1, so monitor 1 reads "Monitor 2".
  EXPECT_EQ(bar.monitorButton()->text(), "Monitor 2");
  EXPECT_EQ(bar.monitorButton()->toolTip(), "Escolher o monitor do computador remoto");
  EXPECT_EQ(bar.symbolOf(bar.monitorButton()), "display.2");
  // Reads the actions afresh at each call, so a menu that is filled again after a report leaves no
  // old pointers in the test.
  const auto items = [&bar] { return bar.monitorMenu()->actions(); };
  ASSERT_EQ(items().size(), 3);
  EXPECT_EQ(items()[0]->text(), "Monitor 1 (principal)");
  EXPECT_EQ(items()[1]->text(), "Monitor 2");
  EXPECT_EQ(items()[2]->text(), "Monitor 3");
  // The shown monitor is marked by an icon on its action, so the mark is looked for there.
  // Returning all marked rows also catches two marks at once.
  const auto checked = [&items] {
    QList<int> marked;
    for (int i = 0; i < items().size(); ++i)
      if (!items()[i]->icon().isNull()) marked.append(i);
    return marked;
  };
  EXPECT_EQ(checked(), QList<int>{1});

  // The third item sends index 2. The mark follows what the page reports and not the click, so it
  // stays on row 1 until the next "screen" message.
  items()[2]->trigger();
  EXPECT_EQ(page->named(QStringLiteral("setMonitor")).back().args, QVariantList{2});
  EXPECT_EQ(checked(), QList<int>{1});  // until the page reports the change
  page->post(QStringLiteral("screen"),
             fields({{"width", 800}, {"height", 600}, {"monitors", 3}, {"monitor", 2}}));
  EXPECT_EQ(checked(), QList<int>{2});
  EXPECT_EQ(bar.monitorButton()->text(), "Monitor 3");

  // Unlike the keys, chat and file items, the monitor menu does not depend on the phase and stays
  // usable after the end.
  page->post(QStringLiteral("ended"));
  EXPECT_TRUE(bar.monitorMenuPresent());
  EXPECT_TRUE(bar.monitorButton()->isEnabled());
}

// Covers both ways the chat opens: by the button, which also closes it, and by a message from the
// other side.
TEST_F(ToolbarTest, ChatButtonFlipsTheChatAndAnIncomingLineOpensIt) {
  open();
  live();
  toolbar().chatButton()->click();
  EXPECT_TRUE(model().showChat());
  EXPECT_TRUE(window->chatPopover());
  toolbar().chatButton()->click();
  EXPECT_FALSE(model().showChat());
  // The model's flag changes with the click, but the popover is gone only after an event turn.
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->chatPopover());

  // The chat is closed at this point, so it is the incoming line that opens it, and the new
  // popover must already contain that line.
  page->post(QStringLiteral("chat"), fields({{"text", "Pode reiniciar?"}}));
  EXPECT_TRUE(model().showChat());
  ASSERT_TRUE(window->chatPopover());
  EXPECT_EQ(window->chatPopover()->shownLines().back()->text(), "Pode reiniciar?");
  // The symbol stays the same when a message has arrived.
  EXPECT_EQ(toolbar().symbolOf(toolbar().chatButton()), kChat);
}

// The fake desktop service counts the request for a file, so no real file dialog opens and holds
// up the test.
TEST_F(ToolbarTest, SendFileAsksForAFileAndFilesOpensTheBrowser) {
  open();
  live();
  toolbar().sendFileButton()->click();
  EXPECT_EQ(fakes.chooserOpened, 1);
  toolbar().filesButton()->click();
  EXPECT_TRUE(model().showFiles());
  EXPECT_TRUE(window->filesSheet());
}

}  // namespace
