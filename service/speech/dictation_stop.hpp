#pragma once
// What a stop of the service does for dictation before the process ends:
// the Wispr Flow dictation under way ends the way a cancel ends it
// (hands-free dictation stopped, its paste taken by our own window for at
// most 1 s, then the keyboard focus and the user's clipboard given back),
// no new one starts, and the clipboard that dictation put back is handed to
// a keeper that outlives the process. Waits for that for at most `limit`.
#include <chrono>

namespace ombrel::speech {

inline constexpr std::chrono::milliseconds kDictationStopLimit{2500};

void endDictationsForStop(std::chrono::milliseconds limit = kDictationStopLimit);

}  // namespace ombrel::speech
