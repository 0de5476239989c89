// The side panels in their window: the transfer bar's states, cancelling and its timed removal, the
// remote file browser, the chat popover and the AI badge.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "sessionwindow/cli_bridge.h"
#include "tests/sessionwindow/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using State = SessionTransfer::State;

// Expected sizes go through the default locale, so the rows fix no decimal separator: 2500000
// bytes becomes 2.5 MB, or 2,5 MB where the locale writes a comma. SI units count in steps of
// 1000, not 1024.
QString sizeText(qint64 bytes) {
  return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

using PanelsTest = WindowFixture;

// One row of the state table: the messages the page sends, in order, then what the bar must show
// after the last of them.
struct BarCase {
  const char* name;
  std::vector<std::pair<const char*, QVariantMap>> posts;  // (message type, fields)
  QString symbol;
  bool progress;
  QString detail;
  QString tip;
  std::chrono::milliseconds removedAfter;  // 0: stays while running
};

// gtest evaluates this while it registers the parameters, before SetUpTestSuite runs, so a row may
// hold only plain values and must not need a widget or the fixture.
std::vector<BarCase> barCases() {
  return {
      {"upload running",
       {{"file", fields({{"state", "start"}, {"name", "foto.png"}, {"size", 2500000}})},
        {"file", fields({{"state", "progress"}, {"sent", 1000000}})}},
       "arrow.up.doc.fill",
       true,
       sizeText(1000000) + " de " + sizeText(2500000),
       "Cancelar envio",
       0ms},
      {"upload done",
       {{"file", fields({{"state", "start"}, {"name", "foto.png"}, {"size", 10}})},
        {"file", fields({{"state", "done"}})}},
       "checkmark.circle.fill",
       false,
       "Enviado para Downloads › Tembrix Remote no computador remoto",
       "Fechar",
       5s},
      {"upload failed",
       {{"file", fields({{"state", "start"}, {"name", "foto.png"}, {"size", 10}})},
        {"file", fields({{"state", "failed"}, {"message", "Sem espaço no disco."}})}},
       "exclamationmark.triangle.fill",
       false,
       "Sem espaço no disco.",
       "Fechar",
       8s},
      {"download running",
       {{"download", fields({{"state", "begin"}, {"name", "log.txt"}, {"size", 6}})},
        {"download", fields({{"state", "chunk"}, {"b64", "YWJj"}, {"got", 3}, {"size", 6}})}},
       "arrow.up.doc.fill",
       true,
       sizeText(3) + " de " + sizeText(6),
       "Cancelar envio",
       0ms},
      {"download done",
       {{"download", fields({{"state", "begin"}, {"name", "log.txt"}, {"size", 3}})},
        {"download", fields({{"state", "chunk"}, {"b64", "YWJj"}, {"got", 3}, {"size", 3}})},
        {"download", fields({{"state", "done"}, {"size", 3}})}},
       "checkmark.circle.fill",
       false,
       "Salvo em Downloads deste computador",
       "Fechar",
       5s},
  };
}

// WindowFixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TransferBarStates : public WindowFixture, public ::testing::WithParamInterface<BarCase> {};

// Puts the window live, replays the row's messages and compares the bar with the row, then moves
// the fake clock to the exact moment of removal.
TEST_P(TransferBarStates, BarShowsTheStateAndGoesAtItsTime) {
  const BarCase& c = GetParam();
  open();
  live();
  for (const auto& [type, body] : c.posts)
    page->post(QString::fromLatin1(type), body);
  TransferBar* bar = window->transferBar();
  ASSERT_TRUE(bar);
  // The bar slides into place, so its geometry is final only after the slide has ended; without
  // this wait the checks against the bottom edge would read a position on the way.
  settle();
  EXPECT_TRUE(bar->isVisible());
  // The bar must hold the same transfer as the model, so an update that reached only one of the
  // two shows up here.
  EXPECT_EQ(bar->transfer(), *model().transfer());
  EXPECT_EQ(bar->symbol(), c.symbol);
  // isVisibleTo asks whether the progress bar itself is hidden inside the bar, whatever the state
  // of the widgets above it.
  EXPECT_EQ(bar->progress()->isVisibleTo(bar), c.progress);
  EXPECT_EQ(bar->detailLabel()->text(), c.detail);
  // The whole sentence shows: on one line, or wrapped into the height it needs.
  const QLabel* detail = bar->detailLabel();
  if (detail->wordWrap())
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
  else
    EXPECT_LE(detail->fontMetrics().horizontalAdvance(detail->text()), detail->width());
  EXPECT_EQ(bar->closeButton()->toolTip(), c.tip);
  // The case name becomes part of a file name, with dashes for spaces: "upload running" is saved
  // as session-window-bar-upload-running.png.
  std::string shot = std::string("bar-") + c.name;
  std::replace(shot.begin(), shot.end(), ' ', '-');
  shoot(shot);
  // Near the bottom edge, centred.
  const QRect stage = window->centralWidget()->rect();
  // bottom() is the last pixel row inside a rectangle, for both the bar and the stage, so the
  // difference of 18 is the gap itself, with no correction by one.
  EXPECT_EQ(bar->geometry().bottom(), stage.bottom() - 18);
  // Centres are whole pixels, so a bar and a stage of odd and even width can differ by one
  // although the bar is centred.
  EXPECT_NEAR(bar->geometry().center().x(), stage.center().x(), 1);

  // A running transfer has no removal time. A minute is far beyond the 5 s and 8 s of the finished
  // states, so a removal started too early would show.
  if (c.removedAfter == 0ms) {
    fakes.timers->advance(60s);
    EXPECT_TRUE(window->transferBar());
    return;
  }
  // Checks the limit from both sides: for a 5 s row the bar is still there at 4999 ms and gone at
  // 5000 ms.
  fakes.timers->advance(c.removedAfter - 1ms);
  EXPECT_TRUE(window->transferBar());
  fakes.timers->advance(1ms);
  // The window lets go of the bar at once, while the widget itself may still be sliding out. That
  // slide runs on real time, not on the fake clock, hence the bounded wait that follows.
  EXPECT_FALSE(window->transferBar());
  EXPECT_TRUE(QTest::qWaitFor([bar] { return !bar->isVisible(); }, 2000));
}

// gtest allows only letters, digits and underscores in these names, so "upload running" is
// registered as upload_running.
INSTANTIATE_TEST_SUITE_P(Panels, TransferBarStates, ::testing::ValuesIn(barCases()), [](const auto& info) {
  std::string name(info.param.name);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

// Runs each kind of transfer in a window of its own and cancels it with the bar's button. The page
// gives no answer to the cancel, so the failure must come from the model.
TEST_F(PanelsTest, CancellingARunningTransferAlwaysEndsInAVisibleFailure) {
  struct Case {
    const char* name;
    // The fixture is passed in because the list is built once while the window and page are
    // replaced for each case; a page captured here would be out of date.
    std::function<void(PanelsTest&)> begin;
    QString text;
  };
  const std::vector<Case> cases = {
      {"upload the page no longer answers for",
       [](PanelsTest& t) {
         // Only the start is posted. No progress, done or failed message follows, so nothing from
         // the page can end this upload.
         t.page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "a.bin"}, {"size", 100}}));
       },
       "Envio cancelado."},
      {"download",
       [](PanelsTest& t) {
         t.page->post(QStringLiteral("download"),
                      fields({{"state", "begin"}, {"name", "b.bin"}, {"size", 10}}));
         // This piece gives the download some content, so the later check for an empty downloads
         // folder means that the partial file was removed.
         t.page->post(QStringLiteral("download"), fields({{"state", "chunk"}, {"b64", "YWJj"}, {"got", 3}}));
       },
       "Download cancelado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    live();
    c.begin(*this);
    TransferBar* bar = window->transferBar();
    ASSERT_TRUE(bar);
    bar->closeButton()->click();
    // Uploads and downloads are cancelled through the same page call. At least one is required, so
    // a repeated cancel also passes.
    EXPECT_GE(page->count(QStringLiteral("fileCancel")), 1);
    ASSERT_TRUE(model().transfer());
    EXPECT_EQ(model().transfer()->state, State::failed);
    // Read straight after the click, with no event turn between: the same bar has already changed
    // from running to failed, and its button now closes instead of cancelling.
    EXPECT_EQ(bar->detailLabel()->text(), c.text);
    EXPECT_EQ(bar->closeButton()->toolTip(), "Fechar");
    EXPECT_TRUE(QDir(fakes.downloadsPath()).entryList(QDir::Files).isEmpty());
    // A failed transfer no longer blocks the next one, so sending is possible again while the
    // failure still shows.
    EXPECT_TRUE(toolbar().sendFileButton()->isEnabled());
    // A cancelled transfer stays as long as other failures do, 8 s.
    fakes.timers->advance(8s);
    EXPECT_FALSE(window->transferBar());
    // The page is owned by the window's model and dies with the window, so the plain pointer is
    // cleared by hand; the QPointer clears itself. The next open() sets both again.
    delete window.data();
    page = nullptr;
  }
}

