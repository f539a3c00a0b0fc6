#pragma once
// SIGTERM, SIGINT and SIGHUP end the app: the main instance is stopped, the
// display-streaming instance is left running for the next start.
#include "app/core/helpers.hpp"
#include "app/core/shell/shell.hpp"

namespace ombrel_desktop::macos {

// Installs the handlers and the thread that acts on them. Returns false when
// either cannot be set up.
bool quit_on_signals(Shell& shell, Helpers helpers);

}  // namespace ombrel_desktop::macos
