/*
 * Signs a user in to the cloud account, keeps the session token and loads the company's data. A
 * stored token or a password leads to requests that move the stage on, and the lists load only
 * once the stage is signedIn. The same token lives in memory, where each request picks it up, and
 * in the keyring, with a persistent signed-out mark that overrules the keyring copy at the next
 * start. Replies come back asynchronously, so several handlers compare the token they started with
 * to the current one before they apply anything. User actions that show progress go through one
 * wrapper, which stays busy until their completion is called.
 */
#include "foundation/account_store.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include "foundation/keychain.h"

namespace {

const QString kExpiredInRun = QStringLiteral("Sessão expirada. Entre de novo.");
const QString kExpiredOnRefresh = QStringLiteral("Sua sessão expirou. Entre de novo.");
const QString kNoConnection = QStringLiteral("Sem conexão com o servidor.");
const QString kInvalidReply = QStringLiteral("Resposta inválida do servidor.");

// Runs `done` unless the caller that asked has gone away in the meantime.
template <typename... Args>
std::function<void(Args...)> guarded(QObject* context, std::function<void(Args...)> done) {
  // An empty callback becomes a no-op, so the methods below can call the result without testing it
  // first.
  if (!done) return [](Args...) {};
  if (!context) return done;
  // QPointer turns null when the object is destroyed, and it is tested at the moment of the call,
  // so a context that dies while a request is out is noticed.
  QPointer<QObject> alive(context);
  return [alive, done = std::move(done)](Args... args) {
    if (alive) done(std::forward<Args>(args)...);
  };
}

}  // namespace

