/*
 * Keeps the accounts, sessions, machines and audit trail of a development server in memory and
 * writes them as one JSON file. A person signs in through handleApi in two steps: login or
 * acceptInvite gives a ticket, and verify trades it for a session token that authenticate checks
 * on later requests. The relay functions, from registerMachine to recordEnd, work on the same
 * tables, and handleControl lets tests set them up directly. Tokens, tickets and invite codes are
 * stored as SHA-256 hashes, so the plain value exists just in the reply that hands it out. load
 * has to run before requests are served, as it reads the file and makes sure the default
 * organisation exists.
 */
#include "devtools/server/cloud.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devtools/server/totp.h"
#include "internal/base/log.h"

namespace vn::devserver {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr int kMaxAudit = 2000;
// Wrong passwords and wrong invite codes share this count per e-mail address; reaching it locks
// the address for kLockSeconds.
constexpr int kMaxFailures = 5;
constexpr int64_t kLockSeconds = 300;
// Wrong authenticator codes are counted per ticket instead, and using them up means signing in
// with the password again.
constexpr int kMaxCodeAttempts = 5;
constexpr int64_t kTicketSeconds = 600;
constexpr const char* kIssuer = "Tembrix Remote";

// ordered_json keeps the keys in the order they are written, where plain json would sort them by
// name.
ApiReply reply(int status, const ordered& body) {
  return {status, body.dump(), "application/json"};
}
ApiReply error(int status, const std::string& text) {
  return reply(status, ordered{{"error", text}});
}
ApiReply noContent() {
  return {204, "", "application/json"};
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which the bytes of accented UTF-8 text would be
  // where char is signed; hence the cast.
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A JSON object body whose named keys, when present, are texts (or booleans for `flags`).
std::optional<json> objectBody(const std::string& body, std::initializer_list<const char*> texts,
                               std::initializer_list<const char*> flags = {}) {
  // With exceptions off, bad JSON comes back as a discarded value. A missing key passes these
  // checks and reads as empty through text(), so callers that need a key must test for it
  // themselves.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  for (const char* key : texts)
    if (parsed.contains(key) && !parsed[key].is_string()) return std::nullopt;
  for (const char* key : flags)
    if (parsed.contains(key) && !parsed[key].is_boolean()) return std::nullopt;
  return parsed;
}

std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Twelve picks from 32 symbols give 32^12 = 2^60 possible codes. randombytes_uniform picks without
// favouring any symbol, whatever the alphabet's size.
std::string randomCode() {
  // No 0/O or 1/I, so a code read aloud or copied by hand survives.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 12; ++i)
    code += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return code;
}

std::string randomPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 16; ++i)
    out += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return out;
}

// The result carries its own salt and limits, so checking needs nothing else stored. The memory
// limit is 8 << 20 = 8,388,608 bytes. If hashing fails, the empty result matches no password in
// checkPassword.
std::string hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // Light limits: this is a development server and tests create many accounts.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        8u << 20) != 0) {
    return {};
  }
  return out;
}

