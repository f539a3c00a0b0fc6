#pragma once
// A client connection to the Wayland compositor: the globals it advertises,
// the first seat, and the output layout (logical pixels, as the compositor
// places its outputs). Not thread-safe: one owner thread, which reads and
// dispatches the connection's events (pump, roundtrip).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_interface;

namespace ombrel::wayland {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

class Connection {
 public:
  // Connects to the compositor named `name` (empty: $WAYLAND_DISPLAY; where
  // that is not set, as for a service started before the compositor said its
  // name, the first compositor socket of this user in $XDG_RUNTIME_DIR that
  // answers, named in the log once) and reads its globals and outputs.
  // Throws Error.
  explicit Connection(const std::string& name = {});
  // This user's compositor sockets ("wayland-N") in `folder`, lowest number first.
  static std::vector<std::string> compositorSockets(const std::string& folder);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() { return display_; }
  // Whether the compositor advertises the global `interface`.
  bool has(const std::string& interface) const;
  // Binds the global of `interface` at the lower of `version` and the
  // advertised one; nullptr when it is not advertised.
  void* bind(const wl_interface* interface, uint32_t version);
  // The first seat; nullptr when there is none.
  wl_seat* seat() { return seat_; }
  // The bounding box of every output, in the compositor's logical pixels.
  Box layout() const;
  // Each output: its wl_output, its place in the layout (logical pixels)
  // and its size in device pixels (as the screen shows it, turned).
  struct OutputInfo {
    wl_output* output = nullptr;
    Box layout;
    int pixelWidth = 0, pixelHeight = 0;
  };
  std::vector<OutputInfo> outputs() const;

  // Waits until the compositor handled every request so far (and dispatches
  // the events it sent meanwhile). Throws Error when the connection failed.
  void roundtrip();
  // Sends buffered requests and dispatches whatever arrived, without waiting.
  void pump();
  // The descriptor to poll for events.
  int fd() const;
  bool broken() const;

  struct Output;
  // Registry events.
  static void global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version);
  static void globalRemove(void* data, wl_registry*, uint32_t name);

 private:
  struct Global {
    uint32_t name;
    std::string interface;
    uint32_t version;
  };

  static bool environmentNamesCompositor();
  static wl_display* connectInRuntimeFolder();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::vector<Global> globals_;
  std::vector<std::unique_ptr<Output>> outputs_;
  void* outputManager_ = nullptr;  // zxdg_output_manager_v1, when offered
};

}  // namespace ombrel::wayland
