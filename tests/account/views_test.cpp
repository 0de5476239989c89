// The account views' building blocks on a real X server: the glass field, the machine row, the
// detail pane, the access log and the connect and rename sheets.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/glass_field.h"
#include "account/helpers.h"
#include "account/machine_views.h"
#include "account/sheets.h"
#include "kit/theme.h"
#include "tests/account/fixture.h"

namespace {

using fixture::waitFor;

// Returned by value, so a test can alter its copy freely. The tests build on these values: the id
// is shown grouped as "123 456 789 012", and its last four digits, 9012, stand in for a missing
// name.
cloud::Machine sample() {
  cloud::Machine m;
  m.id = "123456789012";
  m.name = "Recepção 01";
  m.platform = "darwin";
  m.online = true;
  // Relative to now, so the row's "há 3 horas" holds whenever the test runs.
  m.lastAccess = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
  m.lastBy = "ana@empresa.com";
  m.version = "1.4.2";
  return m;
}

// A null device is an event tied to no machine. Null seconds differ from 0: the log prints no
// duration for null and "0 s" for 0.
cloud::AuditEvent event(const char* email, const char* action, std::optional<QString> device,
                        std::optional<qint64> seconds = std::nullopt) {
  cloud::AuditEvent e;
  e.time = QDateTime(QDate(2026, 12, 1), QTime(9, 30), Qt::LocalTime);
  e.email = QString::fromUtf8(email);
  e.ip = "10.0.0.7";
  e.device = std::move(device);
  e.action = QString::fromUtf8(action);
  e.seconds = seconds;
  return e;
}

class AccountViews : public ::testing::Test {
 protected:
  // Widgets cannot be built before the application object exists.
  static void SetUpTestSuite() { fixture::ensureApp(); }
  // The connect sheet stores its checkbox choice, so settings are cleared before each test to keep
  // one test's choice out of the next.
  void SetUp() override { fixture::clearDefaults(); }
};

// Two fields share one window so that focus can move between them. The border is 1.5 wide with
// focus and 1.0 without, and both fields are checked after each move.
TEST_F(AccountViews, GlassFieldLabelPromptAndFocusBorder) {
  auto* panel = new QWidget;
  auto* layout = new QVBoxLayout(panel);
  auto* plain = new GlassField("Código");
  auto* secure = new GlassField("Senha", "Sua senha", true);
  layout->addWidget(plain);
  layout->addWidget(secure);
  QWidget* window = fixture::host(panel, 420, 160);

  EXPECT_EQ(plain->label(), QString::fromUtf8("CÓDIGO"));
  EXPECT_EQ(plain->entry()->placeholderText(), "");
  EXPECT_EQ(plain->entry()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(secure->entry()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(secure->entry()->placeholderText(), "Sua senha");

  // Counts from here on: typing "ab" changes the text once per key, hence 2.
  QSignalSpy changes(plain, &GlassField::textChanged);
  QTest::mouseClick(plain->entry(), Qt::LeftButton);
  // The X server may deliver focus after the click has returned, so the test waits for it instead
  // of checking at once.
  ASSERT_TRUE(waitFor([&] { return plain->focused(); }));
  QTest::keyClicks(plain->entry(), "ab");
  EXPECT_EQ(changes.size(), 2);
  EXPECT_EQ(plain->text(), "ab");
  EXPECT_EQ(plain->borderWidth(), 1.5);
  EXPECT_EQ(secure->borderWidth(), 1.0);
  fixture::screenshot(window, "glass-field-focused");

  QTest::mouseClick(secure->entry(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return secure->focused(); }));
  EXPECT_FALSE(plain->focused());
  EXPECT_EQ(plain->borderWidth(), 1.0);
  EXPECT_EQ(secure->borderWidth(), 1.5);
  window->close();
}

TEST_F(AccountViews, GlassFieldLabelsAreNeverClipped) {
  // Short labels keep the 76-wide column; a long one widens it; one form shares the widest column.
  GlassField email("E-mail");
  GlassField fresh("Nova senha", {}, true);
  GlassField repeat("Repita", {}, true);
  EXPECT_EQ(email.labelWidth(), 76);
  // The child label holds the upper-cased text, so the width is measured on "NOVA SENHA", which is
  // wider than the text passed in.
  const QLabel* label = fresh.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "NOVA SENHA");
  EXPECT_GE(fresh.labelWidth(), label->fontMetrics().horizontalAdvance(label->text()));
  // Run after the separate widths are checked, because it changes them: email leaves its 76 for
  // the width of fresh, the longest label of the three.
  GlassField::alignLabels({&email, &fresh, &repeat});
  EXPECT_EQ(email.labelWidth(), fresh.labelWidth());
  EXPECT_EQ(repeat.labelWidth(), fresh.labelWidth());
}

// Checks the row in three stages: the texts computed by MachineRowLook without a widget, then the
// geometry of the list, then what mouse clicks report through the two signals.
TEST_F(AccountViews, MachineRowShowsTitleChipDateAndConnectRules) {
  struct Case {
    std::optional<bool> outdated, installed;
    const char* chip;
  };
  // An outdated machine shows "atualizando" even when it is also installed. "instalada" needs
  // installed to be true and outdated not to be; false and null both leave the chip empty.
  for (const Case& c : {Case{true, true, "atualizando"}, Case{std::nullopt, true, "instalada"},
                        Case{false, false, ""}, Case{std::nullopt, std::nullopt, ""}}) {
    cloud::Machine m = sample();
    m.outdated = c.outdated;
    m.installed = c.installed;
    EXPECT_EQ(MachineRowLook::of(m).chip, QString::fromUtf8(c.chip));
  }

  // Each fallback at once: an empty name becomes "Computador" plus the last four digits of the id,
  // a null platform gets the desktop symbol, and the distantPast() date gives an empty text
  // instead of a huge age.
  cloud::Machine nameless = sample();
  nameless.name.clear();
  nameless.platform.reset();
  nameless.lastAccess = cloud::distantPast();
  const MachineRowLook bare = MachineRowLook::of(nameless);
  EXPECT_EQ(bare.title, "Computador 9012");
  EXPECT_EQ(bare.id, "123 456 789 012");
  EXPECT_EQ(bare.symbol, "desktopcomputer");
  EXPECT_EQ(bare.lastAccess, "");
  const MachineRowLook mac = MachineRowLook::of(sample());
  EXPECT_EQ(mac.symbol, "laptopcomputer");
  EXPECT_EQ(mac.lastAccess, QString::fromUtf8("há 3 horas"));
  // Either flag alone makes the capsule fully opaque. With neither, the value is 0.0001, not zero.
  EXPECT_EQ(MachineRowDelegate::connectOpacity(false, false), 0.0001);
  EXPECT_EQ(MachineRowDelegate::connectOpacity(true, false), 1.0);
  EXPECT_EQ(MachineRowDelegate::connectOpacity(false, true), 1.0);

  cloud::Machine offline = sample();
  // The view finds rows by id, so the second machine needs its own.
  offline.id = "999999999999";
  offline.online = false;
  auto* view = new MachineListView;
  view->machineModel()->setMachines({sample(), offline});
  QWidget* window = fixture::host(view, 640, 140);
  QStringList selects;
  QStringList connects;
  QObject::connect(view, &MachineListView::selectRequested, [&](const QString& id) { selects.append(id); });
  QObject::connect(view, &MachineListView::connectRequested,
                   [&](const cloud::Machine& m) { connects.append(m.id); });
  const QString online = sample().id;
  // "Conectar" sits inside the row at its trailing edge, in the same place for every row.
  const QRect capsule = view->connectRect(online);
  EXPECT_TRUE(view->rowRect(online).contains(capsule));
  // QRect::right() is one less than x plus width on both sides of the comparison, so the margin is
  // exactly 12.
  EXPECT_EQ(capsule.right(), view->rowRect(online).right() - 12);
  // Selecting a row must not shift its capsule, or the target would move under the pointer.
  view->machineModel()->setSelected(online);
  EXPECT_EQ(view->connectRect(online), capsule);
  EXPECT_EQ(view->connectRect(offline.id).x(), capsule.x());
  fixture::screenshot(window, "machine-row-selected");

  QWidget* area = view->viewport();
  // Sixty pixels from the leading edge is well clear of the capsule at the trailing edge, so this
  // point tests the row itself.
  const QPoint onRow = view->rowRect(online).topLeft() + QPoint(60, 20);
  QTest::mouseClick(area, Qt::LeftButton, {}, onRow);
  // Compared before the double click, which may add selections of its own; from there on the test
  // looks at connects.
  EXPECT_EQ(selects, QStringList{online});
  QTest::mouseDClick(area, Qt::LeftButton, {}, onRow);
  EXPECT_EQ(connects, QStringList{online});
  QTest::mouseClick(area, Qt::LeftButton, {}, capsule.center());
  // The double click gave the first entry and the capsule the second, both with the same id.
  EXPECT_EQ(connects, QStringList({online, online}));

  // Offline: neither a double click nor the capsule connects; a click still selects.
  selects.clear();
  connects.clear();
  const QPoint onOffline = view->rowRect(offline.id).topLeft() + QPoint(60, 20);
  QTest::mouseDClick(area, Qt::LeftButton, {}, onOffline);
  QTest::mouseClick(area, Qt::LeftButton, {}, view->connectRect(offline.id).center());
  EXPECT_EQ(connects, QStringList());
  EXPECT_FALSE(selects.isEmpty());
  // The number of selections from a double click plus a click is left open; what counts is that
  // the last one names the offline row.
  EXPECT_EQ(selects.last(), offline.id);
  window->close();
}

// Records what each paint of a widget covered.
class PaintRegions : public QObject {
 public:
  // Recording starts at construction, so build it once earlier repaints are over.
  explicit PaintRegions(QWidget* widget) { widget->installEventFilter(this); }
  QRegion painted;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Adds to the region already held, so several small paints count together; nothing resets it.
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    // False lets the event go on to the widget, which still paints as usual.
    return false;
  }
};

