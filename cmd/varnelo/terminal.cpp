/*
 * Reads lines from a descriptor and hides what is typed while a secret is entered. readSecretLine
 * wraps one LineReader call in an EchoOff scope. EchoOff copies the terminal settings into one
 * file-wide record, from which either its destructor or the signal handler puts them back, so two
 * EchoOff objects must not be alive together.
 */
#include "cmd/varnelo/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace vn::varnelo {
namespace {

// What the signal handler needs to put the terminal back; plain data, set before the handlers.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  volatile sig_atomic_t armed = 0;
};
SavedTerminal saved;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[4];

void restoreAndReraise(int signal) {
  if (saved.armed) tcsetattr(saved.fd, TCSANOW, &saved.settings);
  saved.armed = 0;
  // The default action then ends the process with the signal, as the caller expects of Ctrl-C.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its own handler runs, so this one is delivered when the handler
  // returns.
  raise(signal);
}

}  // namespace

std::string LineReader::readLine() {
  for (;;) {
    // One read may bring several lines: "a\nb\n" returns "a" and keeps "b\n" for the next call, so
    // a second reader on the same descriptor would miss it.
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // After the end, the first call gives the unfinished line and later calls give an empty
    // string.
    if (ended_) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

EchoOff::EchoOff(int fd) {
  if (!isatty(fd)) return;
  termios current{};
  if (tcgetattr(fd, &current) != 0) return;
  saved.fd = fd;
  saved.settings = current;
  // Armed last, so the handler finds the descriptor and settings already filled in.
  saved.armed = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &previousActions[i]);
  }
  termios quiet = current;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    saved.armed = 0;
    for (std::size_t i = 0; i < 4; ++i)
      sigaction(kSignals[i], &previousActions[i], nullptr);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  saved.armed = 0;
  tcsetattr(saved.fd, TCSANOW, &saved.settings);
  for (std::size_t i = 0; i < 4; ++i)
    sigaction(kSignals[i], &previousActions[i], nullptr);
}

std::string trimmed(std::string text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t start = 0;
  while (start < text.size() && space(text[start]))
    ++start;
  std::size_t end = text.size();
  while (end > start && space(text[end - 1]))
    --end;
  return text.substr(start, end - start);
}

std::string readSecretLine(LineReader& reader, std::ostream& prompts, const std::string& prompt,
                           bool promptAlways) {
  bool terminal = isatty(reader.fd());
  if (terminal || promptAlways) {
    prompts << prompt;
    prompts.flush();
  }
  std::string line;
  {
    EchoOff quiet(reader.fd());
    line = reader.readLine();
  }
  // The Enter key was not echoed, so the cursor still stands on the prompt line.
  if (terminal || promptAlways) {
    prompts << "\n";
    prompts.flush();
  }
  return trimmed(line);
}

}  // namespace vn::varnelo
