/*
 * Keeps one libnotify object for the whole life of the notifier and reuses it for each notice. The
 * constructor asks the server what it can do and prepares the object; Notify fills it and shows
 * it, Withdraw closes it, and the two static callbacks report clicks and closings. Their shared
 * state is touched inside loop_.Run, and clicks leave that thread as tasks in clicks_.
 */
#include "cmd/quillmere-app/notifier.hpp"

#include <libnotify/notify.h>

#include <memory>

namespace qm::app {

namespace {

std::string escaped(const std::string& s) {
  // GLib allocates the escaped text, so it has to go back through g_free, which happens after the
  // return value has been copied from it.
  std::unique_ptr<char, decltype(&g_free)> e(g_markup_escape_text(s.data(), gssize(s.size())), g_free);
  return e.get();
}

// Takes ownership of err and frees it; a null err is logged as "not sent".
void logged(Logger& log, GError* err) {
  log.Printf("notification: %s", err ? err->message : "not sent");
  if (err) g_error_free(err);
}

}  // namespace

systemNotifier::systemNotifier(uiLoop& loop, Logger& log, std::function<void(const attention::Notice&)> clicked)
    : loop_(loop), log_(log), clicked_(std::move(clicked)) {
  loop_.Run([this] {
    if (!notify_is_initted() && !notify_init("Quillmere")) return;
    GList* caps = notify_get_server_caps();
    if (!caps) return;  // no server answered
    up_ = true;
    for (GList* c = caps; c; c = c->next)
      if (std::string_view(static_cast<char*>(c->data)) == "body-markup") markup_ = true;
    g_list_free_full(caps, g_free);
    n_ = notify_notification_new("", "", nullptr);
    notify_notification_set_app_name(n_, "Quillmere");
    notify_notification_add_action(n_, "default", "Open", NotifyActionCallback(&systemNotifier::onDefault), this,
                                   nullptr);
    g_signal_connect(n_, "closed", G_CALLBACK(&systemNotifier::onClosed), this);
  });
}

systemNotifier::~systemNotifier() {
  loop_.Run([this] {
    if (!n_) return;
    // The handler and the action both hold this as a bare pointer, so they are detached before the
    // reference is dropped.
    g_signal_handlers_disconnect_by_data(n_, this);
    notify_notification_clear_actions(n_);
    g_object_unref(n_);
    n_ = nullptr;
  });
  clicks_.Close();
}

void systemNotifier::Notify(const attention::Notice& n) {
  loop_.Run([&] {
    if (!up_) return;
    // A body the server reads as markup shows a session's name as it is.
    const std::string body = markup_ ? escaped(n.Body) : n.Body;
    notify_notification_update(n_, n.Title.c_str(), body.c_str(), nullptr);
    // Stored before the show call, so a click on the new notice finds its session.
    session_ = n.SessionID;
    GError* err = nullptr;
    if (!notify_notification_show(n_, &err)) return logged(log_, err);
    shown_ = true;
  });
}

void systemNotifier::Withdraw() {
  loop_.Run([&] {
    if (!up_ || !shown_) return;
    GError* err = nullptr;
    if (!notify_notification_close(n_, &err)) return logged(log_, err);
    // Reached only after a successful close, so a failed one can be tried again by the next
    // Withdraw.
    shown_ = false;
  });
}

void systemNotifier::onDefault(NotifyNotification*, char*, void* self) {
  auto* s = static_cast<systemNotifier*>(self);
  attention::Notice n;
  // The id is copied here because a later Notify may overwrite session_ before the task runs.
  n.SessionID = s->session_;
  s->clicks_.Go("opening what a notification names", [s, n] { s->clicked_(n); });
}

void systemNotifier::onClosed(NotifyNotification*, void* self) { static_cast<systemNotifier*>(self)->shown_ = false; }

}  // namespace qm::app
