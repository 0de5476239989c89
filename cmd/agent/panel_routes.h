#pragma once
// The routes of the loopback interface: the host guard, the token check on /api/, the panel's
// files and the control routes the panel and the desktop application call.

#include <memory>

#include "cmd/agent/agent.h"
#include "cmd/agent/http_server.h"

namespace vn::agent {

HttpHandler makePanelHandler(std::shared_ptr<Agent> agent);

// The chat history as the panel reads it: a JSON array, or null when empty.
std::string chatJSON(const std::vector<ChatLine>& lines);

}  // namespace vn::agent
