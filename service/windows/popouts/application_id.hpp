#pragma once
// The application identifier of a running process, the name extensions give
// in "appBundleId": the desktop entry it was launched from
// (GIO_LAUNCHED_DESKTOP_FILE, without ".desktop", e.g. "com.stablyai.orca"),
// else its Flatpak id; for a process whose environment is blank, the desktop
// entry its X windows name (_GTK_APPLICATION_ID, else WM_CLASS as an entry's
// StartupWMClass or name); else its executable's file name. Debian's
// browsers, whose entries and programs carry no reverse-domain id, get those
// of their upstream and Flatpak builds ("chromium": "org.chromium.Chromium";
// "firefox", "firefox-esr": "org.mozilla.firefox"). None when the process is
// not running or cannot be read. The X display is $DISPLAY.
#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::popouts {

std::optional<std::string> applicationId(int32_t pid);

}  // namespace ombrel::popouts
