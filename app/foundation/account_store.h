#pragma once
// The one store of the signed-in cloud account: the sign-in stage, the account's e-mail, company and
// role, the company's team, machines and access log, the last error and a busy flag, each published
// as a Qt property with a change signal (emitted on every assignment, equal or not). It lives on the
// main thread; its cloud requests run asynchronously, several may be in flight at once, and their
// results are applied on the main thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "foundation/cloud_client.h"
#include "foundation/records.h"

class AccountStore final : public QObject {
  Q_OBJECT
  Q_PROPERTY(AccountStore::Stage stage READ stage NOTIFY stageChanged)
  Q_PROPERTY(QString email READ email NOTIFY emailChanged)
  Q_PROPERTY(QString org READ org NOTIFY orgChanged)
  Q_PROPERTY(QString role READ role NOTIFY roleChanged)
  Q_PROPERTY(QList<cloud::Member> team READ team NOTIFY teamChanged)
  Q_PROPERTY(QList<cloud::Machine> machines READ machines NOTIFY machinesChanged)
  Q_PROPERTY(QList<cloud::AuditEvent> audit READ audit NOTIFY auditChanged)
  Q_PROPERTY(std::optional<QString> error READ error WRITE setError NOTIFY errorChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool isManager READ isManager NOTIFY roleChanged)

 public:
  using Machine = cloud::Machine;
  using AuditEvent = cloud::AuditEvent;
  using Member = cloud::Member;

  struct Stage {
    enum class Kind { code, checking, signedOut, signedIn };
    Kind kind = Kind::checking;
    // Meaningful in the code stage only.
    QString ticket;
    std::optional<QString> setupURI;
    std::optional<QString> secret;
    bool optional = false;

    static Stage code(QString ticket, std::optional<QString> setupURI, std::optional<QString> secret,
                      bool optional) {
      return {Kind::code, std::move(ticket), std::move(setupURI), std::move(secret), optional};
    }
    static Stage checking() { return {Kind::checking, {}, {}, {}, false}; }
    static Stage signedOut() { return {Kind::signedOut, {}, {}, {}, false}; }
    static Stage signedIn() { return {Kind::signedIn, {}, {}, {}, false}; }
    bool isCode() const { return kind == Kind::code; }
    bool operator==(const Stage&) const = default;
  };

  // Remembers, across runs, that the user signed out and no newer token has reached the keyring
  // since: a token the keyring kept through the sign-out (locked, unreachable) must never sign
  // anyone in again.
  struct SignedOutMark {
    std::function<bool()> isSet;
    std::function<void(bool)> set;
  };
  // The mark as the flag "signedOut" in the application's QSettings.
  static SignedOutMark settingsSignedOutMark();

  struct Options {
    // The user default "relay"; by default read from the application's QSettings.
    CloudClient::RelaySetting relaySetting = &CloudClient::settingsRelay;
    std::chrono::milliseconds timeout{15000};
    SignedOutMark signedOut = settingsSignedOutMark();
  };

  // The application's one store, made on first use.
  static AccountStore& shared();

  explicit AccountStore(Options options, QObject* parent = nullptr);
  AccountStore() : AccountStore(Options{}) {}

  const Stage& stage() const { return stage_; }
  const QString& email() const { return email_; }
  const QString& org() const { return org_; }
  const QString& role() const { return role_; }
  const QList<Member>& team() const { return team_; }
  const QList<Machine>& machines() const { return machines_; }
  const QList<AuditEvent>& audit() const { return audit_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  // The cloud session token; current only while the stage is signedIn.
  const std::optional<QString>& token() const { return token_; }
  // "dono" and "admin", exactly.
  bool isManager() const;

  // Views clear the shown error by writing nothing.
  void setError(std::optional<QString> error);

  // Sign-in.
  void restore();
  void login(const QString& email, const QString& password);
  void acceptInvite(const QString& email, const QString& code, const QString& password);
  void verify(const QString& code, bool skipSetup);
  void cancelCode();
  void logout();

  // Company data. `done` callbacks run on the main thread and are skipped once `context` is gone
  // (a null context means "always run").
  void refresh(QObject* context = nullptr, std::function<void()> done = {});
  void refreshTeam(QObject* context = nullptr, std::function<void()> done = {});
  void invite(const QString& email, const QString& org, const QString& role, QObject* context,
              std::function<void(std::optional<QString>)> done);
  void resetAccess(const QString& email, QObject* context, std::function<void(std::optional<QString>)> done);
  void setBlocked(const QString& email, bool blocked);
  void rename(const QString& machineID, const QString& name);
  void remove(const QString& machineID);

  // True only when the signed-in account, with exactly this token and on the server of this relay
  // address, allows AI control; re-checked after the cloud's answer. Never fails: false instead.
  void allowsAI(const QString& token, const QString& relay, QObject* context, std::function<void(bool)> done);

  // The API base the store talks to (exposed for the settings window and tests).
  std::optional<CloudClient::Base> base() const { return client_.base(); }

 signals:
  void stageChanged();
  void emailChanged();
  void orgChanged();
  void roleChanged();
  void teamChanged();
  void machinesChanged();
  void auditChanged();
  void errorChanged();
  void busyChanged();
  // After any of the above, for views that simply redraw.
  void changed();

 private:
  using Completion = std::function<void(std::optional<APIError>)>;
  using Operation = std::function<void(Completion)>;

  void setStage(Stage stage);
  void setEmail(QString email);
  void setOrg(QString org);
  void setRole(QString role);
  void setTeam(QList<Member> team);
  void setMachines(QList<Machine> machines);
  void setAudit(QList<AuditEvent> audit);
  void setBusy(bool busy);

  // Clears the error, sets busy, runs `operation` in a main-thread task and turns its failure into text.
  void run(Operation operation);
  // Runs `work` later on the main thread, as a task of its own.
  void task(std::function<void()> work);

  void callRaw(const QString& method, const QString& path, const std::optional<QJsonObject>& body,
               const std::optional<QString>& token, std::function<void(Outcome<QByteArray>)> done);
  template <typename T, typename Decode>
  void call(const QString& method, const QString& path, const std::optional<QJsonObject>& body, Decode decode,
            std::function<void(Outcome<T>)> done);

  void signIn(const QString& path, const QJsonObject& body, bool setupAlwaysOffered);
  void inviteLike(const QString& path, const QJsonObject& body, QObject* context,
                  std::function<void(std::optional<QString>)> done);
  bool aiPreconditionsHold(const QString& token, const QString& normalizedRelay) const;
  void restoreWith(const std::optional<QString>& stored);
  void storeToken(const QString& token);
  void forgetStoredToken();

  CloudClient client_;
  Stage stage_ = Stage::checking();
  QString email_;
  QString org_;
  QString role_;
  QList<Member> team_;
  QList<Machine> machines_;
  QList<AuditEvent> audit_;
  std::optional<QString> error_;
  bool busy_ = false;
  std::optional<QString> token_;
  SignedOutMark signedOut_;
  // Counts the writes of the stored token, so that only the outcome of the latest one counts.
  quint64 tokenWrites_ = 0;
};

Q_DECLARE_METATYPE(AccountStore::Stage)
