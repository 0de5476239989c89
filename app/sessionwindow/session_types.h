#pragma once
// The values a session window shows: where the session stands, the transfer in the transfer bar, the
// chat lines, the entries of a remote folder and the special key chords.

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// Where a session stands. Failed and ended carry the text that the status card shows.
struct SessionPhase {
  enum class Kind { failed, ended, connecting, verifying, awaitingApproval, waitingImage, live };

  Kind kind = Kind::connecting;
  QString text;  // only for failed and ended

  static SessionPhase failed(QString text) { return {Kind::failed, std::move(text)}; }
  static SessionPhase ended(QString text) { return {Kind::ended, std::move(text)}; }
  static SessionPhase of(Kind kind) { return {kind, {}}; }

  bool is(Kind other) const { return kind == other; }
  bool operator==(const SessionPhase&) const = default;
};

// The upload or download that the transfer bar shows.
struct SessionTransfer {
  enum class State { done, failed, sending };

  QString name;  // shown as is: a download's starts with "⬇ "
  qint64 size = 0;
  qint64 sent = 0;
  State state = State::sending;
  QString text;  // done: where the file went; failed: why
  // Told apart by this, not by the name: a local file may itself be named "⬇ …".
  bool download = false;

  bool active() const { return state == State::sending; }
  bool operator==(const SessionTransfer&) const = default;
};
using OptionalTransfer = std::optional<SessionTransfer>;

struct ChatLine {
  ChatLine(bool mine, QString text)
      : id(QUuid::createUuid()), mine(mine), text(std::move(text)), time(QDateTime::currentDateTime()) {}

  QUuid id;
  bool mine = false;  // typed on this computer
  QString text;
  QDateTime time;

  bool operator==(const ChatLine&) const = default;
};
using ChatLines = QList<ChatLine>;

// One item of a remote folder listing; `path` is its identity.
struct RemoteEntry {
  QString name;
  QString path;
  bool dir = false;
  qint64 size = 0;

  bool operator==(const RemoteEntry&) const = default;
};

struct RemoteListing {
  QList<RemoteEntry> entries;
  QString parent;
};

// One special key chord: the menu text and the physical key names in the order they are pressed.
struct KeyCombo {
  QString title;
  QStringList codes;

  // The chords the toolbar offers, in menu order.
  static const QList<KeyCombo>& all();
  bool operator==(const KeyCombo&) const = default;
};

Q_DECLARE_METATYPE(SessionPhase)
Q_DECLARE_METATYPE(OptionalTransfer)
Q_DECLARE_METATYPE(ChatLines)
