#pragma once
// Reading lines from standard input, with the terminal's echo switched off for secrets. Works the
// same from a pipe, where there is no echo to switch.

#include <optional>
#include <ostream>
#include <string>

namespace vn::varnelo {

// Buffered line reader over a descriptor; the one reader of standard input in a run.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // One line without its end; the rest of the input when it ends without a line feed.
  std::string readLine();

 private:
  int fd_;
  std::string buffered_;
  bool ended_ = false;
};

// Switches the terminal's echo off while alive and restores the saved settings when it goes, and
// also when the process is interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT) meanwhile. Does nothing
// when the descriptor is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// White space removed at both ends.
std::string trimmed(std::string text);

// Prompt on `prompts`, then one line read with the echo off; on a terminal a line feed follows.
std::string readSecretLine(LineReader& reader, std::ostream& prompts, const std::string& prompt,
                           bool promptAlways);

}  // namespace vn::varnelo
