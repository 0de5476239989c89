/*
 * Turns a file name announced by the remote side into one that can be stored, then creates a new
 * file under it. clean() reduces the text to one bounded path element, candidate() derives
 * numbered variants, and createUnique() walks through them until an exclusive open succeeds.
 * createUnique() does not clean its argument, so an announced name has to pass through clean()
 * first. Lengths are counted in UTF-8 bytes, not in UTF-16 units.
 */
#include "sessionwindow/download_names.h"

#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace download_names {

namespace {

const QString kFallback = QStringLiteral("arquivo");

bool isControl(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F);
}

// The longest prefix of `text` whose UTF-8 form has at most `bytes` bytes, cut between characters.
QString fitBytes(const QString& text, int bytes) {
  int used = 0;
  qsizetype end = 0;
  while (end < text.size()) {
    const bool pair =
        text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
    const qsizetype units = pair ? 2 : 1;
    const char32_t rune =
        pair ? QChar::surrogateToUcs4(text.at(end), text.at(end + 1)) : text.at(end).unicode();
    // "é" counts 2 bytes, "€" 3, and an emoji above U+FFFF 4, although it advances `end` by two
    // units.
    const int length = rune < 0x80 ? 1 : rune < 0x800 ? 2 : rune < 0x10000 ? 3 : 4;
    if (used + length > bytes) break;
    used += length;
    end += units;
  }
  return text.left(end);
}

QString trimTrailingDotsAndBlanks(QString text) {
  while (!text.isEmpty() && (text.back() == u'.' || text.back().isSpace()))
    text.chop(1);
  return text;
}

int utf8Bytes(const QString& text) {
  return static_cast<int>(text.toUtf8().size());
}

}  // namespace

QString clean(const QString& announced) {
  // Without a separator both searches give -1, so mid(0) keeps the whole text. A name that ends in
  // a separator leaves nothing and becomes kFallback.
  const qsizetype cut = std::max(announced.lastIndexOf(u'/'), announced.lastIndexOf(u'\\'));
  const QString last = announced.mid(cut + 1);
  QString name;
  name.reserve(last.size());
  for (qsizetype i = 0; i < last.size(); ++i) {
    const QChar unit = last.at(i);
    if (unit.isHighSurrogate() && i + 1 < last.size() && last.at(i + 1).isLowSurrogate()) {
      name.append(unit).append(last.at(++i));
    } else if (unit.isSurrogate()) {
      name.append(QChar(QChar::ReplacementCharacter));  // a lone half cannot be stored as UTF-8
    } else if (isControl(unit.unicode())) {
      name.append(u'_');
    } else {
      name.append(unit);
    }
  }
  // The cut comes first because it can expose a new trailing dot or blank. Trimming also empties
  // "." and "..".
  name = trimTrailingDotsAndBlanks(fitBytes(name, kMaxNameBytes));
  return name.isEmpty() ? kFallback : name;
}

QString candidate(const QString& name, int counter) {
  if (counter <= 1) return name;
  const QString suffix = QStringLiteral(" (%1)").arg(counter);
  const qsizetype dot = name.lastIndexOf(u'.');
  // A leading dot marks a hidden file, not an extension.
  QString stem = dot > 0 ? name.left(dot) : name;
  QString extension = dot > 0 ? name.mid(dot) : QString();
  // For "foto.jpg" and counter 2 the suffix takes 4 bytes and ".jpg" 4, so the stem may use 242.
  int room = kMaxNameBytes - utf8Bytes(suffix) - utf8Bytes(extension);
  if (room < 1) {
    stem = name;
    extension.clear();
    room = kMaxNameBytes - utf8Bytes(suffix);
  }
  return fitBytes(stem, room) + suffix + extension;
}

vn::Result<CreatedFile> createUnique(const QString& folder, const QString& name) {
  const vn::Error cannotCreate{"Não foi possível criar o arquivo na pasta Downloads."};
  if (!QDir().mkpath(folder)) return cannotCreate;
  for (int counter = 1; counter <= kMaxTries; ++counter) {
    const QString chosen = candidate(name, counter);
    const QString path = QDir(folder).filePath(chosen);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return CreatedFile{fd, path, chosen};
    // Another counter helps only when the name is taken; a missing permission would fail again for
    // the next name.
    if (errno != EEXIST) return cannotCreate;
  }
  return cannotCreate;
}

}  // namespace download_names