// Drives an upload by hand, one answered page call at a time, so that the cancel falls between two
// pieces.
TEST_F(PanelsTest, CancellingAnUploadStopsReadingTheFile) {
  vn::testing::TempDir folder;
  const QString path = QString::fromStdString(folder.file("grande.bin"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // 600 × 1024 is 614400 bytes. The file has to be larger than one piece, or no piece would be in
  // flight when the user cancels.
  file.write(QByteArray(600 * 1024, 'x'));
  // Closing flushes the buffered bytes; the upload reads the file by its path and must find all of
  // it.
  file.close();
  // The fake chooser hands this path back, so it has to be set before the send button is clicked.
  fakes.chosenFile = path;
  open();
  live();
  toolbar().sendFileButton()->click();
  ASSERT_TRUE(page->answer(QStringLiteral("fileBegin")));
  page->post(QStringLiteral("file"),
             fields({{"state", "start"}, {"name", "grande.bin"}, {"size", 600 * 1024}}));
  ASSERT_TRUE(page->answer(QStringLiteral("fileChunk")));
  EXPECT_FALSE(toolbar().sendFileButton()->isEnabled());
  window->transferBar()->closeButton()->click();
  // Counted after the cancel, so pieces sent before it do not matter and only a later one would
  // change the number.
  const int chunks = page->count(QStringLiteral("fileChunk"));
  // The piece that was in flight when the user cancelled sends nothing more.
  page->fail(QStringLiteral("fileChunk"), QStringLiteral("cancelado"));
  EXPECT_EQ(page->count(QStringLiteral("fileChunk")), chunks);
  // The end call would declare the file complete, so a cancelled upload must not reach it.
  EXPECT_EQ(page->count(QStringLiteral("fileEnd")), 0);
  // The page's own report arrives after the model has already failed the transfer, and must leave
  // it failed.
  page->post(QStringLiteral("file"), fields({{"state", "failed"}, {"message", "Envio cancelado."}}));
  EXPECT_EQ(model().transfer()->state, State::failed);
}

TEST_F(PanelsTest, ClosingAFinishedTransferRemovesTheBarAtOnce) {
  open();
  live();
  page->post(QStringLiteral("file"), fields({{"state", "start"}, {"name", "vazio.txt"}, {"size", 0}}));
  TransferBar* bar = window->transferBar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->progress()->maximum(), 1000);  // a size of 0 counts as 1
  // With the total counted as 1, nothing sent is 0 of 1, which gives 0 on the scale of 1000 and
  // avoids a division by zero.
  EXPECT_EQ(bar->progress()->value(), 0);
  page->post(QStringLiteral("file"), fields({{"state", "done"}}));
  // The same button that cancels a running transfer dismisses a finished one: the model drops the
  // transfer and the bar goes without its 5 s passing.
  bar->closeButton()->click();
  EXPECT_FALSE(model().transfer());
  EXPECT_FALSE(window->transferBar());
}

// Answers the listings by hand, so each step can be checked while a request is open and again
// after it is answered or has failed.
TEST_F(PanelsTest, RemoteFilesOpenFoldersGoUpAndStartADownload) {
  open();
  live();
  toolbar().filesButton()->click();
  RemoteFilesSheet* sheet = window->filesSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->titleLabel()->text(), "Locais");
  EXPECT_FALSE(sheet->upButton()->isEnabled());
  EXPECT_TRUE(sheet->spinner()->isVisible());
  // "Pasta vazia" belongs to an answered listing without entries; while the answer is awaited only
  // the spinner shows.
  EXPECT_FALSE(sheet->emptyLabel()->isVisible());
  ASSERT_EQ(page->awaiting.size(), 1u);
  EXPECT_EQ(page->awaiting.front().args, QVariantList{""});

  const QVariantList roots = {
      fields({{"name", "Pasta pessoal"}, {"path", "/home/ana"}, {"dir", true}}),
      fields({{"name", "notas.txt"}, {"path", "/notas.txt"}, {"dir", false}, {"size", 0}})};
  ASSERT_TRUE(page->answer(QStringLiteral("listFiles"), fields({{"entries", roots}, {"parent", ""}})));
  EXPECT_FALSE(sheet->spinner()->isVisible());
  ASSERT_EQ(sheet->list()->count(), 2);
  EXPECT_EQ(sheet->list()->item(0)->text(), "Pasta pessoal");
  shoot("files");

  // Item views take mouse events on their viewport, and visualItemRect is given in the viewport's
  // coordinates, so the click goes there and not to the list itself.
  const auto click = [sheet](int row) {
    const QRect rect = sheet->list()->visualItemRect(sheet->list()->item(row));
    QTest::mouseClick(sheet->list()->viewport(), Qt::LeftButton, {}, rect.center());
  };
  click(0);
  // Exactly one again: the answered request has left the queue, and the click on a folder added
  // one.
  ASSERT_EQ(page->awaiting.size(), 1u);
  EXPECT_EQ(page->awaiting.front().args, QVariantList{"/home/ana"});
  ASSERT_TRUE(
      page->answer(QStringLiteral("listFiles"), fields({{"entries", QVariantList{}}, {"parent", ""}})));
  // The title moves to the new folder with its answer, so it names the folder whose entries are
  // listed.
  EXPECT_EQ(sheet->titleLabel()->text(), "/home/ana");
  EXPECT_TRUE(sheet->upButton()->isEnabled());
  EXPECT_TRUE(sheet->emptyLabel()->isVisible());
  EXPECT_EQ(sheet->emptyLabel()->text(), "Pasta vazia");

  // A failed listing keeps what was shown, under the error line, without "Pasta vazia".
  sheet->upButton()->click();
  EXPECT_EQ(page->awaiting.front().args, QVariantList{""});
  ASSERT_TRUE(page->fail(QStringLiteral("listFiles"), QStringLiteral("tempo esgotado")));
  EXPECT_EQ(sheet->titleLabel()->text(), "/home/ana");
  EXPECT_TRUE(sheet->errorLabel()->isVisible());
  EXPECT_EQ(sheet->errorLabel()->text(), "Não foi possível abrir a pasta.");
  EXPECT_FALSE(sheet->emptyLabel()->isVisible());

  sheet->upButton()->click();
  EXPECT_FALSE(sheet->errorLabel()->isVisible());  // the next try clears the error
  ASSERT_TRUE(page->answer(QStringLiteral("listFiles"), fields({{"entries", roots}, {"parent", ""}})));
  EXPECT_EQ(sheet->titleLabel()->text(), "Locais");
  // Row 1 is a file, not a folder: the click starts a download with its path and closes the
  // browser instead of asking for another listing.
  click(1);
  EXPECT_EQ(page->named(QStringLiteral("download")).back().args, QVariantList{"/notas.txt"});
  EXPECT_FALSE(model().showFiles());
  EXPECT_FALSE(window->filesSheet());

  // Every opening starts again at the start places.
  toolbar().filesButton()->click();
  ASSERT_TRUE(window->filesSheet());
  EXPECT_EQ(window->filesSheet()->titleLabel()->text(), "Locais");
  EXPECT_EQ(page->awaiting.back().args, QVariantList{""});
  QTest::keyClick(window->filesSheet(), Qt::Key_Escape);
  EXPECT_FALSE(model().showFiles());
}

