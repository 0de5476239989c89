#pragma once
// The company's machines for every technician: search, online/offline filter, order, a detail pane,
// the access log, and the ways into a session (at once with a saved password of eight characters,
// else through the connect sheet). Reloads the list and the log every 15 seconds while shown.

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "account/helpers.h"
#include "account/machine_views.h"
#include "account/sheets.h"
#include "foundation/records.h"
#include "kit/environment.h"

class AccountStore;
class AuditList;
class ConnectSheet;
class MachineDetail;
class MachineListView;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class RenameSheet;

class MachinesPanel : public QWidget {
  Q_OBJECT
 public:
  using Filter = MachineFilter;
  using Order = MachineOrder;

  explicit MachinesPanel(const MainEnvironment& env, QWidget* parent = nullptr);
  ~MachinesPanel() override;

  static QString title(const cloud::Machine& machine) { return machines::title(machine); }

  QList<cloud::Machine> filtered() const;
  std::optional<cloud::Machine> current() const;
  void requestConnect(const cloud::Machine& machine);
  void open(const cloud::Machine& machine, const QString& code, bool remember);

  // View state, readable and settable as the controls do it.
  const QString& query() const { return query_; }
  void setQuery(const QString& query);
  Filter filter() const { return filter_; }
  void setFilter(Filter filter);
  Order order() const { return order_; }
  void setOrder(Order order);
  const std::optional<QString>& selected() const { return selected_; }
  void select(const QString& id);
  bool showAudit() const { return showAudit_; }
  void setShowAudit(bool on);
  // Return in the search field.
  void submitSearch();

  // The row context menu, handed to `ready` (which owns it) once the keyring has said whether a
  // password is saved for the machine; not at all when the panel is gone by then.
  void contextMenu(const cloud::Machine& machine, std::function<void(QMenu*)> ready);
  ConnectSheet* connectSheet() const { return connectSheet_; }
  RenameSheet* renameSheet() const { return renameSheet_; }
  // What the footer and the empty states show.
  QString footerText() const;
  QString summaryText() const;
  MachineListView* machineList() const { return list_; }
  // The IDs of the machines the list shows, in order.
  QStringList shownIDs() const;
  MachineDetail* detail() const { return detail_; }
  AuditList* auditList() const { return audit_; }
  QLineEdit* searchField() const { return search_; }
  // The refresh pause; tests shorten it.
  void setRefreshInterval(std::chrono::milliseconds interval) { refreshInterval_ = interval; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildHeader(QVBoxLayout* column);
  void buildToolbar(QVBoxLayout* column);
  void redraw();
  void redrawList();
  void redrawDetail();
  void redrawAudit();
  void scheduleRedraw();
  void refreshOnce();
  QMenu* buildContextMenu(const cloud::Machine& machine, bool hasSavedCode);
  void showConnectSheet(const cloud::Machine& machine);
  void showRenameSheet(const cloud::Machine& machine);
  void removeMachine(const QString& id);

  MainEnvironment env_;
  AccountStore& account_;
  QString query_;
  Filter filter_ = Filter::all;
  Order order_ = Order::status;
  std::optional<QString> selected_;
  bool showAudit_ = false;

  QLabel* summary_;
  QToolButton* auditToggle_;
  QStackedWidget* modes_;
  QWidget* listMode_;
  QWidget* searchBox_;
  QLineEdit* search_;
  QToolButton* clearSearch_;
  QButtonGroup* filterGroup_;
  QToolButton* orderButton_;
  QStackedWidget* area_;
  QWidget* emptyAll_;
  QWidget* machineArea_;
  QStackedWidget* listOrNothing_;
  MachineListView* list_;
  QWidget* noMatch_;
  QLabel* noMatchText_;
  QLabel* footerCount_;
  QWidget* detailHost_;
  QWidget* auditHost_;
  QPointer<MachineDetail> detail_;
  QPointer<QWidget> leavingDetail_;
  QVariantAnimation detailSlide_;
  QPointer<AuditList> audit_;
  QPointer<ConnectSheet> connectSheet_;
  QPointer<RenameSheet> renameSheet_;

  std::optional<cloud::Machine> detailMachine_;
  QList<cloud::AuditEvent> detailEvents_;
  QList<cloud::AuditEvent> shownAudit_;
  QHash<QString, QString> shownNames_;
  bool auditBuilt_ = false;

  QTimer refreshTimer_;
  int loop_ = 0;
  std::chrono::milliseconds refreshInterval_{15000};
  bool refreshing_ = false;
  bool redrawPending_ = false;
};
