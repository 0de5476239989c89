#pragma once
// The cloud's answers as value records, decoded strictly: a required field must be present and of its
// JSON kind, an optional one may be missing or null, unknown keys are ignored, and one bad element
// fails a whole list.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

#include "internal/base/result.h"

namespace cloud {

// The instant the cloud's unreadable dates fall back to: the first instant of the year 1, UTC.
QDateTime distantPast();
// An RFC 3339 internet date and time, with or without fractional seconds; nothing for anything else
// (a bare date included).
std::optional<QDateTime> parseInternetDate(QStringView text);

struct Machine {
  QString id;
  QString name;
  std::optional<QString> platform;
  bool online = false;
  std::optional<QDateTime> lastAccess;
  std::optional<QString> lastBy;
  std::optional<bool> installed;
  std::optional<QStringList> previous;
  std::optional<QString> version;
  std::optional<bool> outdated;

  bool operator==(const Machine&) const = default;
};

struct AuditEvent {
  QDateTime time;
  QString email;
  QString ip;
  std::optional<QString> device;
  QString action;
  std::optional<qint64> seconds;

  // Keys list rows: seconds since 1970 (shortest decimal, ".0" when whole), e-mail, device, action.
  QString id() const;
  bool operator==(const AuditEvent&) const = default;
};

struct Member {
  QString email;
  QString org;
  QString role;
  QString status;

  const QString& id() const { return email; }
  bool blocked() const { return status == QLatin1String("bloqueado"); }
  bool operator==(const Member&) const = default;
};

// The answer to a sign-in or a first access by invitation.
struct Step {
  std::optional<bool> canSkipSetup;
  QString ticket;
  std::optional<bool> setup;
  std::optional<QString> uri;
  std::optional<QString> secret;
};

struct AIPermission {
  bool aiAllowed = false;
};

using TextMap = QMap<QString, QString>;

// Reads any JSON text, scalars at the top level included ("null" is a valid answer).
vn::Result<QJsonValue> parseJson(const QByteArray& body);

vn::Result<Machine> decodeMachine(const QJsonValue& value);
vn::Result<AuditEvent> decodeAuditEvent(const QJsonValue& value);
vn::Result<Member> decodeMember(const QJsonValue& value);
vn::Result<Step> decodeStep(const QJsonValue& value);
vn::Result<AIPermission> decodeAIPermission(const QJsonValue& value);
// An object whose values must all be strings.
vn::Result<TextMap> decodeTextMap(const QJsonValue& value);

// A JSON array of records, in order; any bad element fails the whole list.
template <typename T>
vn::Result<QList<T>> decodeList(const QJsonValue& value, vn::Result<T> (*decodeOne)(const QJsonValue&)) {
  if (!value.isArray()) return vn::Error{"expected an array"};
  QList<T> out;
  for (const QJsonValue& element : value.toArray()) {
    auto decoded = decodeOne(element);
    if (!decoded) return decoded.error();
    out.append(std::move(decoded).value());
  }
  return out;
}

// A decoded body, where the JSON literal null gives nothing instead of failing.
template <typename T, typename Decode>
vn::Result<std::optional<T>> decodeOrNull(const QByteArray& body, Decode decode) {
  auto json = parseJson(body);
  if (!json) return json.error();
  if (json->isNull()) return std::optional<T>();
  vn::Result<T> decoded = decode(*json);
  if (!decoded) return decoded.error();
  return std::optional<T>(std::move(decoded).value());
}

template <typename T, typename Decode>
vn::Result<T> decodeBody(const QByteArray& body, Decode decode) {
  auto json = parseJson(body);
  if (!json) return json.error();
  return decode(*json);
}

}  // namespace cloud

Q_DECLARE_METATYPE(cloud::Machine)
Q_DECLARE_METATYPE(cloud::AuditEvent)
Q_DECLARE_METATYPE(cloud::Member)
