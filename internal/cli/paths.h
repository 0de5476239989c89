#pragma once
// Where the tool keeps its files and where both command sockets live. The tool, its session daemon
// and the desktop application must all compute the same paths, so the rules live only here.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cli/env.h"

namespace vn::cli {

// Longest path the desktop application binds its socket at.
inline constexpr std::size_t kMaxAppSocketPathBytes = 103;
// Longest socket path that is used as computed; a longer one moves to the temporary folder.
inline constexpr std::size_t kMaxPreferredSocketPath = 100;
// What fits into sockaddr_un::sun_path with its terminating zero.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// `folder` and `name` with exactly one separator between them.
std::string joinPath(std::string_view folder, std::string_view name);
// Lexically cleaned absolute form of `path` against `cwd` (no file system access).
std::string absolutePath(std::string_view path, std::string_view cwd);

// The user's home folder: HOME, else the password database.
std::string homeDir(const Env& env);
// TMPDIR when it is an absolute path, else "/tmp"; without trailing separators.
std::string tempDir(const Env& env);
// The per-user private folder inside the temporary folder that holds every fallback file and
// socket ("varnelo-<uid>", mode 0700). Only computed here; see ensurePrivateDir.
std::string userTempDir(const Env& env);
// Creates `path` with mode 0700 when missing, or accepts an existing real folder that belongs to
// `uid` (tightening its mode to 0700). A symbolic link or another user's folder is refused.
Status ensurePrivateDir(const std::string& path, uid_t uid);

// Before a server binds `socketPath`: when the path lies in the per-user temporary folder, that
// folder is created or checked as ensurePrivateDir does. Other folders are the caller's business.
Status ensureSocketFolder(const std::string& socketPath, const Env& env);

// Before the desktop application binds `socketPath` (appSocketPath): a socket named "cli.sock"
// gets its folder, with missing parents, at mode 0700, and that folder must be a real folder of
// `env.uid`; the fallback in the per-user temporary folder is checked as ensureSocketFolder does.
// A path chosen through VARNELO_APP_SOCKET under another name is the user's business.
Status ensureAppSocketFolder(const std::string& socketPath, const Env& env);

// The tool's settings folder: VARNELO_HOME, else ~/.config/varnelo.
std::string configDir(const Env& env);
// The session daemon's socket: sessao.sock in the settings folder, or varnelo-<uid>.sock in the
// per-user temporary folder when the former would be longer than 100 bytes.
std::string socketPath(const Env& env);
// The desktop application's command socket: VARNELO_APP_SOCKET, else
// ~/Library/Application Support/Tembrix Remote/cli.sock, else varnelo-app-<uid>.sock in the
// per-user temporary folder when the former would be longer than 100 bytes.
std::string appSocketPath(const Env& env);
// Where a screenshot goes when no destination is given.
std::string defaultScreenshotPath(const Env& env);
// The stamp of the last input action: VARNELO_ACTION_STAMP, else varnelo-acao-<uid> in the
// per-user temporary folder.
std::string actionStampPath(const Env& env);

}  // namespace vn::cli
