/*
 * Keeps a signed-in session as a JSON file in the configuration folder, and picks the relay
 * address and access key from the environment or the values built into the program. Saving creates
 * the folder if needed, writes a temporary file beside the real one and renames it into place, so
 * loading meets either the old session or the new one. Loading answers with the same "not signed
 * in" error whether the file is absent, unreadable, malformed or without a token. No state is kept
 * in memory between calls beyond the two built-in strings.
 */
#include "cmd/varnelo/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/cli/json_text.h"
#include "internal/cli/paths.h"

namespace vn::varnelo {
namespace {

std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

std::string replaceFirst(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Creates the folder and its missing parents with mode 0700; existing folders keep their mode.
Status makeFolders(const std::string& path) {
  if (path.empty()) return Error{"pasta inválida"};
  std::string partial;
  std::size_t start = 0;
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; the last one has no slash after it,
  // which ends the loop.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    partial = path.substr(0, slash == std::string::npos ? path.size() : slash);
    // EEXIST also comes back when a plain file has that name, so the check after the loop decides
    // whether the path is really a folder.
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Error{"não foi possível criar a pasta " + partial + ": " + std::strerror(errno)};
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Error{path + " não é uma pasta"};
  return success();
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 12; ++i)
    suffix += kAlphabet[device() % (sizeof kAlphabet - 1)];
  return suffix;
}

bool writeFully(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A signal before any byte was written is no failure; a short write simply continues from
    // `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const std::string& builtinRelay() {
  static const std::string relay = TEMBRIX_DEFAULT_RELAY;
  return relay;
}

const std::string& builtinAccessKey() {
  static const std::string key = TEMBRIX_DEFAULT_ACCESS_KEY;
  return key;
}

// An empty variable counts as unset. Only the environment's value loses its trailing slashes; the
// built-in one is returned as it stands.
std::string relayUrl(const cli::Env& env) {
  std::string relay = env.get("VARNELO_RELAY");
  if (!relay.empty()) return stripTrailingSlashes(relay);
  return builtinRelay();
}

std::string accessKey(const cli::Env& env) {
  std::string key = env.get("VARNELO_ACCESS_KEY");
  return key.empty() ? builtinAccessKey() : key;
}

std::string apiBase(const std::string& relay) {
  return replaceFirst(replaceFirst(relay, "wss://", "https://"), "ws://", "http://");
}

Status ensureConfigDir(const cli::Env& env) {
  return makeFolders(cli::configDir(env));
}

std::string accountFilePath(const cli::Env& env) {
  return cli::joinPath(cli::configDir(env), "conta.json");
}

Result<SavedSession> loadSession(const cli::Env& env) {
  const Error notSignedIn{"faça login primeiro: varnelo login"};
  // With O_NOFOLLOW a symbolic link in the file's place fails to open, which reads as not signed
  // in.
  int fd = open(accountFilePath(env).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return notSignedIn;
  std::string text;
  char buffer[8192];
  ssize_t n;
  // Reading stops once 1 MiB is held, so an oversized file cannot fill memory.
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
    text.append(buffer, n);
  close(fd);
  auto json = cli::parseJson(text);
  if (!json || !json->is_object()) return notSignedIn;
  // A missing or non-string field reads as empty; only the token is required.
  auto field = [&](const char* name) {
    auto it = json->find(name);
    return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SavedSession session{field("relay"), field("token"), field("email"), field("org")};
  if (session.token.empty()) return notSignedIn;
  return session;
}

Status saveSession(const cli::Env& env, const SavedSession& session) {
  std::string folder = cli::configDir(env);
  if (auto made = makeFolders(folder); !made) return made.error();
  nlohmann::ordered_json json;
  json["relay"] = session.relay;
  json["token"] = session.token;
  json["email"] = session.email;
  json["org"] = session.org;
  // Invalid UTF-8 is replaced, since the default handler would throw.
  std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

  // A fresh name each time, so that a temporary file left by an interrupted run (or planted by
  // someone) never blocks or redirects this write.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = cli::joinPath(folder, "conta.json.tmp-" + randomSuffix());
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; other errors would repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error{std::string("não foi possível criar o arquivo: ") + std::strerror(errno)};
  // The bytes must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  bool written = writeFully(fd, text) && fsync(fd) == 0;
  int writeError = errno;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(temporary.c_str());
    return Error{std::string("não foi possível gravar o arquivo: ") + std::strerror(writeError)};
  }
  if (rename(temporary.c_str(), accountFilePath(env).c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int error = errno;
    unlink(temporary.c_str());
    return Error{std::string("não foi possível gravar o arquivo: ") + std::strerror(error)};
  }
  // Syncing the folder makes the rename itself survive a crash. Its failure is ignored: the new
  // session is already in place.
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return success();
}

Status deleteSession(const cli::Env& env) {
  // An absent file counts as success, so signing out twice is harmless.
  if (unlink(accountFilePath(env).c_str()) != 0 && errno != ENOENT)
    return Error{std::string("não foi possível apagar a sessão: ") + std::strerror(errno)};
  return success();
}

}  // namespace vn::varnelo
