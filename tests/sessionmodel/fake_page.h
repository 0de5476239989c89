/*
 * Lets a test play the page's side of a session by hand. Calls from the model go into one log, and
 * those that carry a callback also join a queue that holds the callback until the test settles it.
 * In the other direction, helpers emit the page's signals and flush Qt's posted events, so queued
 * slots on this thread have run when the helper returns. The queue is first in, first out, so
 * awaited calls must be settled in the order they were made.
 */
#pragma once
// A session page that draws nothing and talks to no relay: it records every call the model makes,
// lets the test post the page's messages and answers awaited calls when the test says so.

#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <deque>
#include <optional>
#include <vector>

#include "sessionwindow/session_page.h"

class FakeSessionPage final : public SessionPage {
 public:
  // Arguments are kept by position, in the order each override passes them to record() or await();
  // tests index into them, so reordering breaks those checks.
  struct Call {
    QString name;
    QVariantList args;
  };
  struct Awaited {
    QString name;
    QVariantList args;
    PageCallback done;
  };

  // --- what the model asked ---
  std::vector<Call> calls;               // every call, fire-and-forget and awaited, in order
  std::deque<Awaited> awaiting;          // awaited calls not answered yet, oldest first
  std::optional<PageSettings> settings;  // from the last start()
  bool forwards = false;
  QWidget* screen = nullptr;

  // Counts over the page's whole life, since the log is never cleared by the fake itself.
  int count(const QString& name) const {
    int n = 0;
    for (const Call& call : calls)
      n += call.name == name ? 1 : 0;
    return n;
  }
  // Returns copies, which stay valid while later calls make the log grow.
  std::vector<Call> named(const QString& name) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }
  QStringList names() const {
    QStringList list;
    for (const Call& call : calls)
      list.append(call.name);
    return list;
  }

  // --- what the page says; delivered the way a real page delivers it (queued) ---
  void post(const QVariantMap& body) {
    // With a queued connection, emit only posts an event; the flush after it delivers the event
    // before the test's next check.
    emit message(body);
    QCoreApplication::sendPostedEvents();
  }
  void post(const QString& type, QVariantMap fields = {}) {
    // Replaces any "type" already in the fields, so the argument wins.
    fields.insert(QStringLiteral("type"), type);
    post(fields);
  }
  void becomeReady() {
    emit ready();
    QCoreApplication::sendPostedEvents();
  }
  void drop(const QStringList& paths) {
    emit filesDropped(paths);
    QCoreApplication::sendPostedEvents();
  }

  // Answers the oldest awaited call; false when none is waiting or it has another name.
  bool answer(const QString& name, const QVariant& value = {}) { return settle(name, PageResult{value, {}}); }
  bool fail(const QString& name, const QString& error) { return settle(name, PageResult{{}, error}); }

  // --- SessionPage ---
  void start(const PageSettings& s) override {
    // The full settings are kept as well, because the log line holds just the six values listed.
    settings = s;
    record(QStringLiteral("start"), {s.relay, s.id, s.code, s.accessKey, s.token, s.downloadMode});
  }
  void focus() override { record(QStringLiteral("focus")); }
  void stop() override { record(QStringLiteral("stop")); }
  void setFit(bool fit) override { record(QStringLiteral("setFit"), {fit}); }
  void setMonitor(int index) override { record(QStringLiteral("setMonitor"), {index}); }
  void sendCombo(const QStringList& codes) override { record(QStringLiteral("sendCombo"), {codes}); }
  void chat(const QString& text) override { record(QStringLiteral("chat"), {text}); }
  void download(const QString& path) override { record(QStringLiteral("download"), {path}); }
  void setClipboard(const QString& text) override { record(QStringLiteral("setClipboard"), {text}); }
  void fileCancel() override { record(QStringLiteral("fileCancel")); }
  void setForwardsShortcuts(bool on) override {
    forwards = on;
    record(QStringLiteral("setForwardsShortcuts"), {on});
  }

  void fileBegin(const QString& name, qint64 size, PageCallback done) override {
    await(QStringLiteral("fileBegin"), {name, size}, std::move(done));
  }
  void fileChunk(const QByteArray& base64, PageCallback done) override {
    await(QStringLiteral("fileChunk"), {base64}, std::move(done));
  }
  void fileEnd(PageCallback done) override { await(QStringLiteral("fileEnd"), {}, std::move(done)); }
  void listFiles(const QString& path, PageCallback done) override {
    await(QStringLiteral("listFiles"), {path}, std::move(done));
  }
  void aiInfo(PageCallback done) override { await(QStringLiteral("aiInfo"), {}, std::move(done)); }
  void aiFrameInfo(PageCallback done) override { await(QStringLiteral("aiFrameInfo"), {}, std::move(done)); }
  void aiFrame(PageCallback done) override { await(QStringLiteral("aiFrame"), {}, std::move(done)); }
  void aiInput(const QVariantList& events, PageCallback done) override {
    // Wrapped in a QVariant so that the whole event list becomes argument 0, rather than being
    // taken as the argument list itself.
    await(QStringLiteral("aiInput"), {QVariant(events)}, std::move(done));
  }
  void aiClipboard(PageCallback done) override { await(QStringLiteral("aiClipboard"), {}, std::move(done)); }
  void setClipboardAwaited(const QString& text, PageCallback done) override {
    await(QStringLiteral("setClipboardAwaited"), {text}, std::move(done));
  }

  // Null unless the test sets screen; the fake never deletes the widget.
  QWidget* widget() override { return screen; }

 private:
  void record(const QString& name, QVariantList args = {}) { calls.push_back({name, std::move(args)}); }
  void await(const QString& name, QVariantList args, PageCallback done) {
    // The log takes its copy before the arguments are moved into the queue; the other way round it
    // would record an empty list.
    record(name, args);
    awaiting.push_back({name, std::move(args), std::move(done)});
  }
  bool settle(const QString& name, PageResult result) {
    // Looks at the oldest call only. On a different name the queue stays as it was and no callback
    // runs, so a test that asserts the result also checks the order.
    if (awaiting.empty() || awaiting.front().name != name) return false;
    Awaited call = std::move(awaiting.front());
    // Removed before the callback runs, because the callback may queue the next call. After aiInfo
    // is answered for a click, for example, the test expects the first aiInput to be the only one
    // waiting.
    awaiting.pop_front();
    call.done(std::move(result));
    QCoreApplication::sendPostedEvents();
    return true;
  }
};
