#include "tests/mainwindow/widget_fixture.h"

#include <QFile>
#include <QSaveFile>
#include <cstdlib>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>

#include "kit/kit.h"
#include "kit/theme.h"
#include "tests/mainwindow/test_application.h"
#include "tests/support/process.h"

void ensureWidgetApp() {
  startTestApplication(QStringLiteral("Tembrix Remote Test"), "mainwindow_test");
}

void clearDefaults() {
  // The nameless constructor picks its store from the organisation, application name and format
  // set by ensureWidgetApp(), so that must have run first.
  QSettings settings;
  settings.clear();
  settings.sync();
}

QStringList widgetTexts(QWidget* root) {
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren() walks all descendants but leaves out the root itself.
  widgets.prepend(root);
  QStringList texts;
  const auto keep = [&texts](const QString& text) {
    if (!text.isEmpty()) texts.append(text);
  };
  for (QWidget* widget : widgets) {
    if (auto* label = qobject_cast<QLabel*>(widget)) keep(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) keep(button->text());
    if (auto* field = qobject_cast<QLineEdit*>(widget)) keep(field->placeholderText());
    keep(widget->toolTip());
    keep(widget->accessibleName());
    keep(widget->accessibleDescription());
  }
  return texts;
}

QStringList namingTheMac(const QStringList& texts) {
  // "macOS" has no word boundary after "mac", so it needs its own alternative.
  static const QRegularExpression platformWords(
      QStringLiteral(R"(\bmac\b|macos|ajustes do sistema|chaves do)"),
      QRegularExpression::CaseInsensitiveOption);
  return texts.filter(platformWords);
}

std::string screenshot(QWidget* widget, const std::string& name, bool onBackdrop) {
  const std::string path = vn::testing::outputDir() + "/" + name + ".png";
  // A panel alone is drawn on the window's backdrop, as the main window shows it.
  if (!onBackdrop) {
    widget->grab().save(QString::fromStdString(path));
    return path;
  }
  QPixmap picture(widget->size());
  {
    // The inner block ends this painter before render() paints on the same pixmap, which takes one
    // painter at a time.
    QPainter painter(&picture);
    GradientBackdrop::paint(painter, QRectF(picture.rect()));
  }
  // DrawChildren without DrawWindowBackground keeps the widget's own background from covering the
  // backdrop.
  widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  picture.save(QString::fromStdString(path));
  return path;
}

FakeAgentFiles::FakeAgentFiles() {
  // The variables belong to the whole process, so two live instances would overwrite each other's
  // paths.
  qputenv("FAKE_AGENT_STATUS", QByteArray::fromStdString(dir_.file("status.json")));
  qputenv("FAKE_AGENT_LOG", QByteArray::fromStdString(dir_.file("commands.log")));
  setStatus(R"({"action":"parado","id":"","code":""})");
}

FakeAgentFiles::~FakeAgentFiles() {
  qunsetenv("FAKE_AGENT_STATUS");
  qunsetenv("FAKE_AGENT_LOG");
}

void FakeAgentFiles::setStatus(const QByteArray& json) {
  // Replaced whole, so that a poll never reads half a file.
  QSaveFile file(QString::fromStdString(dir_.file("status.json")));
  if (file.open(QIODevice::WriteOnly)) {
    file.write(json);
    file.commit();
  }
}

QStringList FakeAgentFiles::commands() const {
  QFile file(QString::fromStdString(dir_.file("commands.log")));
  // Without a readable log the list is empty.
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (QString& line : lines)
    line = line.trimmed();
  return lines;
}

std::string FakeAgentFiles::program() const {
  return vn::testing::buildPath("tests/mainwindow/mainwindow_fake_agent");
}
