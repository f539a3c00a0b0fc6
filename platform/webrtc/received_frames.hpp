#pragma once
// The decoded pictures of a connection's received video, for a receiving
// side that shows them itself.
#include <functional>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrel::streaming {

// Hands each decoded frame of `connection`'s received video tracks to
// `onFrame`, on the library's decoding thread; the planes are valid during the
// call only (`release` is empty). Call before the remote description is set.
void hand_on_received_frames(PeerConnection& connection, std::function<void(const I420Frame&)> onFrame);

}  // namespace ombrel::streaming
