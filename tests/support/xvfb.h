#pragma once
// A private X server per test executable: Xvfb picks a free display itself (-displayfd).

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vn::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size and depth; throws if it does not come up in 10 s.
  // `extraArgs` go to the server as they are (e.g. "-extension", "DAMAGE" to leave one out).
  explicit Xvfb(int width = 1280, int height = 800, int depth = 24, std::vector<std::string> extraArgs = {});
  ~Xvfb();
  const std::string& display() const { return display_; }  // ":N"
  Process& process() { return *process_; }
  // Ends the server (to test how clients survive its death). Its display number stays taken, and
  // refuses every client, until this object goes.
  void kill();

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
  int displayHold_ = -1;  // a socket bound to the killed server's abstract name
};

}  // namespace vn::testing
