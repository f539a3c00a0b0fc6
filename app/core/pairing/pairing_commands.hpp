#pragma once
// Command bodies of link and terminal pairing, API keys and consents,
// screenshots and the desktop settings operations.
#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::ipc::bodies {

Answer start_link_pairing(const Args&, const macos::Helpers&);
Answer link_pairing_status(const Args&, const macos::Helpers&);
Answer approve_link_pairing(const Args&, const macos::Helpers&);
Answer cancel_link_pairing(const Args&, const macos::Helpers&);

Answer approve_pairing(const Args&, const macos::Helpers&);
Answer reject_pairing(const Args&, const macos::Helpers&);
Answer unpair_headset(const Args&, const macos::Helpers&);

Answer set_api_key(const Args&, const macos::Helpers&);
Answer delete_api_key(const Args&, const macos::Helpers&);
Answer set_ai_sharing(const Args&, const macos::Helpers&);
Answer set_wispr_consent(const Args&, const macos::Helpers&);

Answer screenshot_list(const Args&, const macos::Helpers&);
Answer screenshot_preview(const Args&, const macos::Helpers&);
Answer screenshot_thumbnail(const Args&, const macos::Helpers&);
Answer screenshot_copy(const Args&, const macos::Helpers&);
Answer screenshot_auto_copy(const Args&, const macos::Helpers&);

Answer desktop_settings(const Args&, const macos::Helpers&);

}  // namespace ombrel_desktop::ipc::bodies
