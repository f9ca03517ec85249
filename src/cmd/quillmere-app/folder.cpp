/*
 * Shows the desktop's folder chooser and sends its outcome to the page that asked. chooseFolderFor
 * posts the work to the desktop loop and does not wait for a choice; answered runs at the dialog's
 * response, scripts the reply and drops the dialog. Only the window's address is kept, so the
 * window must outlive an open dialog.
 */
#include "cmd/quillmere-app/folder.hpp"

#include <memory>

namespace qm::app {

namespace {

struct Asked {
  appWindow* w;
  Sender s;
};

void answered(GtkNativeDialog* d, gint response, gpointer p) {
  // Takes back what chooseFolderFor allocated, so it is freed whatever the response.
  std::unique_ptr<Asked> a(static_cast<Asked*>(p));
  std::string path;
  std::optional<std::string> err;
  // Any other response leaves both empty, and the page is still answered.
  if (response == GTK_RESPONSE_ACCEPT) {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    if (f) path = f;
    else err = "the chosen folder is not on this computer";
    g_free(f);
  }
  a->w->Script(a->s, folderReply(path, err));
  g_object_unref(d);
}

}  // namespace

void chooseFolderFor(appWindow& w, Sender s) {
  w.loop().Post([&w, s] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(FolderTitle, w.windowOf(s),
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    // Projects are folders: start among them, not among recent files, where a
    // typed path is not taken.
    gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    g_signal_connect(d, "response", G_CALLBACK(answered), (new Asked{&w, s}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
}

}  // namespace qm::app
