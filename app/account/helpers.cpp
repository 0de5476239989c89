/*
 * Turns account data into what the views show: folded search text, Portuguese phrases for times
 * and counts, QR images, and the searched and sorted machine list. The functions keep no state
 * beyond constant locale and option objects, and they build on each other. The machine list is the
 * longest path: filtered() folds the query and each machine's text the same way, drops what does
 * not match, then sorts the rest with a collator for the same locale. Missing values have a
 * defined outcome, such as a dash for no platform or the distant past for no access date.
 */
#include "account/helpers.h"

#include <qrencode.h>
#include <QCollator>
#include <algorithm>

#include "foundation/format.h"
#include "foundation/text.h"

namespace account {

const QLocale& locale() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
  return portuguese;
}

QString chunked(const QString& text, int n) {
  return Format::grouped(text, n);
}

QString decimalDigits(const QString& text, int max) {
  QString kept;
  // Walking code points rather than QChar units keeps a digit stored as a surrogate pair in one
  // piece.
  for (char32_t c : text.toUcs4()) {
    if (kept.size() >= max) break;
    if (QChar::category(c) != QChar::Number_DecimalDigit) continue;
    const int value = QChar::digitValue(c);
    if (value >= 0 && value <= 9) kept.append(QLatin1Char(char('0' + value)));
  }
  return kept;
}

QString folded(const QString& text) {
  // Compatibility decomposition splits an accented letter into its base and a combining mark,
  // which the loop then drops: "São Paulo" ends as "saopaulo".
  const QString decomposed = locale().toLower(text).normalized(QString::NormalizationForm_KD);
  QString out;
  out.reserve(decomposed.size());
  for (QChar c : decomposed) {
    if (c.isSpace() || c.category() == QChar::Mark_NonSpacing) continue;
    out.append(c);
  }
  return out.toCaseFolded();
}

namespace {
QString counted(qint64 n, const char* one, const char* many) {
  return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(n == 1 ? one : many);
}
}  // namespace

QString relativeTime(const QDateTime& when, const QDateTime& now) {
  const qint64 seconds = when.secsTo(now);
  // A difference of zero counts as past; the sign is kept apart so that the thresholds below work
  // on a positive span.
  const bool past = seconds >= 0;
  const qint64 span = past ? seconds : -seconds;
  auto phrase = [past](const QString& amount) {
    return (past ? QStringLiteral("há ") : QStringLiteral("em ")) + amount;
  };
  if (span < 60) return QStringLiteral("agora");
  if (span < 3600) return phrase(counted(span / 60, "minuto", "minutos"));
  if (span < 86400) return phrase(counted(span / 3600, "hora", "horas"));
  // Days count calendar days, so that last evening reads as yesterday.
  const qint64 days = std::abs(when.toLocalTime().date().daysTo(now.toLocalTime().date()));
  // Zero is possible here: a day lengthened to 25 hours by a clock change can hold both times.
  // Monday 08:00 to Wednesday 07:00 is only 47 hours but counts as two days.
  if (days <= 1) return past ? QStringLiteral("ontem") : QStringLiteral("amanhã");
  if (days < 7) return phrase(counted(days, "dia", "dias"));
  if (days < 30) {
    // Whole weeks, rounded down: 13 days is still one week, 14 is two and 29 is four.
    const qint64 weeks = days / 7;
    if (weeks == 1) return past ? QStringLiteral("semana passada") : QStringLiteral("próxima semana");
    return phrase(counted(weeks, "semana", "semanas"));
  }
  if (days < 365) {
    // A month is taken as 30 days, so 59 days is one month, 60 is two and 364 is twelve.
    const qint64 months = std::max<qint64>(1, days / 30);
    if (months == 1) return past ? QStringLiteral("mês passado") : QStringLiteral("próximo mês");
    return phrase(counted(months, "mês", "meses"));
  }
  const qint64 years = days / 365;
  if (years == 1) return past ? QStringLiteral("ano passado") : QStringLiteral("próximo ano");
  return phrase(counted(years, "ano", "anos"));
}

QString dateTime(const QDateTime& when) {
  const QDateTime local = when.toLocalTime();
  return locale().toString(local.date(), QStringLiteral("d 'de' MMM 'de' yyyy")) + QLatin1Char(' ') +
         locale().toString(local.time(), QStringLiteral("HH:mm"));
}

bool knownDate(const std::optional<QDateTime>& when) {
  return when.has_value() && *when > cloud::distantPast();
}

// Empty pieces are skipped, so "@ana" gives "ana"; a text with nothing but at signs comes back
// unchanged.
QString userPart(const QString& email) {
  for (const QString& piece : email.split(QLatin1Char('@')))
    if (!piece.isEmpty()) return piece;
  return email;
}