bool checkPassword(const std::string& hash, const std::string& password) {
  // An invited or reset account has no hash yet, and no password may open it until the invite is
  // accepted.
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newTotpSecret() {
  // 20 bytes are 160 bits, which base32 splits evenly into 32 symbols of 5 bits, so no padding is
  // needed.
  std::string raw(20, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base32Encode(raw);
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 32 digest bytes make 64 hexadecimal digits, plus one place for the terminator that
  // sodium_bin2hex writes.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // The extra character holds the terminator and is dropped below, so randomHex(32) returns
  // exactly 64 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

// The time is given in UTC with whole seconds: 0 becomes 1970-01-01T00:00:00Z.
std::string rfc3339(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

bool isMachineId(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Cloud::Cloud(CloudOptions options) : options_(std::move(options)) {
  // sodium_init returns 1 when the library is already set up, so a second Cloud in the same
  // process is fine. Just a negative result is a failure, and nothing here can work without random
  // numbers and hashes.
  if (sodium_init() < 0) std::abort();
}

int64_t Cloud::now() const {
  // Expiry times, locks and authenticator codes are all judged by this clock, so changing
  // clockOffset_ moves them together.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clockOffset_;
}

// ---- persistence ----

json Cloud::toJson() const {
  // Tickets, failure counts, the online set and the clock offset are left out, so a restart
  // forgets half-finished sign-ins and locks, while sessions and invites survive.
  json state = {{"version", 1}};
  state["orgs"] = json::array();
  for (auto& o : orgs_) {
    json j = {{"name", o.name}};
    // The key is left out when the organisation has none, so fromJson can tell "no key" from a
    // stored one.
    if (o.accessKey) j["accessKey"] = *o.accessKey;
    state["orgs"].push_back(j);
  }
  state["accounts"] = json::array();
  for (auto& a : accounts_) {
    state["accounts"].push_back({{"email", a.email},
                                 {"org", a.org},
                                 {"role", a.role},
                                 {"status", a.status},
                                 {"passwordHash", a.passwordHash},
                                 {"totpSecret", a.totpSecret},
                                 {"totpConfirmed", a.totpConfirmed},
                                 {"canSkipSetup", a.canSkipSetup},
                                 {"aiAllowed", a.aiAllowed},
                                 {"lastTotpStep", a.lastTotpStep}});
  }
  state["sessions"] = json::array();
  for (auto& [hash, s] : sessions_)
    state["sessions"].push_back({{"tokenHash", hash}, {"email", s.email}, {"expires", s.expires}});
  state["invites"] = json::array();
  for (auto& [email, i] : invites_)
    state["invites"].push_back({{"email", email}, {"codeHash", i.codeHash}, {"expires", i.expires}});
  state["machines"] = json::array();
  for (auto& m : machines_) {
    state["machines"].push_back({{"id", m.id},
                                 {"name", m.name},
                                 {"org", m.org},
                                 {"platform", m.platform},
                                 {"ownerHash", m.ownerHash},
                                 {"fp", m.fp},
                                 {"version", m.version},
                                 {"lastAccess", m.lastAccess},
                                 {"lastBy", m.lastBy},
                                 {"previous", m.previous}});
  }
  state["audit"] = json::array();
  for (auto& e : audit_) {
    json j = {{"time", e.time}, {"email", e.email}, {"ip", e.ip}, {"device", e.device}, {"action", e.action}};
    if (e.seconds) j["seconds"] = *e.seconds;
    state["audit"].push_back(j);
  }
  return state;
}

Status Cloud::fromJson(const json& state) {
  // at() throws on a missing key and get() on a wrong type; both end in the catch below as one
  // Error. Records are appended, so the tables must be empty on entry, and after an error they may
  // hold part of the file.
  try {
    for (auto& j : state.at("orgs")) {
      Org o{j.at("name").get<std::string>(), std::nullopt};
      if (j.contains("accessKey")) o.accessKey = j["accessKey"].get<std::string>();
      orgs_.push_back(o);
    }
    for (auto& j : state.at("accounts")) {
      Account a;
      a.email = j.at("email").get<std::string>();
      a.org = j.at("org").get<std::string>();
      a.role = j.at("role").get<std::string>();
      a.status = j.at("status").get<std::string>();
      a.passwordHash = j.at("passwordHash").get<std::string>();
      a.totpSecret = j.at("totpSecret").get<std::string>();
      a.totpConfirmed = j.at("totpConfirmed").get<bool>();
      a.canSkipSetup = j.at("canSkipSetup").get<bool>();
      a.aiAllowed = j.at("aiAllowed").get<bool>();
      a.lastTotpStep = j.at("lastTotpStep").get<int64_t>();
      accounts_.push_back(a);
    }
    for (auto& j : state.at("sessions"))
      sessions_[j.at("tokenHash").get<std::string>()] = {j.at("email").get<std::string>(),
                                                         j.at("expires").get<int64_t>()};
    for (auto& j : state.at("invites"))
      invites_[j.at("email").get<std::string>()] = {j.at("codeHash").get<std::string>(),
                                                    j.at("expires").get<int64_t>()};
    for (auto& j : state.at("machines")) {
      Machine m;
      m.id = j.at("id").get<std::string>();
      m.name = j.at("name").get<std::string>();
      m.org = j.at("org").get<std::string>();
      m.platform = j.at("platform").get<std::string>();
      m.ownerHash = j.at("ownerHash").get<std::string>();
      m.fp = j.at("fp").get<std::vector<std::string>>();
      m.version = j.at("version").get<std::string>();
      m.lastAccess = j.at("lastAccess").get<int64_t>();
      m.lastBy = j.at("lastBy").get<std::string>();
      m.previous = j.at("previous").get<std::vector<std::string>>();
      machines_.push_back(m);
    }
    for (auto& j : state.at("audit")) {
      AuditEvent e{j.at("time").get<int64_t>(),       j.at("email").get<std::string>(),
                   j.at("ip").get<std::string>(),     j.at("device").get<std::string>(),
                   j.at("action").get<std::string>(), std::nullopt};
      if (j.contains("seconds")) e.seconds = j["seconds"].get<int64_t>();
      audit_.push_back(e);
    }
  } catch (const std::exception& e) {
    return Error{std::string("arquivo de estado inválido: ") + e.what()};
  }
  return success();
}

Status Cloud::load() {
  // A file that does not exist yet is a normal first run and leaves the tables empty; one that
  // exists but cannot be parsed stops the load, so it is not overwritten by the save below.
  if (!options_.stateFile.empty() && std::filesystem::exists(options_.stateFile)) {
    std::ifstream in(options_.stateFile);
    std::stringstream buffer;
    buffer << in.rdbuf();
    json state = json::parse(buffer.str(), nullptr, false);
    if (state.is_discarded() || !state.is_object())
      return Error{"arquivo de estado inválido: " + options_.stateFile};
    if (auto loaded = fromJson(state); !loaded) return loaded;
  }
  Org* org = findOrg(options_.defaultOrg);
  if (!org) {
    orgs_.push_back({options_.defaultOrg, options_.accessKey});
  } else {
    org->accessKey = options_.accessKey;  // the flag wins over what an older run stored
  }
  save();
  return success();
}

// Writes the whole state to a side file and renames it over the old one, so a reader finds either
// the old state or the complete new one. A failure is logged and not returned: the change stays in
// memory and goes out with the next save that works.
void Cloud::save() {
  if (options_.stateFile.empty()) return;
  std::string data = toJson().dump(2);
  std::string temp = options_.stateFile + ".tmp";
  // Mode 0600 keeps the file to its owner, as it holds password hashes and authenticator secrets.
  // O_TRUNC clears what an interrupted run may have left in the side file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::printf("estado: não foi possível gravar %s", temp.c_str());
    return;
  }
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name pointing
  // at an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), options_.stateFile.c_str()) != 0) {
    log::printf("estado: não foi possível gravar %s", options_.stateFile.c_str());
    ::unlink(temp.c_str());
  }
}

// ---- lookups ----

Account* Cloud::findAccount(const std::string& email) {
  std::string key = lower(trim(email));
  for (auto& a : accounts_)
    if (a.email == key) return &a;
  return nullptr;
}

// Names are compared exactly, including case, unlike e-mail addresses.
Org* Cloud::findOrg(const std::string& name) {
  for (auto& o : orgs_)
    if (o.name == name) return &o;
  return nullptr;
}

Machine* Cloud::findMachine(const std::string& id) {
  for (auto& m : machines_)
    if (m.id == id) return &m;
  return nullptr;
}

// Returns the account behind the bearer token, or null with *refusal filled in. A header with the
// prefix and nothing after it counts as not signed in.
Account* Cloud::authenticate(const ApiRequest& request, ApiReply* refusal) {
  static constexpr std::string_view kBearer = "Bearer ";
  if (request.authorization.size() <= kBearer.size() ||
      request.authorization.compare(0, kBearer.size(), kBearer) != 0) {
    *refusal = error(401, "não autenticado");
    return nullptr;
  }
  auto it = sessions_.find(sha256Hex(request.authorization.substr(kBearer.size())));
  // A session is over in the very second it expires: with expires = 1000 it still works at 999 and
  // not at 1000.
  if (it == sessions_.end() || it->second.expires <= now()) {
    *refusal = error(401, "sessão expirada");
    return nullptr;
  }
  Account* account = findAccount(it->second.email);
  // The account may have been blocked or replaced since the token was given out, so the stored
  // session alone is not enough.
  if (!account || account->status == "bloqueado") {
    *refusal = error(401, "sessão expirada");
    return nullptr;
  }
  return account;
}

std::string Cloud::newSession(const std::string& email) {
  std::string token = randomHex(32);
  // Widening to int64_t first keeps the product from overflowing int. Thirty days, for example,
  // are 30 * 86400 = 2,592,000 seconds. Nothing is saved here; verify and createAccount do that
  // after the call.
  sessions_[sha256Hex(token)] = {email, now() + int64_t{options_.sessionDays} * 86400};
  // Forget sessions that have run out, so the file does not grow for ever.
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now(); });
  return token;
}

void Cloud::revokeSessions(const std::string& email) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.email == email; });
}

