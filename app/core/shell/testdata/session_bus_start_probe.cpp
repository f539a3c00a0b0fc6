// The app's start-up in small, at its closest: the session bus watch starts,
// and at once the main thread makes the first web context, whose class starts
// the inspector's socket server (WEBKIT_INSPECTOR_SERVER). Prints "started"
// and exits 0 when both got through; a deadlock between them never returns.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/core/shell/session_bus_watch.hpp"

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  ombrel_desktop::session_bus::start();
  WebKitWebContext* context = webkit_web_context_new();
  g_object_unref(context);
  std::puts("started");
  return 0;
}
