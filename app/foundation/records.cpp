/*
 * Turns JSON replies into typed records and rejects replies whose shape does not fit. parseJson()
 * gives a QJsonValue; the record decoders hand theirs to decodeObject(), which runs a lambda that
 * reads the fields through one Fields object. A bad field does not stop the lambda: Fields notes
 * the first error, and decodeObject() checks it before the record is returned. Dates are the
 * lenient case, since text that does not parse becomes distantPast(). decodeTextMap() works
 * without Fields, and AuditEvent::id() builds an identifier from an event's own values.
 */
#include "foundation/records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cmath>
#include <limits>

namespace cloud {

// readDate() returns this for text that is no valid date, which keeps the rest of the record
// usable.
QDateTime distantPast() {
  return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

namespace {

// Reads exactly `count` ASCII digits at `at`; -1 when they are not all there.
int number(QStringView text, qsizetype at, int count) {
  // The bounds check comes before any indexing, so callers may pass positions past the end of
  // short text.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const QChar c = text[at + i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    value = value * 10 + (c.unicode() - '0');
  }
  return value;
}

bool charAt(QStringView text, qsizetype at, char expected) {
  return at < text.size() && text[at] == QLatin1Char(expected);
}

}  // namespace

std::optional<QDateTime> parseInternetDate(QStringView text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  const int year = number(text, 0, 4);
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  // number() has checked only the digits; ranges such as month 13 or second 60 are left to QDate
  // and QTime below.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!charAt(text, 4, '-') || !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':'))
    return std::nullopt;
  qsizetype at = 19;
  int millis = 0;
  if (charAt(text, at, '.')) {
    ++at;
    const qsizetype start = at;
    while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
      // Milliseconds are all a point in time keeps; further digits are read and dropped.
      if (at - start < 3) millis = millis * 10 + (text[at].unicode() - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales short fractions: ".5" reads as 5 and becomes 500, while ".123456" has already stopped
    // at 123.
    for (qsizetype n = at - start; n < 3; ++n)
      millis *= 10;
  }
  int offsetSeconds = 0;
  if (charAt(text, at, 'Z')) {
    ++at;
  } else if (charAt(text, at, '+') || charAt(text, at, '-')) {
    const int sign = charAt(text, at, '-') ? -1 : 1;
    const int offsetHours = number(text, at + 1, 2);
    const int offsetMinutes = number(text, at + 4, 2);
    if (offsetHours < 0 || offsetHours > 23 || !charAt(text, at + 3, ':') || offsetMinutes < 0 ||
        offsetMinutes > 59)
      return std::nullopt;
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const QDate date(year, month, day);
  const QTime time(hour, minute, second, millis);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00:00+02:00 has offset 7200, giving 10:00:00 UTC.
  return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

// Joins time, email, device and action with dashes. Events equal in all four get the same id,
// since ip and seconds are not part of it; a missing device and an empty one also read alike.
QString AuditEvent::id() const {
  const double secondsSince1970 = static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
  char buffer[64];
  // Written as Swift and JavaScript would: plain decimals in the range where doubles are exact
  // integers, exponent form only beyond it.
  const bool plain = std::abs(secondsSince1970) < 9007199254740992.0;
  // Both forms give the shortest digits that read back as the same double: 1700000000123 ms
  // becomes 1700000000.123.
  const auto result =
      plain ? std::to_chars(buffer, buffer + sizeof buffer, secondsSince1970, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, secondsSince1970);
  QString number = QString::fromLatin1(buffer, result.ptr - buffer);
  // A whole number of seconds comes out without a point, so 1700000000 becomes "1700000000.0".
  if (!number.contains(QLatin1Char('.')) && !number.contains(QLatin1Char('e'))) number += QLatin1String(".0");
  return number + QLatin1Char('-') + email + QLatin1Char('-') + device.value_or(QString()) +
         QLatin1Char('-') + action;
}

vn::Result<QJsonValue> parseJson(const QByteArray& body) {
  // QJsonDocument takes only objects and arrays at the top; wrapping the text in a one-element array
  // lets the same strict parser read "null", strings and numbers too.
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson("[" + body + "]", &error);
  // The size test rejects what the wrapping would let in: an empty body gives "[]" with no
  // element, and "1,2" gives two.
  if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
    return vn::Error{"the reply is not JSON"};
  return document.array().at(0);
}

namespace {

// Field readers: a required field fails on missing, null or another kind; an optional one is
// nothing when missing or null and fails on another kind.
class Fields {
 public:
  explicit Fields(const QJsonObject& object) : object_(object) {}

  bool ok() const { return error_.empty(); }
  vn::Error error() const { return vn::Error{error_}; }

  // On failure the required readers return a fallback so that the fill lambda can go on;
  // decodeObject() then discards the record.
  QString text(const char* key) { return required(key, &Fields::readText, QString()); }
  std::optional<QString> optionalText(const char* key) { return optional<QString>(key, &Fields::readText); }
  bool flag(const char* key) { return required(key, &Fields::readFlag, false); }
  std::optional<bool> optionalFlag(const char* key) { return optional<bool>(key, &Fields::readFlag); }
  QDateTime date(const char* key) { return required(key, &Fields::readDate, QDateTime()); }
  std::optional<QDateTime> optionalDate(const char* key) {
    return optional<QDateTime>(key, &Fields::readDate);
  }
  std::optional<qint64> optionalInteger(const char* key) {
    return optional<qint64>(key, &Fields::readInteger);
  }
  std::optional<QStringList> optionalTexts(const char* key) {
    return optional<QStringList>(key, &Fields::readTexts);
  }

 private:
  template <typename T>
  using Reader = std::optional<T> (*)(const QJsonValue&);

  template <typename T>
  T required(const char* key, Reader<T> read, T fallback) {
    // QJsonObject::value() returns Undefined for a missing key, so missing and null can be handled
    // by one test.
    const QJsonValue value = object_.value(QLatin1String(key));
    std::optional<T> read_value = (value.isUndefined() || value.isNull()) ? std::nullopt : read(value);
    if (!read_value) {
      fail(key);
      return fallback;
    }
    return *read_value;
  }

  template <typename T>
  std::optional<T> optional(const char* key, Reader<T> read) {
    const QJsonValue value = object_.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    std::optional<T> read_value = read(value);
    if (!read_value) fail(key);
    return read_value;
  }

  void fail(const char* key) {
    // Keeps the first failure only: with both "id" and "name" missing from a machine, the error
    // names "id", which is read first.
    if (error_.empty()) error_ = std::string("bad or missing field ") + key;
  }

  static std::optional<QString> readText(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
  }
  static std::optional<bool> readFlag(const QJsonValue& value) {
    if (!value.isBool()) return std::nullopt;
    return value.toBool();
  }
  static std::optional<QDateTime> readDate(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    // Only non-text fails the field; text that is no valid date becomes distantPast(), so one odd
    // timestamp does not lose the whole record.
    return parseInternetDate(value.toString()).value_or(distantPast());
  }
  static std::optional<qint64> readInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // toInteger gives the fallback for fractions and values beyond 64 bits; probe with two
    // fallbacks so that a genuine 0 or -1 still reads.
    const qint64 a = value.toInteger(0);
    // For 1.5 the probes give 0 and 1, so it is rejected; for 0 both give 0.
    const qint64 b = value.toInteger(1);
    if (a != b) return std::nullopt;
    return a;
  }
  static std::optional<QStringList> readTexts(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QStringList texts;
    for (const QJsonValue& element : value.toArray()) {
      // One element of another kind fails the whole list; an empty array gives an empty list, not
      // nothing.
      if (!element.isString()) return std::nullopt;
      texts.append(element.toString());
    }
    return texts;
  }

  QJsonObject object_;
  std::string error_;
};

template <typename T, typename Fill>
vn::Result<T> decodeObject(const QJsonValue& value, Fill fill) {
  if (!value.isObject()) return vn::Error{"expected an object"};
  Fields fields(value.toObject());
  T record = fill(fields);
  // Must follow fill(): the record may hold fallback values until ok() is known to be true.
  if (!fields.ok()) return fields.error();
  return record;
}

}  // namespace

vn::Result<Machine> decodeMachine(const QJsonValue& value) {
  // Only id, name and online are required; keys not read here are ignored, so extra fields do not
  // fail the decoding.
  return decodeObject<Machine>(value, [](Fields& f) {
    Machine m;
    m.id = f.text("id");
    m.name = f.text("name");
    m.platform = f.optionalText("platform");
    m.online = f.flag("online");
    m.lastAccess = f.optionalDate("lastAccess");
    m.lastBy = f.optionalText("lastBy");
    m.installed = f.optionalFlag("installed");
    m.previous = f.optionalTexts("previous");
    m.version = f.optionalText("version");
    m.outdated = f.optionalFlag("outdated");
    return m;
  });
}

vn::Result<AuditEvent> decodeAuditEvent(const QJsonValue& value) {
  return decodeObject<AuditEvent>(value, [](Fields& f) {
    AuditEvent e;
    // Text that does not parse still decodes, and id() then begins with -62135596800.0.
    e.time = f.date("time");
    e.email = f.text("email");
    e.ip = f.text("ip");
    e.device = f.optionalText("device");
    e.action = f.text("action");
    e.seconds = f.optionalInteger("seconds");
    return e;
  });
}

vn::Result<Member> decodeMember(const QJsonValue& value) {
  return decodeObject<Member>(value, [](Fields& f) {
    Member m;
    m.email = f.text("email");
    m.org = f.text("org");
    m.role = f.text("role");
    m.status = f.text("status");
    return m;
  });
}

vn::Result<Step> decodeStep(const QJsonValue& value) {
  return decodeObject<Step>(value, [](Fields& f) {
    Step s;
    s.canSkipSetup = f.optionalFlag("canSkipSetup");
    s.ticket = f.text("ticket");
    s.setup = f.optionalFlag("setup");
    s.uri = f.optionalText("uri");
    s.secret = f.optionalText("secret");
    return s;
  });
}

vn::Result<AIPermission> decodeAIPermission(const QJsonValue& value) {
  // A missing or null flag is an error, so it is never read as a refusal or a grant.
  return decodeObject<AIPermission>(value, [](Fields& f) { return AIPermission{f.flag("aiAllowed")}; });
}

vn::Result<TextMap> decodeTextMap(const QJsonValue& value) {
  if (!value.isObject()) return vn::Error{"expected an object"};
  TextMap map;
  const QJsonObject object = value.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Null fails here too, unlike in optional fields. An empty object is accepted and gives an
    // empty map.
    if (!it.value().isString()) return vn::Error{"expected text values"};
    map.insert(it.key(), it.value().toString());
  }
  return map;
}

}  // namespace cloud
