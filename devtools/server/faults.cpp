/*
 * Turns a JSON description of relay faults into a Faults value, or into an Error at the first
 * entry that fails a check. parseFaults takes the sections in turn and passes the two gate
 * sections to parseGate. Absent sections keep their struct defaults, which inject nothing, and the
 * result is returned only once everything has passed.
 */
#include "devtools/server/faults.h"

namespace vn::devserver {
namespace {

using json = nlohmann::json;

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (value == a) return true;
  return false;
}

// Needs a caller that catches json exceptions, as parseFaults does: a number or null under
// "refuse" throws from get().
Result<GateFault> parseGate(const json& j, bool isJoin) {
  GateFault g;
  if (!j.is_object()) return Error{"falha: objeto esperado"};
  if (j.contains("refuse")) g.refuse = j["refuse"].get<std::string>();
  if (isJoin) g.type = j.value("type", std::string("denied"));
  // Registrations keep the default "denied", so only a join can fail here.
  if (!oneOf(g.type, {"denied", "error"})) return Error{"falha: tipo de recusa inválido"};
  g.delayMs = j.value("delayMs", 0);
  g.silent = !isJoin && j.value("silent", false);
  g.times = j.value("times", -1);
  if (g.delayMs < 0) return Error{"falha: atraso negativo"};
  return g;
}

}  // namespace

Result<Faults> parseFaults(const json& fields) {
  if (!fields.is_object()) return Error{"falha: objeto esperado"};
  Faults f;
  try {
    if (fields.contains("register")) {
      auto g = parseGate(fields["register"], false);
      if (!g) return g.error();
      f.registration = *g;
    }
    if (fields.contains("join")) {
      auto g = parseGate(fields["join"], true);
      if (!g) return g.error();
      f.join = *g;
    }
    if (fields.contains("delayMs")) {
      f.delayAgentToViewerMs = fields["delayMs"].value("agentToViewer", 0);
      f.delayViewerToAgentMs = fields["delayMs"].value("viewerToAgent", 0);
      if (f.delayAgentToViewerMs < 0 || f.delayViewerToAgentMs < 0) return Error{"falha: atraso negativo"};
    }
    for (auto& b : fields.value("binary", json::array())) {
      // at() makes these three keys mandatory by throwing when one is missing; without "bit", a
      // flip gets 64.
      BinaryFault fault{b.at("from").get<std::string>(), b.at("index").get<int>(),
                        b.at("action").get<std::string>(), b.value("bit", int64_t{64}), false};
      if (!oneOf(fault.from, {"agent", "viewer"}) || fault.index < 1 ||
          !oneOf(fault.action, {"drop", "replay", "reorder", "flip"}) || fault.bit < 0)
        return Error{"falha binária inválida"};
      f.binary.push_back(fault);
    }
    for (auto& c : fields.value("close", json::array())) {
      CloseFault fault{c.at("side").get<std::string>(), c.at("when").get<std::string>(),
                       c.value("from", std::string()), c.value("index", 0), false};
      if (!oneOf(fault.side, {"agent", "viewer"}) || !oneOf(fault.when, {"registered", "joined", "message"}))
        return Error{"falha de fechamento inválida"};
      // The defaults "" and 0 fail here, so "message" needs both keys, while {"side": "agent",
      // "when": "joined"} passes without them.
      if (fault.when == "message" && (!oneOf(fault.from, {"agent", "viewer"}) || fault.index < 1))
        return Error{"falha de fechamento inválida"};
      f.close.push_back(fault);
    }
  } catch (const json::exception& e) {
    return Error{std::string("falha inválida: ") + e.what()};
  }
  return f;
}

}  // namespace vn::devserver
