#pragma once
// The session page as the session model sees it: the only way the model reaches the remote
// computer. The native page (native_page.h) speaks the viewer side of the relay protocol behind
// this interface; tests drive the model with a recording fake of it.
//
// Every call is made on the main thread. Fire-and-forget calls return at once and report nothing.
// Awaited calls never answer from inside the call: the callback runs later, on the main thread,
// exactly once, with a loosely typed value (map, list, number, text, bool or null) or an error
// text. A page that is stopped or destroyed answers pending calls with an error or not at all;
// callers guard their callbacks against their own destruction.
//
// Messages the page posts reach the model through `message`, delivered on the main thread, each
// a map with a text "type" (see the bridge table of the session page).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

struct PageResult {
  QVariant value;                // valid only when error is empty
  std::optional<QString> error;  // the page threw
  bool ok() const { return !error.has_value(); }
};
using PageCallback = std::function<void(PageResult)>;

struct PageSettings {
  QString relay;
  QString id;    // the remote machine ID
  QString code;  // the machine password; the page forgets it once the agent proved it
  QString accessKey;
  QString token;  // the account's session token, empty when none
  QString downloadMode = QStringLiteral("chunks");
};

class SessionPage : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~SessionPage() override = default;

  // --- fire-and-forget ---
  virtual void start(const PageSettings& settings) = 0;
  virtual void focus() = 0;
  virtual void stop() = 0;  // closes the connection, drops transfers, then posts "stopped"
  virtual void setFit(bool fit) = 0;
  virtual void setMonitor(int index) = 0;
  virtual void sendCombo(const QStringList& codes) = 0;  // keydown in order, keyup in reverse
  virtual void chat(const QString& text) = 0;
  virtual void download(const QString& remotePath) = 0;
  virtual void setClipboard(const QString& text) = 0;
  virtual void fileCancel() = 0;
  // Ctrl shortcuts go to the remote computer while this is on (Ctrl+Q always quits).
  virtual void setForwardsShortcuts(bool on) = 0;

  // --- awaited ---
  virtual void fileBegin(const QString& name, qint64 size, PageCallback done) = 0;
  virtual void fileChunk(const QByteArray& base64, PageCallback done) = 0;
  virtual void fileEnd(PageCallback done) = 0;
  virtual void listFiles(const QString& path, PageCallback done) = 0;
  virtual void aiInfo(PageCallback done) = 0;
  virtual void aiFrameInfo(PageCallback done) = 0;
  virtual void aiFrame(PageCallback done) = 0;
  virtual void aiInput(const QVariantList& events, PageCallback done) = 0;
  virtual void aiClipboard(PageCallback done) = 0;
  virtual void setClipboardAwaited(const QString& text, PageCallback done) = 0;

  // The widget that shows the remote screen; the window moves it between parents and never
  // recreates it. Null for pages that draw nothing (test fakes).
  virtual QWidget* widget() = 0;

 signals:
  // The page is ready to be started (the counterpart of a finished page load).
  void ready();
  // One message of the page, a map with "type". A "failed" message also carries "cause", a
  // machine-readable reason ("wrongPassword", "refused", "tampered", "unreachable", ...), so that
  // nobody has to match words in its text.
  void message(const QVariantMap& body);
  // Local files dropped on the remote screen, to be uploaded one after the other.
  void filesDropped(const QStringList& localPaths);
};

// Makes the page of a new session; none when the page cannot be made (the application's files
// are missing), which fails the session.
using SessionPageFactory = std::function<std::unique_ptr<SessionPage>()>;
