/*
 * Shows the native file or folder chooser and answers the call when the user responds.
 * open_file_dialog returns at once; the dialog and its DialogCall live on until the response
 * handler takes them over, frees both and sends one answer.
 */
#include "glintrove/app/shell/dialogs.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace glintrove::app::shell {

namespace {

struct DialogCall {
  Answer answer;
  bool multiple;
};

void responded(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  std::vector<std::string> chosen;
  bool remote = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      if (char* path = g_file_get_path(G_FILE(item->data))) {
        chosen.emplace_back(path);
        g_free(path);
      } else {
        remote = true;
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Drops the reference that gtk_file_chooser_native_new gave to open_file_dialog, which nothing
  // else releases.
  g_object_unref(dialog);
  // One item without a local path rejects the whole choice, even if the other items have one.
  if (remote) {
    call->answer(std::unexpected(std::string("The chosen item is not on this computer's file system.")));
    return;
  }
  // Any response but accept leaves `chosen` empty, and the page gets null.
  call->answer(dialog_answer(chosen, call->multiple));
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const DialogOpenRequest& request, Answer answer) {
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, action,
                                                             request.directory ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Owned by the signal's data pointer from here on; responded deletes it.
  auto* call = new DialogCall{std::move(answer), request.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(responded), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace glintrove::app::shell
