#pragma once
// The checks made when sharing starts: can the screen be captured, can input be posted.

#include "cmd/agent/native/capture.h"
#include "cmd/agent/native/input.h"
#include "internal/base/result.h"

namespace vn::native {

inline constexpr const char* kStartScreenNotAllowedText =
    "autorize Gravação da Tela para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e XFixes "
    "e tente novamente";
inline constexpr const char* kStartInputNotAllowedText =
    "autorize Acessibilidade para o Varnelo numa sessão X11 (não Wayland) com as extensões XTest e XFixes e "
    "tente novamente";

// Screen first, then input; a missing right is asked for and reported with its text.
Status preparePlatformPermissions(ScreenCapturer& screen, InputBackend& input);

}  // namespace vn::native