TEST_F(PanelsTest, ChatPopoverSendsClearsAndShowsTheLines) {
  open();
  live();
  toolbar().chatButton()->click();
  ChatPopover* chat = window->chatPopover();
  ASSERT_TRUE(chat);
  // An empty chat holds one line, the hint. It makes way for the first message, as the count of 13
  // below shows.
  ASSERT_EQ(chat->shownLines().size(), 1);
  EXPECT_TRUE(chat->shownLines()[0]->text().startsWith("A mensagem aparece no painel"));
  EXPECT_EQ(chat->field()->placeholderText(), "Mensagem para o computador remoto");

  // Text of blanks alone counts as empty: the button stays off, and Return clears the field
  // without sending.
  chat->field()->setText(" \t ");
  EXPECT_FALSE(chat->sendButton()->isEnabled());
  QTest::keyClick(chat->field(), Qt::Key_Return);
  EXPECT_TRUE(chat->field()->text().isEmpty());
  EXPECT_EQ(page->count(QStringLiteral("chat")), 0);

  chat->field()->setText("Vou reiniciar agora");
  ASSERT_TRUE(chat->sendButton()->isEnabled());
  chat->sendButton()->click();
  EXPECT_EQ(page->named(QStringLiteral("chat")).back().args, QVariantList{"Vou reiniciar agora"});
  EXPECT_TRUE(chat->field()->text().isEmpty());
  // With the line sent above this makes 1 + 12 = 13. The page posts only the twelve, so the user's
  // own line was added without an echo from the page.
  for (int i = 0; i < 12; ++i)
    page->post(QStringLiteral("chat"), fields({{"text", QStringLiteral("Linha %1 do outro lado").arg(i)}}));
  // Layout and scroll range are updated by the event loop; before that the scroll bar would still
  // report its old maximum.
  QCoreApplication::processEvents();
  const QList<QLabel*> lines = chat->shownLines();
  ASSERT_EQ(lines.size(), 13);
  EXPECT_EQ(lines[0]->objectName(), "mine");
  EXPECT_EQ(lines[12]->objectName(), "theirs");
  EXPECT_EQ(chat->list()->verticalScrollBar()->value(), chat->list()->verticalScrollBar()->maximum());
  // Without overflow the value and the maximum would both be 0 and the check above would pass
  // without any scrolling.
  EXPECT_GT(chat->list()->verticalScrollBar()->maximum(), 0);
  shoot("chat");

  // A click elsewhere closes it, and the unsent text goes with it.
  chat->field()->setText("rascunho");
  QTest::mouseClick(window->centralWidget(), Qt::LeftButton, {}, QPoint(20, 400));
  EXPECT_FALSE(model().showChat());
  // An event turn completes the closing, so the popover checked below is the one made by the next
  // click.
  QCoreApplication::processEvents();
  toolbar().chatButton()->click();
  ASSERT_TRUE(window->chatPopover());
  EXPECT_TRUE(window->chatPopover()->field()->text().isEmpty());
}

