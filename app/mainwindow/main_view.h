#pragma once
// The main window's content: the sidebar with its sections, account line and relay status card, and
// the panel of the chosen section. It chooses between the sign-in view and the account panels by the
// account's sign-in stage, and brings the share panel forward when somebody asks to control this
// computer.

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "foundation/account_store.h"
#include "kit/environment.h"

class ServerStatusBar;
class QVBoxLayout;

class NavItem : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool selected READ selected)
 public:
  NavItem(QString title, QString subtitle, QString symbol, QWidget* parent = nullptr);
  void setSelected(bool selected);
  void setBadge(std::optional<QColor> badge);
  bool selected() const { return selected_; }
  const std::optional<QColor>& badge() const { return badge_; }
  bool hovered() const { return hover_; }
  const QString& title() const { return title_; }
  // The texts as drawn at the current width, shortened with "…" where they do not fit.
  QString shownTitle() const { return textLayout().title; }
  QString shownSubtitle() const { return textLayout().subtitle; }
  QSize sizeHint() const override;
  // What a click does: the keyboard and assistive technology press through this too.
  Q_INVOKABLE void activate() { emit clicked(); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  struct TextLayout {
    QRectF titleBox, subtitleBox;
    QString title, subtitle;
    QPointF dotCentre;
  };
  TextLayout textLayout() const;

  QString title_, subtitle_, symbol_;
  bool selected_ = false;
  std::optional<QColor> badge_;
  bool hover_ = false;
  bool keyboardFocus_ = false;
};

class AccountBadge : public QWidget {
 public:
  explicit AccountBadge(AccountStore& account, QWidget* parent = nullptr);
  QWidget* signOutButton() const { return signOut_; }

 private:
  void refresh();
  AccountStore& account_;
  QLabel* email_;
  QLabel* org_;
  QWidget* signOut_;
};

class MainView : public QWidget {
  Q_OBJECT
 public:
  enum class Section { machines, control, team, share };
  enum class Panel { share, machines, team, control, login };

  // Which panel a section shows at a sign-in stage.
  static Panel panelFor(Section section, const AccountStore::Stage& stage);

  explicit MainView(MainEnvironment env, QWidget* parent = nullptr);

  Section section() const { return section_; }
  void setSection(Section section);
  Panel panel() const { return panel_; }
  QWidget* panelWidget() const { return panelWidget_; }
  // The sidebar entries shown now, top to bottom.
  QList<NavItem*> visibleEntries() const;
  NavItem* entry(Section section) const;
  ServerStatusBar* statusBar() const { return statusBar_; }
  AccountBadge* accountBadge() const { return badge_; }
  QSize sizeHint() const override { return {1060, 680}; }

 signals:
  void panelChanged(MainView::Panel panel);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildSidebar();
  void refreshSidebar();
  void choosePanel(bool animated);
  QWidget* makePanel(Panel panel);
  QString normalizedRelay() const;

  MainEnvironment env_;
  Section section_ = Section::machines;
  std::optional<Panel> shownPanel_;
  Panel panel_ = Panel::login;
  QPointer<QWidget> panelWidget_;
  QWidget* panelHost_ = nullptr;
  QVBoxLayout* panelLayout_ = nullptr;
  NavItem* machines_ = nullptr;
  NavItem* control_ = nullptr;
  NavItem* team_ = nullptr;
  NavItem* share_ = nullptr;
  AccountBadge* badge_ = nullptr;
  ServerStatusBar* statusBar_ = nullptr;
  bool lastWasRequest_ = false;
};
