#pragma once
// The desktop settings operations as the running app answers them, for the
// main window's page and for headsets whose requests the service forwards.
#include <boost/asio/thread_pool.hpp>

#include "app/core/settings/desktop_settings.hpp"
#include "app/core/helpers.hpp"

namespace ombrel_desktop::macos {

// What the operations read, taken from the app's shared state.
DesktopSettingsContext desktop_settings_context(const Helpers& helpers);

// Answers every desktop-settings request a headset sends through the service,
// each on its own task in `pool`; the answer goes back on the connection the
// request came on, or nowhere when that connection has gone.
void answer_headset_requests(const Helpers& helpers, boost::asio::thread_pool& pool);

}  // namespace ombrel_desktop::macos
