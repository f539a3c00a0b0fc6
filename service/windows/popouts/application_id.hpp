#pragma once
// The application identifier of a running process, the name extensions give
// in "appBundleId": the desktop entry it was launched from
// (GIO_LAUNCHED_DESKTOP_FILE, without ".desktop", e.g. "com.stablyai.orca"),
// else its Flatpak id, else its executable's file name. None when the
// process is not running or cannot be read.
#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::popouts {

std::optional<std::string> applicationId(int32_t pid);

}  // namespace ombrel::popouts
