/*
 * Turns numbers, typed text and relay addresses into the forms the windows need. The functions do
 * not call one another: healthURL() tests only the scheme and the syntax, and the stricter
 * loopback rule of validRelay() is a separate check.
 */
#include "foundation/format.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

QString Format::duration(qint64 seconds) {
  if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
  if (seconds < 3600) return QStringLiteral("%1 min").arg(seconds / 60);
  // For 3725 s, 3725 / 3600 is 1 and 62 % 60 is 2, padded to "1 h 02 min"; leftover seconds are
  // dropped.
  return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'));
}

QString Format::digits(const QString& text, int max) {
  QString kept;
  for (QChar c : text) {
    if (kept.size() >= max) break;
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) kept.append(c);
  }
  return kept;
}

QString Format::grouped(const QString& text, int every) {
  // Also keeps the modulo below from dividing by zero.
  if (every < 1) return text;
  QString out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  qsizetype index = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    // With every = 3, "1234567" gives "123 456 7": blanks go in at indexes 3 and 6.
    if (index > 0 && index % every == 0) out.append(QLatin1Char(' '));
    out.append(QStringView(text).mid(start, end - start));
    start = end;
    ++index;
  }
  return out;
}

std::optional<QUrl> Format::healthURL(const QString& relay) {
  QString http;
  if (relay.startsWith(QLatin1String("wss://"))) {
    // mid(3) drops only "wss" and keeps the "://".
    http = QLatin1String("https") + relay.mid(3);
  } else if (relay.startsWith(QLatin1String("ws://"))) {
    http = QLatin1String("http") + relay.mid(2);
  } else {
    return std::nullopt;
  }
  QUrl url(http + QLatin1String("/health"), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

bool Format::validRelay(const QString& relay) {
  if (relay.startsWith(QLatin1String("wss://")) && relay.size() > 6) return true;
  // \z rather than $: a trailing line break must not slip through.
  static const QRegularExpression loopback(QStringLiteral(R"(^ws://(127\.0\.0\.1|localhost):[0-9]+/?\z)"));
  return loopback.match(relay).hasMatch();
}
