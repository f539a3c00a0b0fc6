#pragma once
// The windows the casting viewer lives in, as casting sees them: the shell's
// side (building, closing and finding windows, the tray's Ghost Cast item)
// behind one interface that the shell installs at start-up, and the handlers
// the shell calls when the window "viewer" is asked to close or is gone.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrel_desktop::macos {

struct Helpers;

// How a window is built.
struct WindowSpec {
  std::string title;
  std::string page;  // the page's path, e.g. "/casting/index.html"
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;        // shown at once (else when presented)
  bool focused = true;        // takes the focus when shown
  bool all_workspaces = false;
  // Centred on the screen, inside its work area, rather than wherever the
  // window manager puts a new window (which may be partly off the screen).
  bool centered = false;
  std::string init_script;    // runs before the page's own scripts
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(const std::string& label) = 0;
  // Each gives none on success, else the shell's error text.
  virtual std::optional<std::string> build(const std::string& label, const WindowSpec& spec) = 0;
  // Asks the window to close: the shell runs viewer_close_requested first.
  virtual std::optional<std::string> close(const std::string& label) = 0;
  virtual std::optional<std::string> destroy(const std::string& label) = 0;
  virtual std::optional<std::string> unminimize(const std::string& label) = 0;
  virtual std::optional<std::string> focus(const std::string& label) = 0;
  // The X window of a built window, or an error text.
  virtual std::optional<unsigned long> x_window(const std::string& label, std::string& error) = 0;
  // The path of the page the window shows ("" when unknown).
  virtual std::string page_path(const std::string& label) = 0;
  virtual void show_main() = 0;
  // Opens the tool page on `page` with an action for it (may be empty).
  virtual std::optional<std::string> open_tool(const std::string& page, const std::string& action) = 0;
  // The tray's Ghost Cast item: "End Ghost Cast (" + text + ")" while one runs.
  virtual void set_tray_ghost(const std::optional<std::string>& shortcut) = 0;
  virtual void on_main_thread(std::function<void()> work) = 0;
};

// The shell installs its host once; without one (modes without windows)
// every window request fails and events go nowhere.
void set_window_host(std::shared_ptr<WindowHost> host);
std::shared_ptr<WindowHost> window_host();

// Sends a page event to the pages of a window; errors are ignored.
void emit_page_event(const std::string& window, const std::string& name, const nlohmann::json& payload);

// Destroys the window "viewer" when it exists, without asking it to close.
void destroy_viewer_window();

// The shell's window events for the window "viewer". viewer_close_requested
// answers whether the close may go on (a Ghost Cast being recorded first
// finishes its recording).
bool viewer_close_requested(const Helpers& helpers);
void viewer_destroyed(const Helpers& helpers);

}  // namespace ombrel_desktop::macos