// The store is made once, has no parent and is never deleted, so references to it stay valid until
// the process ends.
AccountStore& AccountStore::shared() {
  static AccountStore* store = [] {
    auto* made = new AccountStore(Options{});
    // The first caller may be on another thread. Queued work runs on the thread the object belongs
    // to, so the store is moved to the application's thread. Without an application object it
    // stays where it was made.
    if (QCoreApplication::instance() && made->thread() != QCoreApplication::instance()->thread())
      made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return *store;
}

AccountStore::SignedOutMark AccountStore::settingsSignedOutMark() {
  // Static, so that the two lambdas can use it without a capture after this function has returned.
  static const QString key = QStringLiteral("signedOut");
  return {[] {
            // QSettings' file format gives a stored flag back as text.
            const QVariant value = QSettings().value(key);
            // A key that was never written gives an invalid QVariant, whose text is empty, so it
            // reads as not signed out.
            return value.typeId() == QMetaType::Bool ? value.toBool()
                                                     : value.toString() == QLatin1String("true");
          },
          [](bool set) {
            QSettings settings;
            if (set) {
              settings.setValue(key, true);
            } else {
              // Clearing removes the key instead of storing false; an absent key reads the same.
              settings.remove(key);
            }
            // Written out at once rather than at some later turn of the event loop, so the mark
            // holds even if the process ends right after a sign-out.
            settings.sync();
          }};
}

AccountStore::AccountStore(Options options, QObject* parent)
    : QObject(parent),
      client_(std::move(options.relaySetting), this),
      signedOut_(std::move(options.signedOut)) {
  client_.setTimeout(options.timeout);
}

void AccountStore::storeToken(const QString& token) {
  // The number ties the keyring's answer to this write. If this is write 1 and a sign-out raises
  // the counter to 2 before the answer comes, 1 no longer matches and the signed-out mark stays
  // set.
  const quint64 write = ++tokenWrites_;
  Keychain::saveSession(token, this, [this, write](bool stored) {
    // A sign-out is undone only by a newer token that the keyring really holds.
    if (stored && write == tokenWrites_) signedOut_.set(false);
  });
}

void AccountStore::forgetStoredToken() {
  // Counts as a write too, so that a save still on its way can't clear the signed-out mark when it
  // succeeds late.
  ++tokenWrites_;
  Keychain::deleteSession();
}

bool AccountStore::isManager() const {
  // The role is empty after a sign-out, which makes this false.
  return role_ == QLatin1String("dono") || role_ == QLatin1String("admin");
}

// Every assignment notifies, equal value or not: views rely on it to redraw.
void AccountStore::setStage(Stage stage) {
  // The value is stored before either signal goes out, so a directly connected slot already reads
  // the new one. The other setters keep the same order.
  stage_ = std::move(stage);
  emit stageChanged();
  emit changed();
}
void AccountStore::setEmail(QString email) {
  email_ = std::move(email);
  emit emailChanged();
  emit changed();
}
void AccountStore::setOrg(QString org) {
  org_ = std::move(org);
  emit orgChanged();
  emit changed();
}
void AccountStore::setRole(QString role) {
  role_ = std::move(role);
  emit roleChanged();
  emit changed();
}
void AccountStore::setTeam(QList<Member> team) {
  team_ = std::move(team);
  emit teamChanged();
  emit changed();
}
void AccountStore::setMachines(QList<Machine> machines) {
  machines_ = std::move(machines);
  emit machinesChanged();
  emit changed();
}
void AccountStore::setAudit(QList<AuditEvent> audit) {
  audit_ = std::move(audit);
  emit auditChanged();
  emit changed();
}
void AccountStore::setError(std::optional<QString> error) {
  error_ = std::move(error);
  emit errorChanged();
  emit changed();
}
void AccountStore::setBusy(bool busy) {
  busy_ = busy;
  emit busyChanged();
  emit changed();
}

// The queued connection defers the work even when the caller is already on the store's thread, so
// it starts only after control has returned to the event loop. With the store as context, work
// still pending is dropped if the store is destroyed.
void AccountStore::task(std::function<void()> work) {
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// The error is cleared and busy is raised before this returns, while the operation itself starts
// in a later turn. The operation must call its completion on every path, success included, because
// nothing else lowers busy again.
void AccountStore::run(Operation operation) {
  setError(std::nullopt);
  setBusy(true);
  task([this, operation = std::move(operation)] {
    operation([this](std::optional<APIError> failure) {
      if (failure) {
        // Only a message failure shows its own text. Decoding errors are turned into the platform
        // kind, so they appear as the connection text. An unauthorized reply here only sets the
        // error; ending the session is left to refresh.
        switch (failure->kind) {
          case APIError::Kind::message:
            setError(failure->text);
            break;
          case APIError::Kind::unauthorized:
            setError(kExpiredInRun);
            break;
          case APIError::Kind::platform:
            setError(kNoConnection);
            break;
        }
      }
      setBusy(false);
    });
  });
}

// A token passed in wins over the current one. Logout needs this, because it has already cleared
// token_ when its request is made.
void AccountStore::callRaw(const QString& method, const QString& path, const std::optional<QJsonObject>& body,
                           const std::optional<QString>& token,
                           std::function<void(Outcome<QByteArray>)> done) {
  // The token is read once, now: a sign-out while this is on the way does not change it.
  client_.exchange(method, path, body, token ? token : token_, std::move(done));
}

// Adds decoding to callRaw and always uses the current token. Transport failures pass through
// unchanged, while a body that doesn't decode becomes a platform failure, so callers have a single
// failure path to handle.
template <typename T, typename Decode>
void AccountStore::call(const QString& method, const QString& path, const std::optional<QJsonObject>& body,
                        Decode decode, std::function<void(Outcome<T>)> done) {
  callRaw(method, path, body, std::nullopt, [decode, done = std::move(done)](Outcome<QByteArray> raw) {
    if (!raw.ok()) return done(Outcome<T>::failure(raw.error));
    vn::Result<T> decoded = decode(*raw.value);
    if (!decoded)
      return done(Outcome<T>::failure(APIError::platform(QString::fromStdString(decoded.error().text))));
    done(Outcome<T>::success(std::move(decoded).value()));
  });
}

namespace {

using OptionalTextMap = std::optional<cloud::TextMap>;

// The result has two layers: the decoding can fail, or succeed without a value. Callers must test
// both before they read the map.
vn::Result<OptionalTextMap> decodeOptionalTextMap(const QByteArray& body) {
  return cloud::decodeOrNull<cloud::TextMap>(body, cloud::decodeTextMap);
}
vn::Result<cloud::TextMap> decodeTextMapBody(const QByteArray& body) {
  return cloud::decodeBody<cloud::TextMap>(body, cloud::decodeTextMap);
}
vn::Result<QList<cloud::Machine>> decodeMachines(const QByteArray& body) {
  return cloud::decodeBody<QList<cloud::Machine>>(
      body, [](const QJsonValue& v) { return cloud::decodeList(v, cloud::decodeMachine); });
}
vn::Result<QList<cloud::AuditEvent>> decodeAudit(const QByteArray& body) {
  return cloud::decodeBody<QList<cloud::AuditEvent>>(
      body, [](const QJsonValue& v) { return cloud::decodeList(v, cloud::decodeAuditEvent); });
}
vn::Result<std::optional<QList<cloud::Member>>> decodeTeam(const QByteArray& body) {
  return cloud::decodeOrNull<QList<cloud::Member>>(
      body, [](const QJsonValue& v) { return cloud::decodeList(v, cloud::decodeMember); });
}
vn::Result<std::optional<cloud::AIPermission>> decodePermission(const QByteArray& body) {
  return cloud::decodeOrNull<cloud::AIPermission>(body, cloud::decodeAIPermission);
}

}  // namespace

// ---- Sign-in ----

void AccountStore::restore() {
  // Only the initial stage may restore, so calling this again after a sign-in or sign-out does
  // nothing.
  if (stage_.kind != Stage::Kind::checking) return;
  if (signedOut_.isSet()) {
    // The user signed out last time; whatever token the keyring still holds goes now, unread.
    forgetStoredToken();
    setStage(Stage::signedOut());
    return;
  }
  Keychain::readSession(this, [this](std::optional<QString> stored) { restoreWith(stored); });
}

void AccountStore::restoreWith(const std::optional<QString>& stored) {
  // The keyring answers later, and the stage may have moved on by then; a late answer must not
  // replace a newer session.
  if (stage_.kind != Stage::Kind::checking) return;
  if (!stored) {
    setStage(Stage::signedOut());
    return;
  }
  // Set before the request is queued, because callRaw takes the token from here. The stage remains
  // checking until the server has confirmed the account.
  token_ = stored;
  task([this] {
    call<OptionalTextMap>(QStringLiteral("GET"), QStringLiteral("api/me"), std::nullopt,
                          decodeOptionalTextMap, [this](Outcome<OptionalTextMap> me) {
                            // The first test guards the second: the value is looked at only after
                            // a successful reply, which may still carry no account.
                            if (!me.ok() || !me.value->has_value()) {
                              // An unusable stored session is forgotten quietly; the next start signs in
                              // anew.
                              forgetStoredToken();
                              token_.reset();
                              setStage(Stage::signedOut());
                              return;
                            }
                            const cloud::TextMap& account = **me.value;
                            setEmail(account.value(QStringLiteral("email")));
                            setOrg(account.value(QStringLiteral("org")));
                            setRole(account.value(QStringLiteral("role")));
                            // The account fields are filled first, so observers of the signedIn
                            // stage find them ready. The stage must in turn precede refresh, which
                            // does nothing in any other stage.
                            setStage(Stage::signedIn());
                            refresh();
                          });
  });
}

// Both ways of signing in share this first step. Success yields no session token yet, only a
// ticket in the code stage, which verify later exchanges.
void AccountStore::signIn(const QString& path, const QJsonObject& body, bool setupAlwaysOffered) {
  run([this, path, body, setupAlwaysOffered](Completion finish) {
    callRaw(QStringLiteral("POST"), path, body, std::nullopt,
            [this, setupAlwaysOffered, finish](Outcome<QByteArray> raw) {
              if (!raw.ok()) return finish(raw.error);
              auto step = cloud::decodeBody<cloud::Step>(*raw.value, cloud::decodeStep);
              if (!step) return finish(APIError::platform(QString::fromStdString(step.error().text)));
              // Decides whether the set-up address is passed on. For a login whose reply leaves
              // out the setup flag this is false and the address is dropped; for an invitation it
              // is true whatever the flag says.
              const bool offerSetup = setupAlwaysOffered || step->setup.value_or(false);
              setStage(Stage::code(step->ticket, offerSetup ? step->uri : std::nullopt, step->secret,
                                   step->canSkipSetup.value_or(false)));
              finish(std::nullopt);
            });
  });
}

void AccountStore::login(const QString& email, const QString& password) {
  signIn(QStringLiteral("api/auth/login"), QJsonObject{{"email", email}, {"password", password}}, false);
}

void AccountStore::acceptInvite(const QString& email, const QString& code, const QString& password) {
  // A first access always offers the authenticator set-up when the reply carries an address.
  signIn(QStringLiteral("api/auth/invite"),
         QJsonObject{{"email", email}, {"code", code}, {"password", password}}, true);
}

void AccountStore::verify(const QString& code, bool skipSetup) {
  // Outside the code stage there is no ticket to exchange, so the call is ignored without touching
  // error or busy.
  if (!stage_.isCode()) return;
  // Copied now, because the operation runs in a later turn, when the stage may already have been
  // replaced.
  const QString ticket = stage_.ticket;
  run([this, ticket, code, skipSetup](Completion finish) {
    const QJsonObject body{{"ticket", ticket}, {"code", code}, {"skipSetup", skipSetup}};
    call<cloud::TextMap>(QStringLiteral("POST"), QStringLiteral("api/auth/verify"), body, decodeTextMapBody,
                         [this, finish](Outcome<cloud::TextMap> reply) {
                           if (!reply.ok()) return finish(reply.error);
                           // Reported as a message failure so that run shows this very text; a
                           // platform failure would be shown as a lost connection.
                           if (!reply.value->contains(QStringLiteral("token")))
                             return finish(APIError::message(kInvalidReply));
                           // Must come before the api/me request below, which sends the current
                           // token.
                           token_ = reply.value->value(QStringLiteral("token"));
                           storeToken(*token_);
                           setEmail(reply.value->value(QStringLiteral("email")));
                           setOrg(reply.value->value(QStringLiteral("org")));
                           call<OptionalTextMap>(QStringLiteral("GET"), QStringLiteral("api/me"),
                                                 std::nullopt, decodeOptionalTextMap,
                                                 [this, finish](Outcome<OptionalTextMap> me) {
                                                   // The role is a nicety here: failing to read it does not
                                                   // fail the sign-in.
                                                   if (me.ok() && me.value->has_value())
                                                     setRole((*me.value)->value(QStringLiteral("role")));
                                                   // Set before refresh, which would otherwise return
                                                   // at once and load nothing.
                                                   setStage(Stage::signedIn());
                                                   // Busy lasts until the lists have been tried. The
                                                   // completion reports no failure even if refresh
                                                   // ended the session, so the expiry text that refresh
                                                   // set stays visible.
                                                   refresh(nullptr, [finish] { finish(std::nullopt); });
                                                 });
                         });
  });
}

void AccountStore::cancelCode() {
  // Replacing the whole stage also drops the ticket, set-up address and secret it carried. Nothing
  // is sent to the server.
  setStage(Stage::signedOut());
}

void AccountStore::logout() {
  // Kept aside because the farewell request below still needs the token after it has been cleared.
  const std::optional<QString> ended = token_;
  // Clearing the token also makes the replies of any refresh still under way count as stale.
  token_.reset();
  // Marked first: should the keyring not let the token go now, no later start may use it.
  signedOut_.set(true);
  forgetStoredToken();
  // The company's data is emptied before the stage changes, so views that react to signedOut no
  // longer find the old account's lists or role.
  setMachines({});
  setAudit({});
  setTeam({});
  setRole(QString());
  setStage(Stage::signedOut());
  if (ended) {
    // Telling the cloud is a courtesy: nothing waits for it and its outcome is ignored.
    task([this, ended] {
      // The ended token is passed explicitly, since by the time this task runs token_ is empty or
      // may belong to a new sign-in.
      callRaw(QStringLiteral("POST"), QStringLiteral("api/auth/logout"), std::nullopt, ended,
              [](Outcome<QByteArray>) {});
    });
  }
}

// ---- Company data ----

void AccountStore::refresh(QObject* context, std::function<void()> done) {
  // From here on every path must end in finish, since run's completion may be waiting behind it.
  auto finish = guarded(context, std::move(done));
  if (stage_.kind != Stage::Kind::signedIn) {
    finish();
    return;
  }
  // An answer to a session that has ended meanwhile (sign-out, or another sign-in) speaks for that
  // old session only: it must neither fill the new one's lists nor sign the new one out.
  const std::optional<QString> asked = token_;
  // With "A" asked, a sign-out leaves no token and a new sign-in leaves "B"; both differ from "A",
  // so the reply is discarded.
  auto stale = [this, asked] { return token_ != asked; };
  // Only an unauthorized reply ends the session. The waiting caller is told last, when the stage
  // and the error are already final.
  auto expired = [this, finish] {
    logout();
    setError(kExpiredOnRefresh);
    finish();
  };
  // The two requests run one after the other. A failure here other than unauthorized skips the
  // access log as well and leaves both lists as they were.
  call<QList<Machine>>(QStringLiteral("GET"), QStringLiteral("api/devices"), std::nullopt, decodeMachines,
                       [this, finish, expired, stale](Outcome<QList<Machine>> machines) {
                         if (stale()) return finish();
                         if (!machines.ok()) {
                           if (machines.error.kind == APIError::Kind::unauthorized) return expired();
                           return finish();
                         }
                         setMachines(std::move(*machines.value));
                         call<QList<AuditEvent>>(
                             QStringLiteral("GET"), QStringLiteral("api/audit"), std::nullopt, decodeAudit,
                             [this, finish, expired, stale](Outcome<QList<AuditEvent>> audit) {
                               // Checked again because the session may also have ended during this
                               // second wait.
                               if (stale()) return finish();
                               if (!audit.ok()) {
                                 if (audit.error.kind == APIError::Kind::unauthorized) return expired();
                                 return finish();
                               }
                               setAudit(std::move(*audit.value));
                               finish();
                             });
                       });
}

void AccountStore::refreshTeam(QObject* context, std::function<void()> done) {
  auto finish = guarded(context, std::move(done));
  // The team is requested for managers only; for others the callback runs at once and the list is
  // left alone.
  if (stage_.kind != Stage::Kind::signedIn || !isManager()) {
    finish();
    return;
  }
  const std::optional<QString> asked = token_;
  call<std::optional<QList<Member>>>(QStringLiteral("GET"), QStringLiteral("api/team"), std::nullopt,
                                     decodeTeam,
                                     [this, finish, asked](Outcome<std::optional<QList<Member>>> team) {
                                       // Another session's team is not this one's (see refresh).
                                       if (token_ != asked) return finish();
                                       if (team.ok() && team.value->has_value()) {
                                         setTeam(std::move(**team.value));
                                       } else {
                                         setTeam(team_);  // observers hear of it; the content stays
                                       }
                                       finish();
                                     });
}

// Works outside run, so busy is not raised and the outcome goes to the callback: the code on
// success, nothing on failure, with the reason in the error property.
void AccountStore::inviteLike(const QString& path, const QJsonObject& body, QObject* context,
                              std::function<void(std::optional<QString>)> done) {
  auto finish = guarded(context, std::move(done));
  setError(std::nullopt);
  call<cloud::TextMap>(
      QStringLiteral("POST"), path, body, decodeTextMapBody, [this, finish](Outcome<cloud::TextMap> reply) {
        if (!reply.ok()) {
          setError(reply.error.kind == APIError::Kind::message ? reply.error.text : kNoConnection);
          return finish(std::nullopt);
        }
        // Stays empty when the reply carries no code. The caller then gets the same empty value as
        // after a failure, but no error is set here.
        std::optional<QString> code;
        if (reply.value->contains(QStringLiteral("invite")))
          code = reply.value->value(QStringLiteral("invite"));
        // The code is handed over only after the team reload has ended, whether or not that
        // succeeded. No context is needed, as finish already carries the caller's guard.
        refreshTeam(nullptr, [finish, code] { finish(code); });
      });
}

void AccountStore::invite(const QString& email, const QString& org, const QString& role, QObject* context,
                          std::function<void(std::optional<QString>)> done) {
  inviteLike(QStringLiteral("api/team/invite"), QJsonObject{{"email", email}, {"org", org}, {"role", role}},
             context, std::move(done));
}

void AccountStore::resetAccess(const QString& email, QObject* context,
                               std::function<void(std::optional<QString>)> done) {
  inviteLike(QStringLiteral("api/team/reset"), QJsonObject{{"email", email}}, context, std::move(done));
}

void AccountStore::setBlocked(const QString& email, bool blocked) {
  run([this, email, blocked](Completion finish) {
    const QString path = blocked ? QStringLiteral("api/team/block") : QStringLiteral("api/team/unblock");
    callRaw(QStringLiteral("POST"), path, QJsonObject{{"email", email}}, std::nullopt,
            [this, finish](Outcome<QByteArray> reply) {
              if (!reply.ok()) return finish(reply.error);
              // The list is reloaded from the server rather than edited here, and busy lasts until
              // that is over. A failed reload still counts as success, because the change itself
              // went through.
              refreshTeam(nullptr, [finish] { finish(std::nullopt); });
            });
  });
}

void AccountStore::rename(const QString& machineID, const QString& name) {
  run([this, machineID, name](Completion finish) {
    callRaw(QStringLiteral("PATCH"), QStringLiteral("api/devices/") + CloudClient::pathSegment(machineID),
            QJsonObject{{"name", name}}, std::nullopt, [this, finish](Outcome<QByteArray> reply) {
              if (!reply.ok()) return finish(reply.error);
              refresh(nullptr, [finish] { finish(std::nullopt); });
            });
  });
}

void AccountStore::remove(const QString& machineID) {
  // The remembered password goes first, whatever the cloud later says.
  Keychain::deleteMachineCode(machineID);
  // The machine leaves the list only through the reload after a successful reply; on failure it
  // stays listed and the error is shown.
  run([this, machineID](Completion finish) {
    callRaw(QStringLiteral("DELETE"), QStringLiteral("api/devices/") + CloudClient::pathSegment(machineID),
            std::nullopt, std::nullopt, [this, finish](Outcome<QByteArray> reply) {
              if (!reply.ok()) return finish(reply.error);
              refresh(nullptr, [finish] { finish(std::nullopt); });
            });
  });
}

// ---- AI permission ----

bool AccountStore::aiPreconditionsHold(const QString& token, const QString& normalizedRelay) const {
  // The empty token is refused explicitly, so it can't match even if the stored one were empty
  // too.
  if (stage_.kind != Stage::Kind::signedIn || token.isEmpty() || !token_ || *token_ != token) return false;
  const auto base = client_.base();
  // The comparison is exact text, so the caller must pass the address in the form that allowsAI
  // produces.
  return base && base->text == normalizedRelay;
}

void AccountStore::allowsAI(const QString& token, const QString& relay, QObject* context,
                            std::function<void(bool)> done) {
  auto answer = guarded(context, std::move(done));
  QString normalized = relay;
  while (normalized.startsWith(QLatin1Char('/')))
    normalized.remove(0, 1);
  while (normalized.endsWith(QLatin1Char('/')))
    normalized.chop(1);
  if (normalized.startsWith(QLatin1String("wss:"))) {
    normalized.replace(0, 4, QStringLiteral("https:"));
  } else if (normalized.startsWith(QLatin1String("ws:"))) {
    normalized.replace(0, 3, QStringLiteral("http:"));
  }
  if (!aiPreconditionsHold(token, normalized)) {
    // No request is made, but the refusal is still delivered in a later turn, so the callback
    // doesn't run inside this call.
    task([answer] { answer(false); });
    return;
  }
  call<std::optional<cloud::AIPermission>>(
      QStringLiteral("GET"), QStringLiteral("api/me/ai"), std::nullopt, decodePermission,
      [this, token, normalized, answer](Outcome<std::optional<cloud::AIPermission>> reply) {
        // Every doubtful outcome counts as a no: a failed request, a reply without a permission,
        // or one that denies it.
        if (!reply.ok() || !reply.value->has_value() || !(*reply.value)->aiAllowed) return answer(false);
        // The world may have moved while the question was out: a sign-out, another account or
        // another server makes the yes count for nothing.
        answer(aiPreconditionsHold(token, normalized));
      });
}