// Makes a picture to look at, of a long name at 31200000 of 48000000 bytes, or 65 %. Its only
// check is the one in settle(), that the slides finish.
TEST_F(PanelsTest, RunningTransferScreenshot) {
  open();
  live();
  page->post(QStringLiteral("file"),
             fields({{"state", "start"}, {"name", "Relatório anual 2024.pdf"}, {"size", 48000000}}));
  page->post(QStringLiteral("file"), fields({{"state", "progress"}, {"sent", 31200000}}));
  shoot("transfer");
}

// Tests the two halves apart: the badge's button calls what it was given, and the model's switch
// clears the stored setting.
TEST_F(PanelsTest, AIBadgeTurnsCommandLineAccessOff) {
  int turnedOff = 0;
  AIBadge badge([&turnedOff] { ++turnedOff; });
  EXPECT_EQ(badge.turnOffButton()->text(), "Desligar");
  EXPECT_EQ(badge.turnOffButton()->toolTip(), "Desligar o acesso da IA pela linha de comando");
  EXPECT_EQ(badge.toolTip(), "Uma IA está usando esta sessão pela linha de comando (varnelo)");
  badge.turnOffButton()->click();
  EXPECT_EQ(turnedOff, 1);

  open();
  // Written after SetUp, which clears all settings and would otherwise remove it.
  QSettings().setValue(QString::fromLatin1(CLIBridge::enabledKey), true);
  ASSERT_TRUE(CLIBridge::enabled());
  model().disableCLI();
  EXPECT_FALSE(CLIBridge::enabled());
  EXPECT_FALSE(model().aiActive());
  EXPECT_FALSE(window->aiBadge());
}

}  // namespace
