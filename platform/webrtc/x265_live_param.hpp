#pragma once
// libx265 set up as a live encoder: the ultrafast preset with zero-latency
// tuning spelled out (no frame waits for a later one or for another frame's
// thread), wavefront rows, headers in every keyframe, a keyframe at least
// every `keyframeInterval` frames, and constant QP that the caller forces
// frame by frame. The display stream's encoder and the settings benchmark
// start from these.
#include <x265.h>

namespace ombrel::streaming {

// False when libx265 takes no preset.
bool setLiveX265Param(x265_param* param, int width, int height, int fps, int keyframeInterval);

}  // namespace ombrel::streaming
