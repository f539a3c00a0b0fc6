#pragma once
// The Wayland clipboard of the seat, through the wlroots data-control
// protocol (sway and other wlroots compositors; GNOME's and Plasma's
// compositors offer none): reads the current selection in any of its MIME
// types, takes it with contents of ours (served to readers by writer threads,
// so a slow reader never holds up the owner thread) and counts its changes.
// On a connection of its own; not thread-safe: one owner thread, which
// serves the connection's events (serve() whenever fd() is readable).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::wayland {

class DataControl {
 public:
  // Whether the compositor offers data control.
  static bool offered(const Connection& connection);
  // On the compositor named `name` (empty: $WAYLAND_DISPLAY). Throws Error
  // when there is none, or it offers no data control or seat.
  explicit DataControl(const std::string& name = {});
  ~DataControl();
  DataControl(const DataControl&) = delete;
  DataControl& operator=(const DataControl&) = delete;

  // The MIME types of the current selection; empty when there is none.
  std::vector<std::string> types() const;
  // The selection's contents in `type`, at most `limit` bytes (more: none);
  // none when it does not offer it or its owner does not answer in time.
  std::optional<std::string> read(const std::string& type, std::size_t limit);
  // Takes the selection with these contents (MIME type -> bytes); false when
  // the seat's data device is gone.
  bool set(const std::map<std::string, std::string>& contents);
  // Whether the selection is ours (set() and not replaced since).
  bool owner() const;
  // The contents of ours, while owner().
  const std::map<std::string, std::string>& owned() const;
  // How many times the selection changed since the start (ours included).
  uint64_t changes() const;

  int fd() const { return connection_->fd(); }
  // Serves what arrived (offers, selection changes, readers' requests).
  void serve() { connection_->pump(); }
  bool broken() const { return connection_->broken(); }

  struct State;

 private:
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::wayland
