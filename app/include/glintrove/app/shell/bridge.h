#pragma once
// The window's end of the page's bridge: receives the page's messages on the script message handler
// "glintrove", answers the reserved dialog and opener calls itself, dispatches everything else through
// the command table (long commands on worker threads), and resolves or rejects the page's promise on the
// main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "glintrove/app/shell/call_workers.h"
#include "glintrove/app/shell/main_loop_queue.h"
#include "glintrove/app/shell/shell_handle.h"

namespace glintrove::app::shell {

class Bridge {
 public:
  Bridge(ShellHandle& handle, MainLoopQueue& queue, CallWorkers& workers);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Registers the message handler on `content` (before the page loads). `window` parents the dialogs.
  void attach(WebKitUserContentManager* content, GtkWindow* window);

 private:
  static gboolean received(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  ShellHandle& handle_;
  MainLoopQueue& queue_;
  CallWorkers& workers_;
  GtkWindow* window_ = nullptr;  // weak
};

}  // namespace glintrove::app::shell
