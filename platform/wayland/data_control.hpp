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

#include "platform/wayland/seat_clipboard.hpp"
#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::wayland {

class DataControl : public SeatClipboard {
 public:
  // Whether the compositor offers data control.
  static bool offered(const Connection& connection);
  // On the compositor named `name` (empty: $WAYLAND_DISPLAY). Throws Error
  // when there is none, or it offers no data control or seat.
  explicit DataControl(const std::string& name = {});
  // On a connection of its own made elsewhere.
  explicit DataControl(std::unique_ptr<Connection> connection);
  ~DataControl() override;
  DataControl(const DataControl&) = delete;
  DataControl& operator=(const DataControl&) = delete;

  // The MIME types of the current selection; empty when there is none.
  std::vector<std::string> types() override;
  // The selection's contents in `type`, at most `limit` bytes (more: none);
  // none when it does not offer it or its owner does not answer in time.
  std::optional<std::string> read(const std::string& type, std::size_t limit) override;
  // Takes the selection with these contents (MIME type -> bytes); false when
  // the seat's data device is gone.
  bool set(const std::map<std::string, std::string>& contents) override;
  // Whether the selection is ours (set() and not replaced since).
  bool owner() const override;
  // The contents of ours, while owner().
  const std::map<std::string, std::string>& owned() const;
  // How many times the selection changed since the start (ours included).
  uint64_t changes() const override;

  int fd() const override { return connection_->fd(); }
  void serve() override { connection_->pump(); }
  bool broken() const override { return connection_->broken(); }

  struct State;

 private:
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::wayland
