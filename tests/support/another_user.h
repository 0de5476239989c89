#pragma once
// A local client of a unix socket running as another user (nobody), for checks that a server serves
// only its own user. Needs root.

#include <functional>
#include <optional>
#include <string>

namespace vn::testing {

// In a forked child become nobody, connect to the socket at `socketPath`, ask for status and wait up to
// 3 s. Returns the child's wait status: exit code 0 when the server hung up without answering, 10 when
// the child could not become nobody, 11 when it could not connect, 13 when the server neither answered
// nor hung up, 14 when it answered. Nothing when the child did not end within 10 s (it is then killed
// and reaped). `keepServing` runs while waiting, for a server on this thread's event loop.
std::optional<int> askStatusAsAnotherUser(const std::string& socketPath,
                                          const std::function<void()>& keepServing = {});

}  // namespace vn::testing
