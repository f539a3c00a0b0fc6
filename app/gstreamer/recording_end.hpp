#pragma once
// The end of a web view's recording, kept. WebKit stops its media recorder
// by flushing the whole pipeline and then sending EOS, and hands the
// recorded data to the page as soon as that EOS is on its way: the flush
// throws away every frame still inside the encoding bin (its queues, the
// encoder, the muxer's unfinished fragment: up to a second of picture), and
// what the EOS would still bring out comes too late. Guarded, an encoding
// bin stops the first flush at its inputs instead, ends its streams behind
// the frames they hold and lets the stop go on once that end has come out
// of the pipeline's sinks (at most two seconds, as long as WebKit itself
// would wait).
#include <gst/gst.h>

#include <chrono>

namespace ombrel_desktop::gstreamer {

inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// Guards `encodingBin` (once; later calls change nothing). Call it once its
// inputs carry frames: a flush before that loses nothing and passes.
void keep_recording_end(GstElement* encodingBin);

}  // namespace ombrel_desktop::gstreamer
