#pragma once
// USB HID keyboard usages (page 7) and the physical keys they name on X: each
// usage maps to its Linux input key code, and an X server with evdev key
// codes (Xorg with libinput or evdev, Xvfb) numbers that key code + 8.
#include <cstdint>
#include <optional>

namespace ombrel::display::hid {

inline constexpr uint32_t kCapsLock = 57;
inline constexpr uint32_t kFirstModifier = 224;  // left Control ... right GUI (231)
inline constexpr uint16_t kX11KeycodeOffset = 8;

// The Linux input key code of a usage the headset may press (121 usages).
std::optional<uint16_t> inputCode(uint32_t usage);
// The X key code of such a usage.
std::optional<uint8_t> x11Keycode(uint32_t usage);

// The usage to send to the headset for a key of the local keyboard, by its X
// key code: the 107 keys the headset is told about (Caps Lock, F13-F20, Print
// Screen, Scroll Lock, Pause, Help and the ISO key left of Return never are).
std::optional<uint32_t> reportedUsage(uint16_t x11Keycode);

// The usage of a macOS virtual key code, as the desktop app names its ghost
// shortcut key (the same 107 keys).
std::optional<uint32_t> usageOfMacKeyCode(uint16_t code);

inline bool isModifier(uint32_t usage) { return usage >= 224 && usage <= 231; }

}  // namespace ombrel::display::hid
