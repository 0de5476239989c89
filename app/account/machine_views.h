#pragma once
// The machine list's pieces: one row per machine, the detail pane of the selected machine and the
// company's access log. Pure views of the records they are given; every action is the panel's.

#include <QAbstractListModel>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <optional>

#include "foundation/records.h"

class QPushButton;
class QVBoxLayout;

// What one machine's row shows, worked out when the row is drawn.
struct MachineRowLook {
  QString title;
  QString id;    // grouped by three
  QString chip;  // "atualizando", "instalada" or empty
  QColor chipColor;
  QString lastAccess;  // empty when never accessed or unreadable
  QString symbol;
  bool online = false;

  static MachineRowLook of(const cloud::Machine& machine);
};

// The machines the list shows, in order, and which one is selected. Only the rows in view are ever
// drawn, so a company with thousands of machines opens and scrolls at once.
class MachineListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { SelectedRole = Qt::UserRole + 1 };

  using QAbstractListModel::QAbstractListModel;
  // A list equal to the shown one changes nothing, so the scroll position and the current row stay.
  void setMachines(const QList<cloud::Machine>& machines);
  void setSelected(const std::optional<QString>& id);
  const QList<cloud::Machine>& machines() const { return machines_; }
  const cloud::Machine& machine(int row) const { return machines_[row]; }
  // The row of the machine with this ID, or -1.
  int rowOf(const QString& id) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<cloud::Machine> machines_;
  std::optional<QString> selected_;
};

// Draws a machine's row: platform tile with the online dot, title, grouped ID and status chip, the
// last access, and the "Conectar" capsule, which keeps its place and shows only while the row is
// hovered or selected.
class MachineRowDelegate : public QStyledItemDelegate {
 public:
  explicit MachineRowDelegate(QObject* parent = nullptr);

  // Full while hovered or selected, else all but none.
  static qreal connectOpacity(bool hover, bool selected) { return hover || selected ? 1.0 : 0.0001; }
  // Where "Conectar" sits in a row drawn in `row`: the same whatever the row's state.
  QRect connectRect(const QRect& row) const;
  // The rectangle of the row itself inside the item, the gap to the next row left out.
  static QRect rowRect(const QRect& item);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QPixmap symbol(const QString& name, const QColor& color, qreal size, qreal ratio) const;

  QFont titleFont_, idFont_, chipFont_, dateFont_, connectFont_;
  mutable QHash<QString, QPixmap> symbols_;
};

// The machine list: a click selects (or clears the selection), a double click or Return connects
// to an online machine, Space selects, the arrows move the selection; "Conectar" connects.
class MachineListView : public QListView {
  Q_OBJECT
 public:
  explicit MachineListView(QWidget* parent = nullptr);
  MachineListModel* machineModel() const { return model_; }
  // The row of the machine with this ID in viewport coordinates; empty when not listed.
  QRect rowRect(const QString& id) const;
  // The "Conectar" capsule of that row, in viewport coordinates.
  QRect connectRect(const QString& id) const;
  bool keyboardFocus() const { return keyboardFocus_; }

 signals:
  void selectRequested(const QString& id);
  void connectRequested(const cloud::Machine& machine);
  void menuRequested(const cloud::Machine& machine, const QPoint& globalPosition);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void connectIfOnline(int row);

  MachineListModel* model_;
  MachineRowDelegate* delegate_;
  bool keyboardFocus_ = false;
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

// The company's access log: one row per event, drawn only while in view.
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
  static Line lineFor(const cloud::AuditEvent& event, const QHash<QString, QString>& names);
  int count() const;
  Line line(int row) const;
  QListView* view() const { return view_; }

 private:
  QListView* view_;
};