// Three rows give one that the pointer leaves, one that it enters and one that it never touches.
TEST_F(AccountViews, HoverShowsConnectAndRepaintsOnlyTheRowsItLeavesAndEnters) {
  QList<cloud::Machine> machines;
  for (const char* id : {"111111111111", "222222222222", "333333333333"}) {
    cloud::Machine m = sample();
    m.id = QString::fromLatin1(id);
    machines.append(m);
  }
  auto* view = new MachineListView;
  view->machineModel()->setMachines(machines);
  QWidget* window = fixture::host(view, 640, 320);
  QWidget* area = view->viewport();
  const QString first = machines[0].id, second = machines[1].id, third = machines[2].id;
  // A row outside the viewport would never be painted, and the later check that the third row
  // stays untouched would prove nothing.
  ASSERT_TRUE(area->rect().contains(view->rowRect(third)));
  // The capsule's middle: the text colour of "Conectar" on the hovered row, the row's fill otherwise.
  auto capsuleColour = [&](const QString& id) -> QColor {
    // grab() paints the viewport itself, and an installed PaintRegions would record that. After
    // regions exists, call this only once the region checks are done.
    const QImage image = area->grab().toImage();
    // Row rectangles are in logical pixels and the image is in device pixels: at ratio 2, the
    // point (100, 20) is pixel (200, 40).
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor((QPointF(view->connectRect(id).center()) * ratio).toPoint());
  };
  // Taken before the pointer enters, as the reference for a row without its capsule. The rows
  // share one fill, so it serves for the second row too.
  const QColor hidden = capsuleColour(first);
  const QPoint onFirst = view->rowRect(first).topLeft() + QPoint(60, 20);
  const QPoint onSecond = view->rowRect(second).topLeft() + QPoint(60, 20);

  QTest::mouseMove(area, onFirst);
  ASSERT_TRUE(waitFor([&] { return capsuleColour(first) != hidden; })) << "hovering shows \"Conectar\"";
  EXPECT_EQ(capsuleColour(second), hidden);

  QTest::qWait(50);  // the hover's own repaint has happened
  PaintRegions regions(area);
  // Moves from x 60 to x 90 within the same row.
  QTest::mouseMove(area, onFirst + QPoint(30, 0));
  QTest::qWait(50);  // room for a repaint, were one asked for
  EXPECT_TRUE(regions.painted.isEmpty()) << "moving within a row repaints nothing";

  QTest::mouseMove(area, onSecond);
  // Waits until the recorded paints together cover the whole second row.
  ASSERT_TRUE(waitFor([&] { return regions.painted.contains(view->rowRect(second)); }));
  EXPECT_TRUE(regions.painted.intersects(view->rowRect(first))) << "the row left loses its capsule";
  EXPECT_FALSE(regions.painted.intersects(view->rowRect(third)));
  // Colours are read last because reading them paints the whole viewport.
  EXPECT_NE(capsuleColour(second), hidden);
  EXPECT_EQ(capsuleColour(first), hidden);
  fixture::screenshot(window, "machine-list-hover");
  window->close();
}

