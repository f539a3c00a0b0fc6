#pragma once
// The desktop shell on a Wayland or X display: GTK windows with WebKitGTK web views
// showing the app's pages from the "ombrel" URI scheme, the pages' commands
// through a script message handler with replies, events back into the views,
// the tray item, files dropped on windows, and the window functions the rest
// of the app reaches through WindowHost and ShellHooks.
//
// Every GTK call happens on the main thread; the WindowHost functions may be
// called from any thread and wait for the main thread when they need an answer.
#include <filesystem>
#include <functional>
#include <variant>

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitWebView WebKitWebView;
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/helpers.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/shell/shell.hpp"
#include "app/core/shell/tray.hpp"
#include "app/core/casting/viewer_windows.hpp"

namespace ombrel_desktop::macos {

// The page a window label shows first.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kViewerWindow = "viewer";

// "ombrel://app" + path.
std::string page_address(const std::string& path);

// Where the tray glyph is written for the indicator to load:
// "<identifier>.tray" in the per-user temporary folder; none without that
// folder. It goes when the app ends.
std::optional<std::filesystem::path> tray_glyph_folder();
// The tool page's address for `page` and an optional action, from `current`
// (the main window's address), or an error text.
std::optional<std::string> tool_address(const std::string& current, const std::string& page, const std::string& action,
                                        std::string& error);

class GtkShell : public WindowHost, public std::enable_shared_from_this<GtkShell> {
 public:
  // Opens the display (GTK); none when there is no usable display, with the
  // reason in `why`. Registers the page scheme.
  static std::shared_ptr<GtkShell> create(Shell& shell, ipc::Dispatcher& dispatcher, Helpers helpers, std::string& why);
  // Where the windows are: "the Wayland display wayland-1", "the X display :1".
  static std::string windowing();
  ~GtkShell() override;

  // The setup step's part: the main window and the tray. Main thread.
  bool build(std::shared_ptr<tray::Tray> tray, std::string& error);

  // The menu's actions by item id. Main thread.
  void menuAction(const std::string& id);
  // The tray's quit: stops both services unless a Ghost Cast recording
  // must end first.
  void quit();

  // WindowHost
  bool exists(const std::string& label) override;
  std::optional<std::string> build(const std::string& label, const WindowSpec& spec) override;
  std::optional<std::string> close(const std::string& label) override;
  std::optional<std::string> destroy(const std::string& label) override;
  std::optional<std::string> unminimize(const std::string& label) override;
  std::optional<std::string> focus(const std::string& label) override;
  std::optional<unsigned long> x_window(const std::string& label, std::string& error) override;
  std::string page_path(const std::string& label) override;
  void show_main() override;
  std::optional<std::string> open_tool(const std::string& page, const std::string& action) override;
  void set_tray_ghost(const std::optional<std::string>& shortcut) override;
  void on_main_thread(std::function<void()> work) override;

  // The native file panel; blocks until it closes. Not on the main thread.
  // Mode 0: packs, 1: a pack folder, 2: an extension package.
  std::variant<std::vector<std::string>, std::string> choose(int mode);

  // The address the window shows now ("" when none).
  std::string address(const std::string& label);

  struct Window;

  // Signal handlers' entry points (main thread).
  void scriptMessage(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // The page's own title bar moving its window (main thread).
  void windowMessage(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // The view a WebDriver session drives first: the main window's.
  WebKitWebView* automationView();
  bool closeRequested(Window& window);  // whether the close goes on
  void destroyed(std::string label);  // by value: the window holding it goes away
  void filesDropped(const std::string& label, const std::vector<std::string>& paths);

 private:
  GtkShell(Shell& shell, ipc::Dispatcher& dispatcher, Helpers helpers);
  template <class T>
  T onMain(std::function<T()> work);
  bool onMainThread() const;
  Window* find(const std::string& label);
  std::optional<std::string> buildWindow(const std::string& label, const WindowSpec& spec);
  void completeQuit();

  Shell& shell_;
  ipc::Dispatcher& dispatcher_;
  Helpers helpers_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
  std::shared_ptr<tray::Tray> tray_;
  struct Indicator;
  std::shared_ptr<Indicator> indicator_;
};

}  // namespace ombrel_desktop::macos
