#pragma once
// The opener behind "plugin:opener|open_url" and "plugin:opener|reveal_item_in_dir": web pages in the
// default browser, files in the desktop's file manager.

#include <gtk/gtk.h>

#include <string>

#include "glintrove/app/shell/bridge_message.h"

namespace glintrove::app::shell {

// Opens an https URL (checked_web_url) with the default handler; answers null, or the refusal or the
// launcher's failure as the error text.
void open_url(GtkWindow* parent, const std::string& url, Answer answer);

// Shows an existing absolute path in the file manager through org.freedesktop.FileManager1.ShowItems on
// the session bus; without one, opens the folder that holds it with the default handler. Answers null or
// the failure text.
void reveal_item(GtkWindow* parent, const std::string& path, Answer answer);

}  // namespace glintrove::app::shell
