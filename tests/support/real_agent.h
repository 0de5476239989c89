#pragma once
// The real varnelo-agent for end-to-end tests: sharing a test X display from a private home, registered
// with the devtools relay, and answered through its token-guarded loopback interface as the person at
// the shared computer would answer through the agent's window.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/devserver.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vn::testing {

class LiveAgent {
 public:
  LiveAgent() = default;
  ~LiveAgent();  // stops the agent
  LiveAgent(const LiveAgent&) = delete;
  LiveAgent& operator=(const LiveAgent&) = delete;

  // Starts the agent on X display `display` and waits until `relay`'s relay knows it.
  ::testing::AssertionResult start(const std::string& display, DevServer& relay);
  // Closes its standard input (its way to quit), waits a bounded time, then kills it if need be.
  void stop();

  ControlReply api(const std::string& method, const std::string& path, const std::string& body = "");
  nlohmann::json status();  // discarded JSON when the agent does not answer
  std::string action();     // what the agent's window shows: "pronto", "pedido", "em sessão", …
  bool asking() { return action() == "pedido"; }
  // Answers the pending connection request; whether the agent took the answer.
  bool approve(bool allow);

  const std::string& machineId() const { return machineId_; }
  const std::string& password() const { return password_; }
  const std::string& home() const { return home_.path(); }
  std::string stderrText() const { return process_ ? process_->stderrText() : std::string(); }

 private:
  TempDir home_;
  std::unique_ptr<Process> process_;
  std::string listen_, machineId_, password_;
};

}  // namespace vn::testing
