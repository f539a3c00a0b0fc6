#pragma once
// What the app's web views need from GStreamer before the first view starts
// its web process: our own elements where this GStreamer lacks them.
#include <filesystem>
#include <string>

namespace ombrel_desktop::web_media {

// The folder of the GStreamer elements the build ships
// (lib/ombrel/gstreamer-1.0 beside the executable's folder).
std::filesystem::path plugin_folder();

// GST_PLUGIN_PATH for the web processes: `current` with `folder` put first
// when this GStreamer (major, minor) has no "autovideoflip" of its own
// (it came with 1.24) and the folder exists; else `current` as it is.
std::string plugin_path(const std::string& current, const std::filesystem::path& folder, unsigned major,
                        unsigned minor);

// Sets GST_PLUGIN_PATH as above. Call once at start, before other threads.
void prepare();

}  // namespace ombrel_desktop::web_media
