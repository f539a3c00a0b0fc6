#pragma once
// The tray item: one status line per supervised service, the terminal
// pairing approvals waiting, Ghost Cast, opening the app, restarting the
// services and quitting. The menu's texts live here whether or not there is
// a tray host to show them; with a display the shell mirrors them into an
// indicator (libayatana-appindicator) on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/supervisor/service.hpp"

namespace ombrel_desktop::tray {

// The 64 x 64 RGBA glyph, rows top to bottom: black, the shape in alpha.
std::vector<uint8_t> glyph();
inline constexpr int kGlyphSize = 64;

struct Item {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

class Tray {
 public:
  // Where changes go: the indicator on the main thread, when there is one.
  struct View {
    virtual ~View() = default;
    virtual void itemChanged(const Item& item) = 0;
    virtual void titleChanged(const std::string& title) = 0;
  };

  Tray(const std::vector<std::string>& serviceNames, bool terminalSync);

  // "<name>: starting|running|restarting|stopped"; unknown names are ignored.
  void set_state(const std::string& service, service::State state);
  // Headsets waiting for terminal pairing approval.
  void set_waiting(uint64_t count);
  // The Ghost Cast item: "End Ghost Cast (<label>)" while one runs.
  void set_ghost(const std::optional<std::string>& label);

  std::vector<Item> items() const;
  std::string title() const;  // the text beside the glyph
  // The item's hover text: the product's name.
  static std::string tooltip();

  void attach(std::shared_ptr<View> view);

 private:
  void changed(const Item& item);
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::string title_;
  std::shared_ptr<View> view_;
};

// The process's tray, once the setup step built it.
std::shared_ptr<Tray> current();
void set_current(std::shared_ptr<Tray> tray);

}  // namespace ombrel_desktop::tray