// Compares label and value pairs in order, so a missing, extra or moved row fails the case.
TEST_F(AccountViews, MachineDetailRows) {
  struct Case {
    const char* name;
    // Applied to a fresh sample(), so a case states just what differs from the online Mac.
    std::function<void(cloud::Machine&)> change;
    QList<QPair<QString, QString>> expected;
  };
  // Formatted by the shared helper: this test checks where the date appears, not how it is
  // written.
  const QString lastAccess = account::dateTime(sample().lastAccess.value());
  const QList<Case> cases = {
      {"mac",
       [](cloud::Machine&) {},
       {{"ID", "123 456 789 012"},
        {"Sistema", "macOS"},
        {"Versão", "1.4.2"},
        {"Modo", "Executar sem instalar"},
        {"Último acesso", lastAccess},
        {"Por", "ana@empresa.com"}}},
      {"windows, installed, reinstalled, never accessed",
       [](cloud::Machine& m) {
         m.platform = "windows";
         m.installed = true;
         // With several previous ids the last in the list is shown, here 888 888 888 888.
         m.previous = QStringList{"999999999999", "888888888888"};
         // Without a date both "Último acesso" and "Por" disappear, although lastBy is still set.
         m.lastAccess.reset();
       },
       {{"ID", "123 456 789 012"},
        {"Sistema", "Windows"},
        {"Versão", "1.4.2"},
        {"Modo", "Instalada"},
        {"Reinstalada", "ID antigo 888 888 888 888"}}},
      {"bare, outdated, unreadable date",
       [](cloud::Machine& m) {
         m.platform.reset();
         // A null version shows as a dash, and the pending update is still appended to it.
         m.version.reset();
         m.outdated = true;
         // An empty list acts like a null one: no "Reinstalada" row.
         m.previous = QStringList{};
         // distantPast() is treated as no date, so both access rows are left out.
         m.lastAccess = cloud::distantPast();
       },
       {{"ID", "123 456 789 012"},
        {"Sistema", QString::fromUtf8("—")},
        {"Versão", QString::fromUtf8("— · atualização pendente")},
        {"Modo", "Executar sem instalar"}}},
      {"accessed by nobody known",
       [](cloud::Machine& m) {
         // "darwin" and "windows" are turned into display names; this value is shown as it stands.
         m.platform = "linux";
         // With a valid date the "Por" row stays and shows a dash.
         m.lastBy.reset();
       },
       {{"ID", "123 456 789 012"},
        {"Sistema", "linux"},
        {"Versão", "1.4.2"},
        {"Modo", "Executar sem instalar"},
        {"Último acesso", lastAccess},
        {"Por", QString::fromUtf8("—")}}},
  };
  for (const Case& c : cases) {
    cloud::Machine m = sample();
    c.change(m);
    MachineDetail detail(
        m, {}, [] {}, [] {}, [] {});
    EXPECT_EQ(detail.infoRows(), c.expected) << c.name;
  }
}