// A ticket proves that the password or invite step was passed, and is good for 600 seconds. The
// last field starts the count of wrong codes that verify keeps.
std::string Cloud::newTicket(const std::string& email) {
  std::string ticket = randomHex(24);
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= now(); });
  tickets_[sha256Hex(ticket)] = {email, now() + kTicketSeconds, 0};
  return ticket;
}

nlohmann::ordered_json Cloud::stepReply(const std::string& ticket, const Account& account, bool invitation) {
  ordered step = {
      {"ticket", ticket}, {"setup", !account.totpConfirmed}, {"canSkipSetup", account.canSkipSetup}};
  // The secret is needed to set up an authenticator, so it is sent until a first code has been
  // accepted. After that an ordinary login no longer reveals it.
  if (!account.totpConfirmed || invitation) {
    step["uri"] = otpauthUri(kIssuer, account.email, account.totpSecret);
    step["secret"] = account.totpSecret;
  }
  return step;
}

bool Cloud::throttled(const std::string& email) {
  auto it = failures_.find(email);
  return it != failures_.end() && it->second.until > now();
}

// Failures one to four just count, and the fifth sets a lock of 300 seconds, during which login
// and acceptInvite answer 429 before checking anything. The first failure after the lock starts
// again at one. Without a lock the count does not fade with time; a successful login or accepted
// invite clears it.
void Cloud::noteFailure(const std::string& email) {
  auto& f = failures_[email];
  if (f.until != 0 && f.until <= now()) f = {};
  if (++f.count >= kMaxFailures) f.until = now() + kLockSeconds;
}

// The address is the key, so a new invite replaces the earlier one and its code stops working.
// Callers pass the address already in lower case, as acceptInvite looks it up that way.
std::string Cloud::newInvite(const std::string& email) {
  std::string code = randomCode();
  invites_[email] = {sha256Hex(code), now() + int64_t{options_.inviteHours} * 3600};
  return code;
}

