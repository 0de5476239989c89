/*
 * Computes the paths of sockets, settings and temporary files from an Env, and prepares the
 * private folders that sockets need. The path functions only build strings: an override variable
 * comes first, then a default, and for sockets a shorter fallback under userTempDir when the
 * default is too long. The ensure functions do touch the disk and belong before a bind; both
 * socket variants end in ensurePrivateDir, which creates the folder or checks its owner and mode.
 */
#include "internal/cli/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vn::cli {

std::string joinPath(std::string_view folder, std::string_view name) {
  // Stopping at one character keeps the root folder "/", which then gets no second slash below.
  while (folder.size() > 1 && folder.back() == '/')
    folder.remove_suffix(1);
  while (!name.empty() && name.front() == '/')
    name.remove_prefix(1);
  std::string out(folder);
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::string absolutePath(std::string_view path, std::string_view cwd) {
  std::string joined = (!path.empty() && path.front() == '/') ? std::string(path) : joinPath(cwd, path);
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a". Links are not resolved:
      // "link/../b" drops "link" wherever it points.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string homeDir(const Env& env) {
  std::string home = env.get("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found must be tested as well.
  if (getpwuid_r(env.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string tempDir(const Env& env) {
  std::string dir = env.get("TMPDIR");
  // A relative TMPDIR would name a different folder for the tool and for a daemon started from
  // another working folder, so only absolute values are honoured.
  if (dir.empty() || dir.front() != '/') return "/tmp";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

std::string userTempDir(const Env& env) {
  return joinPath(tempDir(env), "varnelo-" + std::to_string(env.uid));
}

Status ensurePrivateDir(const std::string& path, uid_t uid) {
  // Creating first and looking only on EEXIST leaves no gap between a check and the creation.
  if (mkdir(path.c_str(), 0700) == 0) return success();
  if (errno != EEXIST) return Error{"não foi possível criar a pasta " + path + ": " + std::strerror(errno)};
  struct stat info {};
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
  if (lstat(path.c_str(), &info) != 0)
    return Error{"não foi possível ler a pasta " + path + ": " + std::strerror(errno)};
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid) return Error{"pasta temporária insegura: " + path};
  if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
    return Error{"pasta temporária insegura: " + path};
  return success();
}

Status ensureSocketFolder(const std::string& socketPath, const Env& env) {
  std::string folder = userTempDir(env);
  // Matches only a direct child of the folder. For /tmp/varnelo-501, the path
  // /tmp/varnelo-501/x.sock matches, but /tmp/varnelo-5010/x.sock and /tmp/varnelo-501/a/x.sock do
  // not. The length test comes first so that the index after the folder name exists.
  if (socketPath.size() > folder.size() && socketPath.compare(0, folder.size(), folder) == 0 &&
      socketPath[folder.size()] == '/' && socketPath.find('/', folder.size() + 1) == std::string::npos)
    return ensurePrivateDir(folder, env.uid);
  return success();
}

Status ensureAppSocketFolder(const std::string& socketPath, const Env& env) {
  constexpr std::string_view kName = "/cli.sock";
  // A bare "/cli.sock" would leave an empty folder name, so it takes this branch too.
  if (socketPath.size() <= kName.size() ||
      socketPath.compare(socketPath.size() - kName.size(), kName.size(), kName) != 0)
    return ensureSocketFolder(socketPath, env);
  std::string folder = socketPath.substr(0, socketPath.size() - kName.size());
  // Missing parents are made private too; one that cannot be made shows in the check below.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1))
    mkdir(folder.substr(0, slash).c_str(), 0700);
  // The loop stops at the parents: for /a/b/cli.sock it makes /a, and /b inside it is created or
  // checked here. Parents that already exist keep their mode.
  return ensurePrivateDir(folder, env.uid);
}

std::string configDir(const Env& env) {
  std::string dir = env.get("VARNELO_HOME");
  if (!dir.empty()) return dir;
  return joinPath(joinPath(homeDir(env), ".config"), "varnelo");
}

std::string socketPath(const Env& env) {
  std::string path = joinPath(configDir(env), "sessao.sock");
  if (path.size() <= kMaxPreferredSocketPath) return path;
  return joinPath(userTempDir(env), "varnelo-" + std::to_string(env.uid) + ".sock");
}

std::string appSocketPath(const Env& env) {
  std::string fromEnv = env.get("VARNELO_APP_SOCKET");
  // The override is returned as given, without the length rule below.
  if (!fromEnv.empty()) return fromEnv;
  std::string path = joinPath(homeDir(env), "Library/Application Support/Tembrix Remote/cli.sock");
  if (path.size() <= kMaxPreferredSocketPath) return path;
  return joinPath(userTempDir(env), "varnelo-app-" + std::to_string(env.uid) + ".sock");
}

std::string defaultScreenshotPath(const Env& env) {
  // Only the name is computed; the folder may not exist yet.
  return joinPath(userTempDir(env), "varnelo-tela.jpg");
}

std::string actionStampPath(const Env& env) {
  std::string fromEnv = env.get("VARNELO_ACTION_STAMP");
  if (!fromEnv.empty()) return fromEnv;
  return joinPath(userTempDir(env), "varnelo-acao-" + std::to_string(env.uid));
}

}  // namespace vn::cli
