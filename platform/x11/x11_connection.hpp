#pragma once
// One xcb connection to an X server with what every user of it needs: the
// screen and root window, interned atoms (cached), replies that free
// themselves, and reading window properties.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::x11 {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
// An xcb reply or event, freed with the C allocator.
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Takes ownership of an xcb reply.
template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply);
}

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  // Connects to `display` (empty: the one named by $DISPLAY). Throws Error
  // when there is no display to connect to.
  explicit Connection(const std::string& display = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int fd() const { return xcb_get_file_descriptor(connection_); }
  // True once the connection broke (server gone, protocol error on our side).
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  void flush() { xcb_flush(connection_); }
  // A round trip: every request sent before it has been processed.
  void sync();

  // The atom of this name, interned once.
  xcb_atom_t atom(std::string_view name);
  // Whether the server offers the extension.
  bool hasExtension(xcb_extension_t* extension);

  // Property values of a window; empty when absent or of another format.
  std::vector<uint32_t> cardinals(xcb_window_t window, std::string_view property, xcb_atom_t type);
  std::optional<uint32_t> cardinal(xcb_window_t window, std::string_view property, xcb_atom_t type);
  // 8-bit property bytes; type XCB_GET_PROPERTY_TYPE_ANY accepts any type.
  std::optional<std::string> bytes(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  // A window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
  std::optional<std::string> title(xcb_window_t window);

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

}  // namespace ombrel::x11