// ---- API ----

ApiReply Cloud::handleApi(const ApiRequest& r) {
  const std::string& p = r.path;
  auto method = [&](const char* m) { return r.method == m; };
  // These routes come before the session check because the first three serve people who have no
  // session yet; logout authenticates by itself.
  if (p == "api/auth/login") return method("POST") ? login(r) : error(405, "método não permitido");
  if (p == "api/auth/invite") return method("POST") ? acceptInvite(r) : error(405, "método não permitido");
  if (p == "api/auth/verify") return method("POST") ? verify(r) : error(405, "método não permitido");
  if (p == "api/auth/logout") return method("POST") ? logout(r) : error(405, "método não permitido");

  // An unknown path gets 404 even without a session, while a known one gets 401 until the caller
  // has signed in.
  bool known = p == "api/me" || p == "api/me/ai" || p == "api/devices" || p.starts_with("api/devices/") ||
               p == "api/audit" || p == "api/team" || p.starts_with("api/team/");
  if (!known) return error(404, "não encontrado");

  ApiReply refusal;
  Account* account = authenticate(r, &refusal);
  if (!account) return refusal;

  if (p == "api/me") {
    if (!method("GET")) return error(405, "método não permitido");
    return reply(200, ordered{{"email", account->email}, {"org", account->org}, {"role", account->role}});
  }
  if (p == "api/me/ai") {
    if (!method("GET")) return error(405, "método não permitido");
    ++aiChecks_[account->email];
    ApiReply answer = reply(200, ordered{{"aiAllowed", account->aiAllowed}});
    // The permission can change between two requests, so an answer kept by a client or proxy could
    // be out of date.
    answer.noStore = true;
    return answer;
  }
  if (p == "api/devices") return devices(r, *account, {});
  // "api/devices/" is 12 characters long, so "api/devices/123456789012" passes on "123456789012".
  // With nothing after the slash the id is empty and the list is served. The 9 used for
  // "api/team/" below works the same way.
  if (p.starts_with("api/devices/")) return devices(r, *account, p.substr(12));
  if (p == "api/audit") return method("GET") ? audit(*account) : error(405, "método não permitido");
  if (p == "api/team") return team(r, *account, {});
  return team(r, *account, p.substr(9));
}

ApiReply Cloud::login(const ApiRequest& r) {
  auto body = objectBody(r.body, {"email", "password"});
  if (!body) return error(400, "pedido inválido");
  std::string email = lower(trim(text(*body, "email")));
  // The lock is tested before the password, so even the right one is refused while it lasts.
  if (throttled(email)) return error(429, "muitas tentativas; aguarde alguns minutos");
  Account* account = findAccount(email);
  // An unknown address and a wrong password get the same answer and both count as failures, so the
  // reply does not tell which addresses exist.
  if (!account || !checkPassword(account->passwordHash, text(*body, "password"))) {
    noteFailure(email);
    return error(401, "e-mail ou senha incorretos");
  }
  // Placed after the password check, so just someone who knows the password learns that the
  // account is blocked.
  if (account->status == "bloqueado")
    return error(403, "acesso bloqueado; fale com o administrador da empresa");
  failures_.erase(email);
  return reply(200, stepReply(newTicket(email), *account, false));
}

