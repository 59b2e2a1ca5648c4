#pragma once
// The desktop window: one GTK window "main" holding a WebKit view of the embedded page, with the bridge,
// the dialogs and the opener behind it.

#include "glintrove/app/shell/window_options.h"

namespace glintrove::app::shell {

// Exit statuses of the window besides the closing window's 0.
inline constexpr int NO_DISPLAY_STATUS = 1;
inline constexpr int FATAL_STATUS = 101;

// Opens the window and runs until it closes. 0 when closed (or when another running instance was brought
// to the front instead); NO_DISPLAY_STATUS with a message naming `glintrove batch` when there is no
// display; FATAL_STATUS when the application context cannot be created or the shell fails.
[[nodiscard]] int run_window(const WindowOptions& options);

}  // namespace glintrove::app::shell
