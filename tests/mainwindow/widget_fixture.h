#pragma once
// What every main-window test shares: one QApplication (offscreen) with private user defaults, the
// window's stores, a stand-in agent steered through a status file, and screenshots for people.

#include <QApplication>
#include <QSettings>
#include <QWidget>
#include <memory>
#include <string>

#include "tests/app/fake_cloud.h"
#include "tests/support/tempdir.h"

// Creates the QApplication once, with QSettings kept in a private folder.
void ensureWidgetApp();
// Forgets every stored user default.
void clearDefaults();
// Renders the widget into TEMBRIX_TEST_OUTPUT/<name>.png and returns the path; a panel is drawn on
// the main window's backdrop, other windows as they paint themselves.
std::string screenshot(QWidget* widget, const std::string& name, bool onBackdrop = true);
// Every text the widget and its descendants can show, hidden ones included: label and button texts,
// placeholders, tool tips, accessible names and descriptions.
QStringList widgetTexts(QWidget* root);
// The texts among `texts` that name the Mac or send the user to macOS settings.
QStringList namingTheMac(const QStringList& texts);

// The agent stand-in: its status answer and the commands it received.
class FakeAgentFiles {
 public:
  FakeAgentFiles();
  ~FakeAgentFiles();
  void setStatus(const QByteArray& json);
  QStringList commands() const;
  std::string program() const;

 private:
  vn::testing::TempDir dir_;
};
