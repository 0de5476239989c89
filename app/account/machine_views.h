#pragma once
// The machine list's pieces: one row per machine, the detail pane of the selected machine and the
// company's access log. Pure views of the records they are given; every action is the panel's.

#include <QFrame>
#include <QHash>
#include <QList>
#include <QWidget>
#include <functional>

#include "foundation/records.h"

class QPushButton;
class QVBoxLayout;

class MachineRow : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool selected READ selected)
 public:
  MachineRow(const cloud::Machine& machine, bool selected, std::function<void()> select,
             std::function<void()> connect, QWidget* parent = nullptr);

  const cloud::Machine& machine() const { return machine_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  bool hovered() const { return hover_; }
  QPushButton* connectButton() const { return connect_; }
  // The opacity the connect button is drawn at: full while hovered or selected, else all but none.
  qreal connectOpacity() const;
  // "atualizando", "instalada" or empty.
  QString chipText() const { return chip_; }
  QString lastAccessText() const { return lastAccess_; }
  // What a click does (select, or clear the selection): Space and assistive technology too.
  Q_INVOKABLE void activate();

  // The capsule label of a status: the text looked up, in `color`, on the colour at 0.18.
  static QWidget* chip(const QString& key, const QColor& color, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void updateConnectLook();

  cloud::Machine machine_;
  bool selected_;
  std::function<void()> select_;
  std::function<void()> connectAction_;
  bool hover_ = false;
  bool keyboardFocus_ = false;
  QPushButton* connect_;
  QString chip_;
  QString lastAccess_;
};

class MachineDetail : public QWidget {
  Q_OBJECT
 public:
  MachineDetail(const cloud::Machine& machine, const QList<cloud::AuditEvent>& events,
                std::function<void()> connect, std::function<void()> rename, std::function<void()> remove,
                QWidget* parent = nullptr);

  // The information rows as shown: label and value, in order.
  QList<QPair<QString, QString>> infoRows() const { return info_; }
  // The recent accesses as shown, two lines each joined by a line break.
  QStringList accessLines() const { return accesses_; }

  // One information row; with `copy` it ends in a button that puts exactly that text on the clipboard.
  QWidget* info(const QString& label, const QString& value, const std::optional<QString>& copy);

 private:
  QList<QPair<QString, QString>> info_;
  QStringList accesses_;
  QVBoxLayout* infoColumn_ = nullptr;
};

class AuditList : public QWidget {
  Q_OBJECT
 public:
  AuditList(const QList<cloud::AuditEvent>& events, const QHash<QString, QString>& names,
            QWidget* parent = nullptr);

  struct Line {
    QString symbol;
    QColor color;
    QString first;
    QString second;
    QString time;
  };
  const QList<Line>& lines() const { return lines_; }
  static Line lineFor(const cloud::AuditEvent& event, const QHash<QString, QString>& names);

 private:
  QList<Line> lines_;
};