TEST_F(AccountViews, MachineDetailAccessesActionsAndCopy) {
  QList<cloud::AuditEvent> events;
  // 45 events exceed the 30 lines the pane shows, so the cut is exercised. The first address has
  // nothing before its "@" and is shown as "empresa.com".
  for (int i = 0; i < 45; ++i)
    events.append(event(i == 0 ? "@empresa.com" : "ana@empresa.com", "acesso", "123456789012"));
  // An address without "@" is shown whole.
  events[1].email = "semarroba";
  int connects = 0, renames = 0, removes = 0;
  cloud::Machine offline = sample();
  offline.online = false;
  auto* detail = new MachineDetail(
      offline, events, [&] { ++connects; }, [&] { ++renames; }, [&] { ++removes; });
  detail->setFixedWidth(270);
  QWidget* window = fixture::host(detail, 270, 640);
  // Stops the test on a wrong size, since the next lines index into the list.
  ASSERT_EQ(detail->accessLines().size(), 30);
  EXPECT_TRUE(detail->accessLines()[0].startsWith(QString::fromUtf8("empresa.com · acesso\n")));
  EXPECT_TRUE(detail->accessLines()[1].startsWith(QString::fromUtf8("semarroba · acesso\n")));
  EXPECT_TRUE(detail->accessLines()[2].endsWith(" · IP 10.0.0.7"));
  EXPECT_EQ(detail->findChild<QLabel*>("status")->text(), "Offline");
  auto* connect = detail->findChild<QPushButton*>("connect");
  // Being offline disables connecting alone; rename and remove must still call their callbacks.
  EXPECT_FALSE(connect->isEnabled());
  QTest::mouseClick(detail->findChild<QPushButton*>("rename"), Qt::LeftButton);
  QTest::mouseClick(detail->findChild<QPushButton*>("remove"), Qt::LeftButton);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(removes, 1);
  EXPECT_EQ(connects, 0);
  fixture::screenshot(window, "machine-detail-offline");

  QTest::mouseClick(detail->findChild<QToolButton*>("copy"), Qt::LeftButton);
  // The copied id has no grouping spaces. The clipboard goes through the X server, hence the wait.
  EXPECT_TRUE(waitFor([] { return QApplication::clipboard()->text() == "123456789012"; }));
  window->close();

  MachineDetail empty(
      sample(), {}, [] {}, [] {}, [] {});
  // With no events the pane gives one explanatory line, not an empty list.
  EXPECT_EQ(empty.accessLines(), QStringList{QString::fromUtf8("Nenhum acesso registrado.")});
}

