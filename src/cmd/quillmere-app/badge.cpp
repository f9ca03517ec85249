/*
 * Keeps the newest count under one mutex and sends it to the launcher as a D-Bus signal. Counts
 * set before start are only remembered; start sends the newest, and from then on SetCount and
 * again send at once.
 */
#include "cmd/quillmere-app/badge.hpp"

#include "lib/base/log.hpp"

namespace qm::app {

dockBadge::dockBadge(GDBusConnection* bus, Logger& log) : bus_(bus), log_(log) {
  if (bus_) g_object_ref(bus_);
}

dockBadge::~dockBadge() {
  if (bus_) g_object_unref(bus_);
}

void dockBadge::SetCount(int n) {
  base::Lock l(mu_);
  n_ = n;
  if (live_) apply(n);
}

void dockBadge::start() {
  base::Lock l(mu_);
  live_ = true;
  apply(n_);
}

void dockBadge::again() {
  base::Lock l(mu_);
  if (live_) apply(n_);
}

void dockBadge::apply(int n) {
  if (!bus_) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(n));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(n != 0));
  GError* err = nullptr;
  bool ok = g_dbus_connection_emit_signal(bus_, nullptr, "/com/quillmere/app", "com.canonical.Unity.LauncherEntry",
                                          "Update", g_variant_new("(sa{sv})", LauncherApp, &props), &err);
  // Emitting only queues the signal; the flush waits until it is written, so a failed write is
  // reported too.
  if (ok) ok = g_dbus_connection_flush_sync(bus_, nullptr, &err);
  if (!ok) {
    log_.Printf("badge: %s", err ? err->message : "not sent");
    if (err) g_error_free(err);
  }
}

}  // namespace qm::app
