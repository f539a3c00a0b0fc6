#pragma once
// The app draws no GL of its own and its web views paint without the GPU
// (their hardware acceleration policy is NEVER), yet while the shell starts
// GDK probes GLX for its visuals and WebKit probes EGL, for the DMA-BUF
// renderer and for the render node it hands its web processes. Each probe
// loads the GL driver into the app (with Mesa: its megadriver and LLVM, and
// with llvmpipe a thread per core): 57 MB of the app's idle memory on an X
// server without a GPU, for nothing. The settings that skip the three probes, kept to the shell's
// start: the app's services, and so the programs that run in terminals,
// never inherit them.
#include <optional>
#include <string>
#include <vector>

namespace ombrel_desktop::driver_probes {

// The render node WebKit would name when it cannot ask EGL: the first
// renderD node in `folder`, else the kernel's first node name (a device that
// does not exist, which WebKit takes as none, as its probe finds none then).
std::string render_node(const std::string& folder = "/dev/dri");

// Whether GTK opens its windows on the Wayland display: WAYLAND_DISPLAY is
// set and GDK_BACKEND (when set) puts Wayland, or any back-end, first.
bool opens_on_wayland(const char* wayland_display, const char* gdk_backend);
// Whether the render node `node` is handed to WebKit: always on an X
// display, on a Wayland display only when it exists.
bool hand_render_node(const std::string& node, bool wayland);

// Puts the settings the user has not set into the environment, at rest: each
// reads as unset (an empty value, or "0") to anything that looks. Call once at
// start, before other threads.
void prepare();

// While one lives the settings read as set. On the main thread, around the
// display's opening and the first web view's load, where the probes run.
class Skipping {
 public:
  Skipping();
  ~Skipping();
  Skipping(const Skipping&) = delete;
  Skipping& operator=(const Skipping&) = delete;
};

// The environment for a program the app starts: the app's, without the
// entries prepare() added.
std::vector<char*> child_environment();

}  // namespace ombrel_desktop::driver_probes