QString systemName(const std::optional<QString>& platform) {
  if (!platform) return QStringLiteral("—");
  if (*platform == QLatin1String("darwin")) return QStringLiteral("macOS");
  if (*platform == QLatin1String("windows")) return QStringLiteral("Windows");
  return *platform;
}

}  // namespace account

namespace QRCode {

std::optional<QImage> image(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets libqrencode choose the symbol size. The result belongs to this function, so
  // each return after the null test must free it first.
  QRcode* code = QRcode_encodeData(
      int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  constexpr int scale = 8;
  const int modules = code->width;
  // One bit per pixel, read through the two-entry colour table set below; the allocation can fail
  // and leave a null image.
  QImage out(modules * scale, modules * scale, QImage::Format_Mono);
  if (out.isNull()) {
    QRcode_free(code);
    return std::nullopt;
  }
  out.setColor(0, qRgb(255, 255, 255));
  out.setColor(1, qRgb(0, 0, 0));
  out.fill(0);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit of a module's byte says whether it is dark. The module at x 2, y 1
      // fills pixels 16 to 23 across and 8 to 15 down.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          out.setPixel(x * scale + dx, y * scale + dy, 1);
    }
  }
  QRcode_free(code);
  return out;
}

}  // namespace QRCode

QString rawText(MachineFilter filter) {
  switch (filter) {
    case MachineFilter::online:
      return QStringLiteral("Online");
    case MachineFilter::offline:
      return QStringLiteral("Offline");
    case MachineFilter::all:
      break;
  }
  return QStringLiteral("Todas");
}

QString rawText(MachineOrder order) {
  switch (order) {
    case MachineOrder::name:
      return QStringLiteral("Nome");
    case MachineOrder::recent:
      return QStringLiteral("Último acesso");
    case MachineOrder::status:
      break;
  }
  return QStringLiteral("Online primeiro");
}

namespace machines {

QString title(const cloud::Machine& machine) {
  if (!machine.name.isEmpty()) return machine.name;
  return QStringLiteral("Computador ") + machine.id.right(4);
}

QList<cloud::Machine> filtered(const QList<cloud::Machine>& all, const QString& query, MachineFilter filter,
                               MachineOrder order) {
  const QString needle = account::folded(query);
  QList<cloud::Machine> shown;
  for (const cloud::Machine& machine : all) {
    if (filter == MachineFilter::online && !machine.online) continue;
    if (filter == MachineFilter::offline && machine.online) continue;
    // Folding removes blanks on both sides, so an ID typed in groups, as the list shows it, still
    // matches the ungrouped one.
    if (!needle.isEmpty()) {
      const QString haystack =
          account::folded(title(machine) + machine.id + machine.lastBy.value_or(QString()));
      if (!haystack.contains(needle)) continue;
    }
    shown.append(machine);
  }
  QCollator collator(account::locale());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Runs of digits compare as numbers, which puts "PC 2" before "PC 10".
  collator.setNumericMode(true);
  auto ascending = [&](const cloud::Machine& a, const cloud::Machine& b) {
    return collator.compare(title(a), title(b)) < 0;
  };
  // A machine without an access date gets the earliest one, so it sorts last under the
  // newest-first order.
  auto lastAccess = [](const cloud::Machine& m) { return m.lastAccess.value_or(cloud::distantPast()); };
  switch (order) {
    case MachineOrder::status:
      // The sort is stable, so machines that compare equal keep the order of the incoming list.
      std::stable_sort(shown.begin(), shown.end(), [&](const cloud::Machine& a, const cloud::Machine& b) {
        if (a.online != b.online) return a.online;
        return ascending(a, b);
      });
      break;
    case MachineOrder::name:
      std::stable_sort(shown.begin(), shown.end(), ascending);
      break;
    case MachineOrder::recent:
      std::stable_sort(shown.begin(), shown.end(), [&](const cloud::Machine& a, const cloud::Machine& b) {
        return lastAccess(a) > lastAccess(b);
      });
      break;
  }
  return shown;
}

QString countText(qsizetype shown, qsizetype total) {
  if (shown == total)
    return total == 1 ? QStringLiteral("1 máquina") : QStringLiteral("%1 máquinas").arg(total);
  return QStringLiteral("%1 de %2 máquinas").arg(shown).arg(total);
}

QString noMatchText(const QString& query, MachineFilter filter) {
  if (filter == MachineFilter::all) return QStringLiteral("Nenhuma máquina com “%1”.").arg(query);
  // The two-argument arg() fills both places in one pass, so a "%2" typed in the query is shown as
  // typed and not replaced.
  return QStringLiteral("Nenhuma máquina com “%1” em %2.").arg(query, rawText(filter).toLower());
}

}  // namespace machines
