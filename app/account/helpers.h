#pragma once
// Text, date and list helpers of the account views. Stateless; main thread or not.

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QLocale>
#include <QString>
#include <optional>

#include "foundation/records.h"

namespace account {

// The locale the account views speak, sort and write dates in.
const QLocale& locale();

// One blank before every character whose position is a positive multiple of n (4 for the
// authenticator secret, 5 for invitation codes).
QString chunked(const QString& text, int n);

// The decimal digits of `text` in order, each turned into its ASCII digit whatever the script it
// was typed in, at most `max` of them. Other numerals (fractions, Roman numerals, superscripts)
// carry no digit the agent could match and are dropped like letters.
QString decimalDigits(const QString& text, int max);

// Case and accent folding under the views' locale, with every whitespace character removed.
QString folded(const QString& text);

// "agora", "há 5 minutos", "ontem", "semana passada", "há 3 meses" … relative to `now`.
QString relativeTime(const QDateTime& when, const QDateTime& now = QDateTime::currentDateTime());

// The abbreviated date with the short time, in local time: "17 de dez. de 2026 21:07".
QString dateTime(const QDateTime& when);

// A date worth showing: present and later than the stand-in of an unreadable one.
bool knownDate(const std::optional<QDateTime>& when);

// The first non-empty piece of an e-mail address split at its at signs.
QString userPart(const QString& email);

// "macOS", "Windows", any other platform unchanged, "—" for none.
QString systemName(const std::optional<QString>& platform);

}  // namespace account

namespace QRCode {
// The QR code of the text's UTF-8 bytes at error-correction level M, every module 8×8 pixels, with
// no quiet zone; nothing when the text cannot be encoded.
std::optional<QImage> image(const QString& text);
}  // namespace QRCode

// How the machines list is narrowed and ordered.
enum class MachineFilter { all, online, offline };
enum class MachineOrder { status, name, recent };

// The raw texts: "Todas", "Online", "Offline"; "Online primeiro", "Nome", "Último acesso".
QString rawText(MachineFilter filter);
QString rawText(MachineOrder order);
inline const QList<MachineFilter>& allFilters() {
  static const QList<MachineFilter> all{MachineFilter::all, MachineFilter::online, MachineFilter::offline};
  return all;
}
inline const QList<MachineOrder>& allOrders() {
  static const QList<MachineOrder> all{MachineOrder::status, MachineOrder::name, MachineOrder::recent};
  return all;
}

namespace machines {
// The name, or "Computador " with the last four characters of the ID when the name is empty.
QString title(const cloud::Machine& machine);
// The machines the list shows: searched by title, ID and last technician, filtered, stably ordered.
QList<cloud::Machine> filtered(const QList<cloud::Machine>& all, const QString& query, MachineFilter filter,
                               MachineOrder order);
// The list's footer count: "1 máquina", "3 máquinas", "2 de 3 máquinas".
QString countText(qsizetype shown, qsizetype total);
// The no-match message for a query under a filter.
QString noMatchText(const QString& query, MachineFilter filter);
}  // namespace machines