TEST_F(AccountViews, AccessLogLines) {
  // The second name is empty and 333333333333 has no entry: both cases fall back to the grouped
  // id.
  const QHash<QString, QString> names = {{"123456789012", "Recepção"}, {"222222222222", ""}};
  const struct {
    cloud::AuditEvent event;
    // Symbol and colour depend on the full action: "acesso por IA" does not get the look of
    // "acesso".
    const char* symbol;
    QColor color;
    // E-mail, action and, if seconds is set, the duration: 90 gives "1 min" and 3725, which is 1 h
    // 2 min 5 s, gives "1 h 02 min". Leftover seconds are dropped and minutes after an hour take
    // two digits.
    const char* first;
    // The machine and then the IP; an event with no device shows the IP alone.
    const char* second;
  } cases[] = {
      {event("ana@x.com", "acesso", QString("123456789012"), 0), "checkmark.circle.fill", Theme::mint(),
       "ana@x.com · acesso · 0 s", "Recepção · IP 10.0.0.7"},
      {event("ana@x.com", "entrou", std::nullopt), "person.fill", Theme::cyan(), "ana@x.com · entrou",
       "IP 10.0.0.7"},
      {event("bia@x.com", "fim", QString("222222222222"), 3725), "stop.circle.fill", Theme::muted(),
       "bia@x.com · fim · 1 h 02 min", "222 222 222 222 · IP 10.0.0.7"},
      {event("bia@x.com", "acesso por IA", QString("333333333333"), 90), "xmark.octagon.fill", Theme::coral(),
       "bia@x.com · acesso por IA · 1 min", "333 333 333 333 · IP 10.0.0.7"},
  };
  QList<cloud::AuditEvent> all;
  for (const auto& c : cases) {
    const AuditList::Line line = AuditList::lineFor(c.event, names);
    EXPECT_EQ(line.symbol, c.symbol);
    EXPECT_EQ(line.color, c.color);
    EXPECT_EQ(line.first, QString::fromUtf8(c.first));
    EXPECT_EQ(line.second, QString::fromUtf8(c.second));
    all.append(c.event);
  }
  auto* list = new AuditList(all, names);
  QWidget* window = fixture::host(list, 760, 320);
  EXPECT_EQ(list->count(), 4);
  // The last event given is also the last line, so the widget keeps the caller's order.
  EXPECT_EQ(list->line(3).first, QString::fromUtf8(cases[3].first));
  fixture::screenshot(window, "access-log");
  window->close();
}

