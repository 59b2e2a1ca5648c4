/*
 * Carries calls from the page's script to the program and their answers back. A message arrives in
 * received, and handle parses it and picks one of three ways: dialogs and the opener, which need
 * the window, commands run at once on the main loop, and commands run on a worker. A worker's
 * result is posted to the queue, so the WebKit and script objects are touched on the main loop.
 * Each way ends in settle.
 */
#include "glintrove/app/shell/bridge.h"

#include <memory>
#include <string>
#include <utility>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/shell/bridge_message.h"
#include "glintrove/app/shell/dialogs.h"
#include "glintrove/app/shell/opener.h"

namespace glintrove::app::shell {

namespace {

// A page call waiting for its answer. Answered (and released) exactly once, on the main loop. A call that
// is never answered (the program ended first) is simply left behind.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers the page and gives up both references taken in handle, so pending must not be used again
// afterwards. A result that cannot be turned into a script value is answered as an error, so that
// the page does not wait forever.
void settle(PendingReply pending, const CallResult& result) {
  if (result) {
    const std::string text = json_text(*result);
    JSCValue* value = jsc_value_new_from_json(pending.context, text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(pending.reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply, "the result could not be handed to the page");
    }
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, result.error().c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// An Answer that settles on the main loop: directly when called there, through the queue from a worker.
Answer main_loop_answer(PendingReply pending) {
  // The lambda copies two bare pointers and takes no references. Copies of it stand for the same
  // reply, and only one call may be made among them.
  return [pending](const CallResult& result) { settle(pending, result); };
}

}  // namespace

Bridge::Bridge(ShellHandle& handle, MainLoopQueue& queue, CallWorkers& workers)
    : handle_(handle), queue_(queue), workers_(workers) {}

// Without this, GObject would write null into a destroyed Bridge when the window goes away later.
Bridge::~Bridge() {
  if (window_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void Bridge::attach(WebKitUserContentManager* content, GtkWindow* window) {
  window_ = window;
  // Sets window_ to null when the window is destroyed, so no stale pointer is passed to the
  // dialogs or left for the destructor.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  const std::string handler(MESSAGE_HANDLER_NAME);
  // The signal is connected before the handler is registered, so no early message is missed. The
  // Bridge is passed unowned and must outlive the messages.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(&Bridge::received),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
}

gboolean Bridge::received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;  // the reply is answered, now or later
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The message and reply are only lent for the length of the signal, so references are taken to
  // keep the reply and its context for a later answer.
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  char* message_json = jsc_value_to_json(message, 0);
  // This error stands if the message cannot be written as JSON; otherwise the parser's result
  // replaces it.
  std::expected<BridgeCall, std::string> call = std::unexpected(std::string("unreadable message from the page"));
  if (message_json != nullptr) call = parse_bridge_message(message_json);
  g_free(message_json);
  if (!call) {
    settle(pending, std::unexpected(call.error()));
    return;
  }

  const std::string& command = call->command;
  if (command == DIALOG_OPEN) {
    auto request = dialog_open_request(call->args);
    if (!request) return settle(pending, std::unexpected(request.error()));
    return open_file_dialog(window_, *request, main_loop_answer(pending));
  }
  if (command == OPENER_OPEN_URL) {
    auto url = open_url_argument(call->args);
    if (!url) return settle(pending, std::unexpected(url.error()));
    return open_url(window_, *url, main_loop_answer(pending));
  }
  if (command == OPENER_REVEAL_ITEM) {
    auto path = reveal_path_argument(call->args);
    if (!path) return settle(pending, std::unexpected(path.error()));
    return reveal_item(window_, *path, main_loop_answer(pending));
  }

  const CommandTable& table = command_table();
  if (runs_on_main_loop(command) || table.find(command) == nullptr) {
    // Unknown names are rejected here at once, with the table's text.
    return settle(pending, table.dispatch(handle_, command, call->args));
  }
  // Decided before the call moves into its worker.
  const bool owns_processes = owns_pipeline_processes(command);
  // command refers into call, which is moved into the lambda below, so the failure text needs its
  // own copy of the name.
  const std::string name = command;
  const bool started = workers_.start(owns_processes, [this, pending, call = std::move(*call), &table] {
    CallResult result = table.dispatch(handle_, call.command, call.args);
    queue_.post([pending, result = std::move(result)] { settle(pending, result); });
  });
  // The job did not run in this case, so the reply is still open and is settled here.
  if (!started) {
    settle(pending, std::unexpected("command `" + name + "` could not start: the system has no thread to spare"));
  }
}

}  // namespace glintrove::app::shell
