#pragma once
// The loopback relay and cloud API (varnelo-devserver) for tests, in one line:
//
//   vn::testing::DevServer server;                       // plain ws:// + http://, seeded owner
//   auto tech = server.createAccount({.email = "t@x.com", .role = "tecnico", .aiAllowed = true});
//   agent.start(server.relayUrl(), server.accessKey());
//
// The server runs as a child process on 127.0.0.1 port 0 with its state file in a private
// TempDir; it is killed and reaped when the object goes. Test-only control calls (accounts,
// sessions, AI permission, faults, clock offset, state) go to its loopback control listener.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vn::testing {

struct DevServerOptions {
  // Relay access key that registrations and joins must carry.
  std::string accessKey = "chave-de-teste";
  // Serve https:// and wss:// with this certificate chain and key (PEM files). The clients must
  // trust its issuer, e.g. through SSL_CERT_FILE. Empty: plain http:// and ws://.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Host name used in relayUrl()/apiBase() (must match the certificate when TLS is on).
  std::string host = "127.0.0.1";
  // Path prefix of every route, e.g. "/remote" (empty: routes at the root).
  std::string basePath;
  // Seed a first owner ("dono") account, available as owner().
  bool seedOwner = true;
  // Use this state file instead of a fresh one in the fixture's TempDir (to test persistence).
  std::string stateFile;
  // Extra command-line flags for the server.
  std::vector<std::string> extraArgs;
  std::chrono::milliseconds startLimit{10000};
};

struct DevAccount {
  std::string email;
  std::string password;
  std::string org;
  std::string role;    // "dono", "admin" or "tecnico"
  std::string secret;  // TOTP secret (base32)
  std::string uri;     // otpauth:// set-up address
  std::string token;   // a signed-in session token (filled by createAccount and signIn)
};

struct NewAccount {
  std::string email;
  std::string role = "tecnico";
  std::string org;       // empty: the seeded owner's company
  std::string password;  // empty: a random one, returned in DevAccount::password
  bool aiAllowed = false;
  bool totpConfirmed = true;  // false: the next sign-in answers setup true with uri and secret
  bool canSkipSetup = false;  // the sign-in may skip the authenticator step
  bool signIn = true;         // also open a session and return its token
};

struct ControlReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json() const;                        // the body parsed (throws if it is not JSON)
  std::string header(const std::string& name) const;  // first of that name (any case), or empty
};

class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "127.0.0.1:PORT" of the main listener.
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "ws://127.0.0.1:PORT[/base]" or "wss://host:PORT[/base]": what agents and viewers are given.
  std::string relayUrl() const;
  // "http://..." or "https://...": the cloud API base (relay address with the HTTP scheme).
  std::string apiBase() const;
  const std::string& accessKey() const { return options_.accessKey; }
  const std::string& stateFile() const { return stateFile_; }
  // The seeded owner (with a session token), when DevServerOptions::seedOwner.
  const DevAccount& owner() const { return owner_; }

  // Accounts and sessions, without going through the authenticator.
  DevAccount createAccount(const NewAccount& account);
  std::string signIn(const std::string& email);  // a new session token
  void setAiAllowed(const std::string& email, bool allowed);
  void setBlocked(const std::string& email, bool blocked);
  // A company with its own relay access key (machines registered with that key belong to it).
  void addOrg(const std::string& name, const std::string& accessKey);
  // The authenticator code of an account at the server's current (offset) time.
  std::string totpCode(const std::string& email);

  // Faults (see devtools/server/README.md for the JSON form); replaces the current set.
  void setFaults(const nlohmann::json& faults);
  void clearFaults();
  // Moves the server's wall clock (TOTP, session and invitation expiry) by this much from real time.
  void setClockOffset(std::chrono::seconds offset);
  // Machines (online, viewer present), last relay messages, fault counters.
  nlohmann::json state();
  // Waits (bounded) until the machine is registered and online (or offline when `online` is false).
  bool waitForMachine(const std::string& id, bool online = true,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Raw control or API call on the control listener (plain HTTP on loopback).
  ControlReply control(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

  Process& process() { return *process_; }
  // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it; idempotent. A server that
  // crashed, or did not end cleanly (a sanitizer report), fails the running test.
  void stop();

 private:
  nlohmann::json controlJson(const std::string& method, const std::string& path, const nlohmann::json& body);

  DevServerOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string stateFile_;
  std::unique_ptr<Process> process_;
  std::string address_;
  std::string controlAddress_;
  int port_ = 0;
  bool stopped_ = false;
  DevAccount owner_;
};

// One blocking HTTP/1.1 exchange with a loopback server over plain TCP (no TLS, no proxy).
ControlReply loopbackHttp(const std::string& hostPort, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vn::testing