TEST_F(AccountViews, ConnectSheetFiltersThePasswordAndRemembersTheChoice) {
  cloud::Machine nameless = sample();
  nameless.name.clear();
  // One entry per call of the sheet's callback, so an unwanted submit shows up as an extra entry.
  QList<QPair<QString, bool>> handed;
  auto* sheet = new ConnectSheet(nameless, [&](const QString& code, bool remember) {
    handed.append({code, remember});
  });
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->findChild<QLabel*>("title")->text(), "Computador 9012");
  EXPECT_EQ(sheet->findChild<QLabel*>("hint")->text(),
            QString::fromUtf8("ID 123 456 789 012 · digite a senha que aparece no computador."));
  // Ticked is the default when nothing is stored, which holds here because SetUp cleared the
  // settings.
  EXPECT_TRUE(sheet->rememberBox()->isChecked());
  EXPECT_EQ(sheet->rememberBox()->text(), "Lembrar a senha neste computador");
  EXPECT_EQ(
      sheet->rememberBox()->toolTip(),
      QString::fromUtf8("Fica no chaveiro do sistema. Da próxima vez, Conectar entra direto; se a senha "
                        "mudar no computador, ela é esquecida."));

  const struct {
    const char* typed;
    // Decimal digits are kept, up to eight: "1234567890" becomes "12345678". Arabic digits are
    // turned into ASCII ones, while "½" and "Ⅷ" are numeric but not decimal digits and are
    // dropped.
    const char* kept;
    // The button needs all eight digits; seven are not enough.
    bool enabled;
  } cases[] = {
      {"12a3-4 b5", "12345", false}, {"1234 5678", "12345678", true}, {"1234567890", "12345678", true},
      {"1234567", "1234567", false}, {"١٢٣٤٥٦٧٨", "12345678", true},  {"½Ⅷ12", "12", false},
  };
  for (const auto& c : cases) {
    // Setting the text from code passes through the same filter as typing, and replaces what the
    // previous case left.
    sheet->passwordField()->setText(QString::fromUtf8(c.typed));
    EXPECT_EQ(sheet->passwordField()->text(), QString::fromUtf8(c.kept)) << c.typed;
    EXPECT_EQ(sheet->connectButton()->isEnabled(), c.enabled) << c.typed;
  }
  // Seven digits: Return does nothing.
  sheet->passwordField()->setText("1234567");
  QTest::keyClick(sheet->passwordField()->entry(), Qt::Key_Return);
  EXPECT_TRUE(handed.isEmpty());
  EXPECT_TRUE(sheet->isVisible());

  // Adds the eighth digit to the seven already there, which makes the code complete.
  QTest::keyClicks(sheet->passwordField()->entry(), "8");
  sheet->rememberBox()->setChecked(false);
  // The choice is stored as soon as the box changes, before the sheet is submitted.
  EXPECT_FALSE(account::rememberMachineCodes());
  fixture::screenshot(sheet, "connect-sheet");
  QTest::keyClick(sheet->passwordField()->entry(), Qt::Key_Return);
  ASSERT_EQ(handed.size(), 1);
  EXPECT_EQ(handed[0], qMakePair(QString("12345678"), false));
  // It does not close itself: the panel removes it.
  EXPECT_TRUE(sheet->isVisible());
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return !sheet->isVisible(); }));

  // The unticked box stays off for the next sheet.
  ConnectSheet next(sample(), [](const QString&, bool) {});
  EXPECT_FALSE(next.rememberBox()->isChecked());
}

// Neither an empty name nor outer spaces are altered or refused by the sheet: the callback gets
// the raw text. The button and Return are both tried.
TEST_F(AccountViews, RenameSheetSendsTheNameAsTyped) {
  QStringList saved;
  auto* sheet = new RenameSheet(sample(), [&](const QString& name) { saved.append(name); });
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->nameField()->text(), QString::fromUtf8("Recepção 01"));
  fixture::screenshot(sheet, "rename-sheet");
  sheet->nameField()->setText("");
  QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
  // The same sheet is used for a second save, so saving must not close it.
  sheet->nameField()->setText("  Caixa 2 ");
  QTest::keyClick(sheet->nameField()->entry(), Qt::Key_Return);
  EXPECT_EQ(saved, QStringList({"", "  Caixa 2 "}));
  sheet->close();
}

}  // namespace
