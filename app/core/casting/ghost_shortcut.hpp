#pragma once
// The Ghost Cast shortcut: reading the shortcut text the person typed, the
// keys it may name, and the registration that tells the service about it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel_desktop::ghost_cast {

inline constexpr const char* kDefaultShortcut = "Shift+Escape";

// Modifier bits, as the service's keyboard capture reads them.
enum Modifier : uint8_t { kShift = 1, kControl = 2, kOption = 4, kCommand = 8 };

struct Shortcut {
  uint8_t modifiers = 0;
  std::string key;  // the key's canonical name ("KeyA", "Escape", "F21", ...)
  bool operator==(const Shortcut&) const = default;
};

// The text as the shortcut is known: trimmed, "Shift+Escape" when empty.
std::string shortcut_text(std::string_view text);

// The shortcut, or the sentence that says why the text is not one.
std::variant<Shortcut, std::string> parse(std::string_view text);

// The key's macOS virtual key code, the numbers the service's keyboard
// capture knows; none for keys without one (F21 and above, media keys).
std::optional<uint16_t> mac_key_code(std::string_view key);

// The X keysym of a key name parse accepted; 0 for none.
uint32_t x_keysym(std::string_view key);

// {"type": "ghost_shortcut", "id", "key", "modifiers"}; none when the key has
// no macOS key code.
std::optional<nlohmann::json> tap_request(const Shortcut& shortcut, uint32_t generation);

}  // namespace ombrel_desktop::ghost_cast
