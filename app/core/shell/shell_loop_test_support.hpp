#pragma once
// Tests of the GTK shell run its loop on the test's thread until what they
// wait for has happened.
#include <glib.h>

#include <functional>

#include "app/core/shell/shell.hpp"

namespace ombrel_desktop::testing {

// Runs the shell's loop until `done` holds (checked on the loop every 10 ms)
// or 30 s pass; whether it held.
inline bool runShellUntil(Shell& shell, std::function<bool()> done) {
  struct Wait {
    std::function<bool()> done;
    Shell* shell;
    bool held = false;
    int ticks = 0;
  } wait{std::move(done), &shell};
  g_timeout_add(10, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    w->held = w->done();
    if (w->held || ++w->ticks > 3000) {
      w->shell->requestExit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &wait);
  shell.run();
  return wait.held;
}

}  // namespace ombrel_desktop::testing
