#pragma once
// What the pages' commands ask of the session bus, answered from memory:
// whether AT-SPI's accessibility bus answers, and which provider keys the
// keyring (Secret Service) holds. Asking the bus on every status call cost a
// new bus connection and four keyring searches, about 10 ms a call; a thread
// of its own keeps the answers instead. It follows the owners of the two
// names and the keyring's signals, and asks the keyring again whenever they
// change. The watch belongs to the session bus of the environment: when
// DBUS_SESSION_BUS_ADDRESS or XDG_RUNTIME_DIR names another, a new watch
// replaces it.
#include <vector>

namespace ombrel_desktop::session_bus {

// Starts the watch, so that the first command finds its answers ready. Call
// it on the main thread, before the shell starts and before other threads
// use GLib.
void start();

// Whether AT-SPI answers on the session bus (named by
// DBUS_SESSION_BUS_ADDRESS): the owner of "org.a11y.Bus" answered GetAddress
// when it appeared.
bool accessibility_answers();

// Whether the keyring holds an item for each provider of
// keychain::providers(), in that order (the fallback files are not looked
// at). All false with no keyring on the bus.
std::vector<bool> keyring_items();

// After a write of the app's own to the keyring: returns once the answers
// include it.
void keyring_written();

}  // namespace ombrel_desktop::session_bus
