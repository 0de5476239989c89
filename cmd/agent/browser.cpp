/*
 * Opens an address in the desktop browser by way of a small local page. openBrowser writes a page
 * that redirects to the address and hands xdg-open the page's path, so the address itself stays
 * out of the process arguments. The order matters: private folder, then page, then launch, and a
 * failure at one step ends the call with its error.
 */
#include "cmd/agent/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/agent/private_files.h"

extern char** environ;

namespace vn::agent {
namespace {

// Fits double-quoted attributes only, since a single quote passes unchanged. One pass over the
// input avoids double escaping: a=1&b=2 becomes a=1&amp;b=2.
std::string htmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The dump supplies the quotes, writes pure ASCII and replaces invalid UTF-8 instead of throwing.
// Escaping "<" as well keeps a closing script tag in the text from ending the script element.
std::string scriptString(const std::string& text) {
  std::string json = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The refresh works without scripting; location.replace keeps this page out of the browser
// history.
std::string redirectPage(const std::string& url) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         htmlAttribute(url) +
         "\"><title>Tembrix Remote</title></head>"
         "<body><script>location.replace(" +
         scriptString(url) + ");</script></body></html>\n";
}

std::string pageName() {
  return "painel-" + std::to_string(::getpid()) + ".html";
}

}  // namespace

std::string panelRedirectPath(const EnvLookup& env) {
  auto runtime = env("XDG_RUNTIME_DIR");
  // Creating entries in a folder takes both write and search permission; an unset, relative or
  // unusable value falls through to the temporary folder.
  if (runtime && !runtime->empty() && (*runtime)[0] == '/' && ::access(runtime->c_str(), W_OK | X_OK) == 0) {
    return *runtime + "/varnelo/" + pageName();
  }
  std::string tmp = env("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/')
    tmp.pop_back();
  // The user id keeps users of a shared folder apart: TMPDIR "/var/tmp//" with id 1000 gives
  // /var/tmp/varnelo-1000/.
  return tmp + "/varnelo-" + std::to_string(::geteuid()) + "/" + pageName();
}

Status openBrowser(const std::string& url, const EnvLookup& env) {
  std::string path = panelRedirectPath(env);
  if (auto folder = ensurePrivateFolder(parentFolder(path)); !folder) return folder;
  if (auto written = writeFileAtomically(path, redirectPage(url)); !written) return written;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Nothing of ours leaks into the browser: standard streams on /dev/null, every other
  // descriptor closed, its own session, default signal handling.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and default set above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number directly. Only a failed launch is reported; the exit
  // status of xdg-open is discarded.
  if (err != 0) return Error{std::string("xdg-open: ") + std::strerror(err)};
  // Reaped in the background so that it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return success();
}

}  // namespace vn::agent
