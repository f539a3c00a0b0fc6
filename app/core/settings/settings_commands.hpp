#pragma once
// The pages' commands for the headset's settings, the service's speech
// status and pack removal, all through the app's service connection.
#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::macos {

// Asks the service to re-read consents and enabled recognizers and publish
// its speech status again; does nothing without a service connection.
void refresh_speech(const Helpers& helpers);

}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::ipc::bodies {

Answer settings(const Args&, const macos::Helpers&);
Answer settings_set(const Args&, const macos::Helpers&);
Answer settings_action(const Args&, const macos::Helpers&);
Answer speech_status(const Args&, const macos::Helpers&);
Answer speech_action(const Args&, const macos::Helpers&);
Answer pack_remove(const Args&, const macos::Helpers&);

}  // namespace ombrel_desktop::ipc::bodies