ApiReply Cloud::acceptInvite(const ApiRequest& r) {
  auto body = objectBody(r.body, {"email", "code", "password"});
  if (!body) return error(400, "pedido inválido");
  std::string email = lower(trim(text(*body, "email")));
  if (throttled(email)) return error(429, "muitas tentativas; aguarde alguns minutos");
  std::string code = text(*body, "code");
  // Spaces and case are forgiven: "abcd efgh jkmn" is compared as "ABCDEFGHJKMN", the form
  // randomCode produces.
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  for (auto& c : code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto invite = invites_.find(email);
  Account* account = findAccount(email);
  // The tests run in this order because the hash can be read just when an invite was found. Both
  // hashes are 64 digits, and sodium_memcmp takes the same time wherever they differ.
  if (!account || invite == invites_.end() || invite->second.expires <= now() ||
      sodium_memcmp(invite->second.codeHash.data(), sha256Hex(code).data(), invite->second.codeHash.size()) !=
          0) {
    noteFailure(email);
    return error(401, "convite inválido ou vencido");
  }
  if (account->status == "bloqueado")
    return error(403, "acesso bloqueado; fale com o administrador da empresa");
  std::string password = text(*body, "password");
  // Tested before anything is changed, so a password that is too short leaves the invite usable
  // for another try and does not count as a failure.
  if (password.size() < 8) return error(400, "a senha precisa ter pelo menos 8 caracteres");
  account->passwordHash = hashPassword(password);
  // A new secret goes with the new password, so an authenticator set up earlier stops working. The
  // last step returns to 0 because it belonged to the old secret.
  account->totpSecret = newTotpSecret();
  account->totpConfirmed = false;
  account->lastTotpStep = 0;
  account->status = "ativo";
  // An invite works once; the ticket returned below carries the sign-in on to verify.
  invites_.erase(invite);
  failures_.erase(email);
  save();
  return reply(200, stepReply(newTicket(email), *account, true));
}

ApiReply Cloud::verify(const ApiRequest& r) {
  auto body = objectBody(r.body, {"ticket", "code"}, {"skipSetup"});
  if (!body) return error(400, "pedido inválido");
  auto found = tickets_.find(sha256Hex(text(*body, "ticket")));
  if (found == tickets_.end() || found->second.expires <= now())
    return error(401, "login vencido; entre de novo");
  Account* account = findAccount(found->second.email);
  if (!account || account->status == "bloqueado") {
    tickets_.erase(found);
    return error(403, "acesso bloqueado; fale com o administrador da empresa");
  }
  bool skip = body->value("skipSetup", false);
  if (skip) {
    // This refusal keeps the ticket, so the person can still send a code with it.
    if (!account->canSkipSetup) return error(403, "o autenticador é obrigatório nesta conta");
  } else {
    // A secret that cannot be decoded gives no step and ends as a wrong code.
    auto secret = base32Decode(account->totpSecret);
    auto step = secret ? totpMatch(*secret, text(*body, "code"), now()) : std::nullopt;
    // A code is accepted once. Steps are 30 seconds long, so at time 1,800,000,000 the step is
    // 60,000,000; after it is stored, the same code matches that step again and is refused, as is
    // one from an earlier step.
    if (!step || *step <= account->lastTotpStep) {
      // The fifth wrong code removes the ticket, so a sixth try is told that the login has
      // expired.
      if (++found->second.attempts >= kMaxCodeAttempts) tickets_.erase(found);
      return error(401, "código inválido");
    }
    account->lastTotpStep = *step;
    account->totpConfirmed = true;
  }
  // The ticket is used up before the session is made, so it cannot give a second token.
  tickets_.erase(found);
  std::string token = newSession(account->email);
  save();
  return reply(200, ordered{{"token", token}, {"email", account->email}, {"org", account->org}});
}

ApiReply Cloud::logout(const ApiRequest& r) {
  ApiReply refusal;
  if (!authenticate(r, &refusal)) return refusal;
  // authenticate has already checked the prefix, so skipping its 7 characters leaves the token.
  // Other sessions of the same account stay open.
  sessions_.erase(sha256Hex(r.authorization.substr(7)));
  save();
  return noContent();
}

ApiReply Cloud::devices(const ApiRequest& r, Account& account, const std::string& id) {
  if (id.empty()) {
    if (r.method != "GET") return error(405, "método não permitido");
    ordered list = ordered::array();
    for (auto& m : machines_) {
      if (!sees(account, m.org)) continue;
      ordered j = {{"id", m.id}, {"name", m.name}};
      // Empty texts and a zero access time are left out of the answer, so a client must treat
      // these keys as optional; "online" and "installed" are always sent.
      if (!m.platform.empty()) j["platform"] = m.platform;
      j["online"] = online_.contains(m.id);
      if (m.lastAccess) j["lastAccess"] = rfc3339(m.lastAccess);
      if (!m.lastBy.empty()) j["lastBy"] = m.lastBy;
      j["installed"] = false;
      if (!m.previous.empty()) j["previous"] = m.previous;
      if (!m.version.empty()) j["version"] = m.version;
      list.push_back(j);
    }
    return reply(200, list);
  }
  Machine* machine = findMachine(id);
  // A machine the account may not see gets the same answer as one that does not exist.
  if (!machine || !sees(account, machine->org)) return error(404, "máquina não encontrada");
  if (r.method == "PATCH") {
    auto body = objectBody(r.body, {"name"});
    if (!body || !body->contains("name")) return error(400, "pedido inválido");
    // A name of just white space is accepted and stored empty; registerMachine then fills in the
    // computer's own name at its next registration.
    std::string name = trim(text(*body, "name"));
    if (name.size() > 120) return error(400, "nome longo demais");
    machine->name = name;
    save();
    return noContent();
  }
  if (r.method == "DELETE") {
    // After this, `machine` no longer points at the record and must not be used. The owner hash
    // goes with the record, so the next registration of this ID is treated as a first one.
    std::erase_if(machines_, [&](const Machine& m) { return m.id == id; });
    save();
    return noContent();
  }
  return error(405, "método não permitido");
}

ApiReply Cloud::audit(Account& account) {
  ordered list = ordered::array();
  // The events carry no organisation, so it is looked up through the machines known now. Once a
  // machine is deleted, its events are shown just to a "dono" and to the person named in them.
  std::map<std::string, std::string> orgOf;
  for (auto& m : machines_)
    orgOf[m.id] = m.org;
  // Events are appended as they happen, so walking backwards lists the newest first.
  for (auto it = audit_.rbegin(); it != audit_.rend(); ++it) {
    auto org = orgOf.find(it->device);
    bool visible = account.role == "dono" || (org != orgOf.end() && org->second == account.org) ||
                   it->email == account.email;
    if (!visible) continue;
    ordered j = {{"time", rfc3339(it->time)}, {"email", it->email}, {"ip", it->ip}};
    if (!it->device.empty()) j["device"] = it->device;
    j["action"] = it->action;
    if (it->seconds) j["seconds"] = *it->seconds;
    list.push_back(j);
  }
  return reply(200, list);
}

ApiReply Cloud::team(const ApiRequest& r, Account& account, const std::string& action) {
  bool manager = account.role == "dono" || account.role == "admin";
  if (action.empty()) {
    if (r.method != "GET") return error(405, "método não permitido");
    if (!manager) return error(403, "permissão negada");
    ordered list = ordered::array();
    for (auto& a : accounts_) {
      if (!sees(account, a.org)) continue;
      list.push_back({{"email", a.email}, {"org", a.org}, {"role", a.role}, {"status", a.status}});
    }
    return reply(200, list);
  }
  if (action != "invite" && action != "reset" && action != "block" && action != "unblock")
    return error(404, "não encontrado");
  if (r.method != "POST") return error(405, "método não permitido");
  if (!manager) return error(403, "permissão negada");
  auto body = objectBody(r.body, {"email", "org", "role"});
  if (!body) return error(400, "pedido inválido");
  std::string email = lower(trim(text(*body, "email")));
  if (email.find('@') == std::string::npos) return error(400, "e-mail inválido");

  if (action == "invite") {
    std::string role = text(*body, "role");
    if (role != "tecnico" && role != "admin") return error(400, "papel inválido");
    std::string org = trim(text(*body, "org"));
    // An "admin" may leave the organisation out or name their own; a different one is refused. A
    // "dono" may name any organisation but has to name one.
    if (account.role != "dono") {
      if (!org.empty() && org != account.org) return error(403, "permissão negada");
      org = account.org;
    }
    if (org.empty()) return error(400, "informe a empresa");
    Account* existing = findAccount(email);
    // Inviting again is allowed while the person has not accepted yet: role and organisation are
    // updated and a fresh code replaces the old one.
    if (existing && (existing->status != "convidado" || !sees(account, existing->org)))
      return error(409, "este e-mail já tem acesso");
    // An organisation made this way has no access key, so no machine can register under it until
    // one is set.
    if (!findOrg(org)) orgs_.push_back({org, std::nullopt});
    if (!existing) {
      // With no password hash the account cannot pass login; acceptInvite fills in the password
      // and the secret and makes it "ativo".
      accounts_.push_back({email, org, role, "convidado", "", "", false, false, false, 0});
    } else {
      existing->org = org;
      existing->role = role;
    }
    std::string code = newInvite(email);
    save();
    return reply(200, ordered{{"invite", code}});
  }

  Account* target = findAccount(email);
  if (!target || !sees(account, target->org)) return error(404, "pessoa não encontrada");
  // Keeps managers from blocking or resetting themselves and losing their own way in.
  if (target->email == account.email) return error(400, "você não pode mudar o próprio acesso");
  if (action == "reset") {
    if (account.role != "dono") return error(403, "só o dono pode redefinir acessos");
    // With hash and secret gone, neither the old password nor the old authenticator works, and the
    // new invite is the way back in.
    target->passwordHash.clear();
    target->totpSecret.clear();
    target->totpConfirmed = false;
    target->lastTotpStep = 0;
    // A reset does not lift a block: the person still gets a code, but acceptInvite refuses it
    // until the account is unblocked.
    if (target->status != "bloqueado") target->status = "convidado";
    revokeSessions(target->email);
    std::string code = newInvite(target->email);
    save();
    return reply(200, ordered{{"invite", code}});
  }
  if (target->role == "dono" && account.role != "dono") return error(403, "permissão negada");
  if (action == "block") {
    target->status = "bloqueado";
    revokeSessions(target->email);
  } else {
    // Unblocking returns the account to where it stood: without a password it is still waiting for
    // its invite. Its old sessions do not come back.
    target->status = target->passwordHash.empty() ? "convidado" : "ativo";
  }
  save();
  return noContent();
}

// ---- relay ----

std::optional<std::string> Cloud::registerMachine(const wire::Message& m) {
  // The access key alone decides the organisation, and those without a key are skipped. If two
  // share a key, the later one in the table is taken.
  const Org* org = nullptr;
  for (auto& o : orgs_)
    if (o.accessKey && *o.accessKey == m.AccessKey) org = &o;
  if (!org) return std::string("Acesso ao servidor negado");
  // The code must be exactly 32 bytes. Just its hash is kept, and it ties the ID to the computer
  // that registered it first.
  if (!isMachineId(m.ID) || m.Code.size() != 32) return std::string("Identificação inválida");
  std::string ownerHash = sha256Hex(m.Code);
  Machine* machine = findMachine(m.ID);
  if (machine) {
    // A known ID with another code is refused with the same text as a malformed one, and the
    // stored record stays as it was.
    if (sodium_memcmp(machine->ownerHash.data(), ownerHash.data(), ownerHash.size()) != 0)
      return std::string("Identificação inválida");
  } else {
    Machine fresh;
    fresh.id = m.ID;
    fresh.name = m.Name;
    fresh.org = org->name;
    fresh.ownerHash = ownerHash;
    // The same computer under a new ID (a reinstall): carry its history over.
    if (!m.Fp.empty()) {
      auto old = std::find_if(machines_.begin(), machines_.end(),
                              [&](const Machine& x) { return x.fp == m.Fp && x.org == org->name; });
      // A record that is still online belongs to a computer in use and is left alone. Otherwise
      // its ID joins the list: after A becomes B and B becomes C, the record of C has A and B as
      // previous. The old entry is erased, so the computer is listed once.
      if (old != machines_.end() && !online_.contains(old->id)) {
        fresh.previous = old->previous;
        fresh.previous.push_back(old->id);
        if (fresh.name.empty()) fresh.name = old->name;
        machines_.erase(old);
      }
    }
    machines_.push_back(fresh);
    machine = &machines_.back();
  }
  // These values follow the computer at each registration, but the name is set just when empty, so
  // a name given through the API survives.
  machine->platform = m.Platform;
  machine->version = m.Version;
  machine->fp = m.Fp;
  if (machine->name.empty()) machine->name = m.Name;
  save();
  return std::nullopt;
}

// Decides whether a connection may go ahead. An ordinary one needs a known access key and a
// machine that is online; a valid token just adds the e-mail and perhaps `trusted`. With aiMode
// the account, its AI permission and `trusted` are all required.
JoinDecision Cloud::checkJoin(const wire::Message& join, bool aiMode, bool machineOnline) {
  JoinDecision d;
  // Any organisation's key is enough here; whether the person belongs with this machine is settled
  // later by `trusted`.
  bool keyKnown = std::any_of(orgs_.begin(), orgs_.end(),
                              [&](const Org& o) { return o.accessKey && *o.accessKey == join.AccessKey; });
  if (!keyKnown) {
    d.refusalType = "denied";
    d.error = "Acesso ao servidor negado";
    return d;
  }
  Machine* machine = findMachine(join.ID);
  // A malformed ID, an unknown machine and one that is switched off give the same answer.
  if (!isMachineId(join.ID) || !machineOnline || !machine) {
    d.refusalType = "error";
    d.error = "Computador não encontrado ou desligado.";
    return d;
  }
  Account* account = nullptr;
  if (!join.Token.empty()) {
    auto it = sessions_.find(sha256Hex(join.Token));
    // An expired or unknown token is not refused at this point: the account stays null, and an
    // ordinary connection goes on as if no token had been sent.
    if (it != sessions_.end() && it->second.expires > now()) account = findAccount(it->second.email);
    if (account && account->status == "bloqueado") account = nullptr;
  }
  if (account) d.email = account->email;
  d.trusted = account && sees(*account, machine->org);
  if (aiMode) {
    // Set ahead for the three refusals below and cleared again once they are passed.
    d.refusalType = "denied";
    if (!account) {
      d.error = "Sessão expirada. Entre de novo.";
      return d;
    }
    if (!account->aiAllowed) {
      d.error = "o controle por IA exige autorização ativa da sua conta na nuvem";
      return d;
    }
    if (!d.trusted) {
      d.error = "Esta máquina não pertence à sua empresa.";
      return d;
    }
  }
  d.ok = true;
  d.refusalType.clear();
  return d;
}

void Cloud::setOnline(const std::string& id, bool online) {
  if (online) {
    online_.insert(id);
  } else {
    online_.erase(id);
  }
}

void Cloud::recordJoin(const std::string& id, const std::string& email, const std::string& ip, bool aiMode) {
  // The e-mail may be empty when checkJoin found no account; the device list then leaves out
  // "lastBy". The end of the connection is a separate event, written by recordEnd with the
  // duration.
  audit_.push_back({now(), email, ip, id, aiMode ? "acesso por IA" : "acesso", std::nullopt});
  // One event comes in and at most one goes out: at 2001 the oldest is dropped and 2000 remain.
  if (audit_.size() > kMaxAudit) audit_.erase(audit_.begin());
  if (Machine* m = findMachine(id)) {
    m->lastAccess = now();
    m->lastBy = email;
  }
  save();
}

void Cloud::recordEnd(const std::string& id, const std::string& email, const std::string& ip,
                      int64_t seconds) {
  audit_.push_back({now(), email, ip, id, "fim", seconds});
  if (audit_.size() > kMaxAudit) audit_.erase(audit_.begin());
  save();
}

// ---- test control ----

Result<Cloud::Created> Cloud::createAccount(const json& fields) {
  if (!fields.is_object() || !fields.contains("email") || !fields["email"].is_string())
    return Error{"e-mail ausente"};
  Created created;
  Account& a = created.account;
  a.email = lower(trim(fields["email"].get<std::string>()));
  a.org = fields.value("org", std::string());
  if (a.org.empty()) a.org = options_.defaultOrg;
  a.role = fields.value("role", std::string("tecnico"));
  if (a.role != "dono" && a.role != "admin" && a.role != "tecnico") return Error{"papel inválido"};
  created.password = fields.value("password", std::string());
  // The plain password is handed back in Created because afterwards just its hash exists.
  if (created.password.empty()) created.password = randomPassword();
  a.status = "ativo";
  a.passwordHash = hashPassword(created.password);
  a.totpSecret = newTotpSecret();
  // Confirmed by default, so a test account goes straight to the code step; passing false makes
  // the next login offer the setup.
  a.totpConfirmed = fields.value("totpConfirmed", true);
  a.canSkipSetup = fields.value("canSkipSetup", false);
  a.aiAllowed = fields.value("aiAllowed", false);
  if (!findOrg(a.org)) orgs_.push_back({a.org, std::nullopt});
  // An account with the same address is replaced and its sessions ended, so a test can repeat its
  // setup and get a known state. Revoking must come before signIn makes its token below, or that
  // token would be erased too.
  std::erase_if(accounts_, [&](const Account& x) { return x.email == a.email; });
  revokeSessions(a.email);
  accounts_.push_back(a);
  if (fields.value("signIn", false)) created.token = newSession(a.email);
  created.uri = otpauthUri(kIssuer, a.email, a.totpSecret);
  save();
  return created;
}

Result<Cloud::Created> Cloud::createAccountIfMissing(const json& fields) {
  if (fields.is_object() && fields.contains("email") && fields["email"].is_string()) {
    if (Account* existing = findAccount(fields["email"].get<std::string>())) {
      // The existing account is returned unchanged, whatever the other fields say. Password, token
      // and uri stay empty, so callers can tell that nothing was created.
      Created found;
      found.account = *existing;
      return found;
    }
  }
  return createAccount(fields);
}

ApiReply Cloud::handleControl(const ApiRequest& r) {
  // An empty body counts as an empty object, so a request without fields reaches its route and is
  // judged there.
  json body = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error(400, "pedido inválido");
  const std::string& p = r.path;
  if (p == "_devtools/accounts" && r.method == "POST") {
    auto created = createAccount(body);
    if (!created) return error(400, created.error().text);
    const Account& a = created->account;
    ordered out = {{"email", a.email}, {"password", created->password}, {"org", a.org},
                   {"role", a.role},   {"secret", a.totpSecret},        {"uri", created->uri}};
    if (!created->token.empty()) out["token"] = created->token;
    return reply(200, out);
  }
  if (p == "_devtools/sessions" && r.method == "POST") {
    Account* a = findAccount(text(body, "email"));
    if (!a) return error(404, "pessoa não encontrada");
    // Gives a token without password, ticket or code, so tests can skip the sign-in steps.
    return reply(200, ordered{{"token", newSession(a->email)}});
  }
  if (p == "_devtools/ai" && r.method == "POST") {
    Account* a = findAccount(text(body, "email"));
    if (!a || !body.contains("aiAllowed") || !body["aiAllowed"].is_boolean())
      return error(400, "pedido inválido");
    a->aiAllowed = body["aiAllowed"].get<bool>();
    save();
    return noContent();
  }
  if (p == "_devtools/block" && r.method == "POST") {
    Account* a = findAccount(text(body, "email"));
    if (!a || !body.contains("blocked") || !body["blocked"].is_boolean())
      return error(400, "pedido inválido");
    // Has the same effect as the team actions block and unblock, but without their checks on who
    // is asking.
    if (body["blocked"].get<bool>()) {
      a->status = "bloqueado";
      revokeSessions(a->email);
    } else {
      a->status = a->passwordHash.empty() ? "convidado" : "ativo";
    }
    save();
    return noContent();
  }
  if (p == "_devtools/orgs" && r.method == "POST") {
    std::string name = text(body, "name");
    if (name.empty()) return error(400, "pedido inválido");
    Org* org = findOrg(name);
    if (!org) {
      orgs_.push_back({name, std::nullopt});
      // The pointer is taken after the insertion, from the table's own copy, so the key set below
      // is stored. For a known organisation, a request without a key leaves the present one alone.
      org = &orgs_.back();
    }
    if (body.contains("accessKey") && body["accessKey"].is_string())
      org->accessKey = body["accessKey"].get<std::string>();
    save();
    return noContent();
  }
  if (p == "_devtools/totp" && r.method == "POST") {
    Account* a = findAccount(text(body, "email"));
    if (!a) return error(404, "pessoa não encontrada");
    auto secret = base32Decode(a->totpSecret);
    if (!secret) return error(409, "conta sem autenticador");
    // Gives the code for the current step of the shifted clock: at time 90 that is step 90 / 30 =
    // 3. Asking for it does not use it up; verify does that.
    return reply(200, ordered{{"code", totpAt(*secret, now() / 30)}});
  }
  if (p == "_devtools/clock" && r.method == "POST") {
    if (!body.contains("offsetSeconds") || !body["offsetSeconds"].is_number_integer())
      return error(400, "pedido inválido");
    // The offset is replaced and not added to: sending 3600 twice still means one hour ahead, and
    // 0 returns to the real time.
    clockOffset_ = body["offsetSeconds"].get<int64_t>();
    return noContent();
  }
  return error(404, "não encontrado");
}

}  // namespace vn::devserver
