/*
 * Checks screen capture before input and stops at the first one missing, so input is not requested
 * until the screen is allowed.
 */
#include "cmd/agent/native/permissions.h"

namespace vn::native {

Status preparePlatformPermissions(ScreenCapturer& screen, InputBackend& input) {
  if (!screen.screenAllowed()) {
    screen.requestScreen();
    return Error{kStartScreenNotAllowedText};
  }
  if (!input.accessibilityAllowed()) {
    input.requestAccessibility();
    return Error{kStartInputNotAllowedText};
  }
  return success();
}

}  // namespace vn::native
