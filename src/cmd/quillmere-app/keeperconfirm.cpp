/*
 * Puts a question to the user from a thread other than the GTK loop's and blocks that thread until
 * an answer comes or the wait runs out. The dialog is touched only by work posted to the loop,
 * while the answer crosses threads under a mutex. Both sides share ownership of the state, so it
 * outlives whichever finishes first.
 */
#include "cmd/quillmere-app/keeperconfirm.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

namespace {

// One question. The answer is kept once; a late click changes nothing.
struct Asked {
  base::Mutex mu;
  std::optional<bool> answer QM_GUARDED_BY(mu);
  base::Event answered;
  GtkWidget* dialog = nullptr;  // on the loop's thread only

  void give(bool yes) {
    {
      base::Lock l(mu);
      if (!answer) answer = yes;
    }
    answered.Set();
  }
  bool yes() {
    base::Lock l(mu);
    return answer.value_or(false);
  }
  void close() {
    if (dialog) gtk_widget_destroy(dialog);
    // Cleared so that a close posted at the time limit finds nothing to destroy after a click.
    dialog = nullptr;
  }
};

void onResponse(GtkDialog*, gint response, gpointer p) {
  auto& asked = **static_cast<std::shared_ptr<Asked>*>(p);
  // Closing the window by other means gives a different response, which counts as no.
  asked.give(response == GTK_RESPONSE_YES);
  asked.close();
}

void show(const std::shared_ptr<Asked>& asked, const std::string& message) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), ConfirmTitle);
  gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), "Restart", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  gtk_window_set_keep_above(GTK_WINDOW(d), true);
  // The connection owns this heap copy of the pointer, and the notifier deletes it when the
  // connection goes.
  g_signal_connect_data(
      d, "response", G_CALLBACK(onResponse), new std::shared_ptr<Asked>(asked),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Asked>*>(p); }, GConnectFlags(0));
  asked->dialog = d;
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_NO));
  gtk_window_present(GTK_WINDOW(d));
}

}  // namespace

bool confirm(uiLoop& loop, const std::string& message, base::Duration wait) {
  // Waiting on the loop's own thread would block the very thread that has to show the dialog.
  if (!loop.Gtk() || loop.OnLoop()) return false;
  auto asked = std::make_shared<Asked>();
  if (!loop.Post([asked, message] { show(asked, message); })) return false;
  if (!asked->answered.WaitFor(wait)) loop.Post([asked] { asked->close(); });
  return asked->yes();
}

}  // namespace qm::app
