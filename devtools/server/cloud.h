#pragma once
// The cloud side of the development server: companies, accounts with passwords and TOTP,
// sessions, invitations, machines and the access log, kept in one JSON state file, and the HTTP
// API that the desktop application and the command-line tool call. No network code lives here:
// the server hands in one request at a time (from its single I/O thread) and sends the reply.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/wire/message.h"

namespace vn::devserver {

struct ApiRequest {
  std::string method;
  std::string path;  // below the base, without the leading "/", e.g. "api/devices/123"
  std::string query;
  std::string authorization;
  std::string body;
  std::string peerIp;
};

struct ApiReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool noStore = false;
};

struct Org {
  std::string name;
  std::optional<std::string> accessKey;  // machines registering with this key belong here
};

struct Account {
  std::string email;  // stored in lower case
  std::string org;
  std::string role;          // "dono", "admin", "tecnico"
  std::string status;        // "ativo", "convidado", "bloqueado"
  std::string passwordHash;  // libsodium argon2id string; empty until the first access
  std::string totpSecret;    // base32; the server must compute codes, so it is kept as is
  bool totpConfirmed = false;
  bool canSkipSetup = false;
  bool aiAllowed = false;
  int64_t lastTotpStep = 0;  // a code is accepted once
};

struct Session {
  std::string email;
  int64_t expires = 0;  // unix seconds
};

struct Invite {
  std::string codeHash;
  int64_t expires = 0;
};

struct Machine {
  std::string id;
  std::string name;
  std::string org;
  std::string platform;
  std::string ownerHash;  // SHA-256 of the owner secret that first registered the ID
  std::vector<std::string> fp;
  std::string version;
  int64_t lastAccess = 0;
  std::string lastBy;
  std::vector<std::string> previous;
};

struct AuditEvent {
  int64_t time = 0;
  std::string email;
  std::string ip;
  std::string device;
  std::string action;
  std::optional<int64_t> seconds;
};

struct JoinDecision {
  bool ok = false;
  std::string refusalType;  // "denied" or "error"
  std::string error;
  bool trusted = false;
  std::string email;  // the signed-in account, if any
};

struct CloudOptions {
  std::string stateFile;  // empty: state kept in memory only
  std::string defaultOrg = "Empresa Exemplo";
  std::string accessKey;  // the default company's relay access key
  int sessionDays = 30;
  int inviteHours = 24;
};

class Cloud {
 public:
  explicit Cloud(CloudOptions options);

  // Reads the state file when it exists; makes sure the default company and its key are there.
  Status load();

  ApiReply handleApi(const ApiRequest& request);
  // Test-only helpers under "_devtools/" (accounts, sessions, AI permission, blocking, companies,
  // TOTP codes, clock); the server handles faults and relay state itself.
  ApiReply handleControl(const ApiRequest& request);

  // The relay's questions. Both return the refusal text, if any.
  std::optional<std::string> registerMachine(const wire::Message& registration);
  JoinDecision checkJoin(const wire::Message& join, bool aiMode, bool machineOnline);
  void setOnline(const std::string& id, bool online);
  void recordJoin(const std::string& id, const std::string& email, const std::string& ip, bool aiMode);
  void recordEnd(const std::string& id, const std::string& email, const std::string& ip, int64_t seconds);

  // Creates (or replaces) an account; returns it with its clear password and, when asked, a token.
  struct Created {
    Account account;
    std::string password;
    std::string token;
    std::string uri;  // otpauth:// set-up address
  };
  Result<Created> createAccount(const nlohmann::json& fields);
  // As createAccount, unless the e-mail already has an account: then that one, with no password.
  Result<Created> createAccountIfMissing(const nlohmann::json& fields);

  // Wall clock of the server: real time plus the test offset.
  int64_t now() const;
  void setClockOffset(int64_t seconds) { clockOffset_ = seconds; }
  const std::set<std::string>& online() const { return online_; }
  // How often each account has asked whether it may use AI control, for tests that bound it.
  const std::map<std::string, int>& aiChecks() const { return aiChecks_; }
  const CloudOptions& options() const { return options_; }

 private:
  struct Ticket {
    std::string email;
    int64_t expires = 0;
    int attempts = 0;
  };
  struct Failures {
    int count = 0;
    int64_t until = 0;
  };

  Account* findAccount(const std::string& email);
  Org* findOrg(const std::string& name);
  Machine* findMachine(const std::string& id);
  // The account of a valid bearer token, or the 401 reply.
  Account* authenticate(const ApiRequest& request, ApiReply* refusal);
  bool sees(const Account& account, const std::string& org) const {
    return account.role == "dono" || account.org == org;
  }
  std::string newSession(const std::string& email);
  void revokeSessions(const std::string& email);
  std::string newTicket(const std::string& email);
  nlohmann::ordered_json stepReply(const std::string& ticket, const Account& account, bool invitation);
  bool throttled(const std::string& email);
  void noteFailure(const std::string& email);
  std::string newInvite(const std::string& email);
  void save();
  nlohmann::json toJson() const;
  Status fromJson(const nlohmann::json& state);

  ApiReply login(const ApiRequest& request);
  ApiReply acceptInvite(const ApiRequest& request);
  ApiReply verify(const ApiRequest& request);
  ApiReply logout(const ApiRequest& request);
  ApiReply devices(const ApiRequest& request, Account& account, const std::string& id);
  ApiReply audit(Account& account);
  ApiReply team(const ApiRequest& request, Account& account, const std::string& action);

  CloudOptions options_;
  int64_t clockOffset_ = 0;
  std::vector<Org> orgs_;
  std::vector<Account> accounts_;
  std::map<std::string, Session> sessions_;  // by SHA-256 of the token
  std::map<std::string, Invite> invites_;    // by e-mail
  std::vector<Machine> machines_;
  std::vector<AuditEvent> audit_;          // oldest first
  std::map<std::string, Ticket> tickets_;  // by SHA-256 of the ticket; memory only
  std::map<std::string, Failures> failures_;
  std::set<std::string> online_;
  std::map<std::string, int> aiChecks_;  // by e-mail; memory only
};

// Helpers shared with the server.
std::string sha256Hex(std::string_view data);
std::string randomHex(size_t bytes);
std::string rfc3339(int64_t unixSeconds);
bool isMachineId(std::string_view id);

}  // namespace vn::devserver
