#pragma once
// The native file dialog behind "plugin:dialog|open".

#include <gtk/gtk.h>

#include "glintrove/app/shell/bridge_message.h"

namespace glintrove::app::shell {

// Shows a modal picker over `parent` (folders when `request.directory`) and answers, on the main loop,
// with dialog_answer(): the chosen path, the paths, or null when cancelled.
void open_file_dialog(GtkWindow* parent, const DialogOpenRequest& request, Answer answer);

}  // namespace glintrove::app::shell
