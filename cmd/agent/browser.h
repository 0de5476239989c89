#pragma once
// Opening the panel in the user's browser without putting its access key on a command line.

#include <string>

#include "cmd/agent/identity.h"
#include "internal/base/result.h"

namespace vn::agent {

// The page that sends the browser on to the panel: "painel-<pid>.html" in a per-user 0700 folder
// ($XDG_RUNTIME_DIR/varnelo, else varnelo-<uid> in $TMPDIR or /tmp), one per agent process since
// it holds that agent's key.
std::string panelRedirectPath(const EnvLookup& env);

// Writes the redirect page (0600) for `url` and starts `xdg-open` on it, found through PATH,
// detached in a session of its own with no inherited descriptors. Does not wait for it.
Status openBrowser(const std::string& url, const EnvLookup& env);

}  // namespace vn::agent
