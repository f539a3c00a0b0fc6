#include "service/display/hid_usages.hpp"

#include <array>
#include <utility>

namespace ombrel::display::hid {

namespace {

struct Entry {
  uint32_t usage;
  uint16_t input;  // Linux input key code
  int16_t mac;  // macOS virtual key code of a reported key, -1 for the others
};

// Runs of consecutive usages, as the keyboard/keypad page lists them.
constexpr Entry kKeys[] = {
    // a-z
    {4, 30, 0}, {5, 48, 11}, {6, 46, 8}, {7, 32, 2}, {8, 18, 14}, {9, 33, 3}, {10, 34, 5}, {11, 35, 4},
    {12, 23, 34}, {13, 36, 38}, {14, 37, 40}, {15, 38, 37}, {16, 50, 46}, {17, 49, 45}, {18, 24, 31}, {19, 25, 35},
    {20, 16, 12}, {21, 19, 15}, {22, 31, 1}, {23, 20, 17}, {24, 22, 32}, {25, 47, 9}, {26, 17, 13}, {27, 45, 7},
    {28, 21, 16}, {29, 44, 6},
    // 1-9, 0
    {30, 2, 18}, {31, 3, 19}, {32, 4, 20}, {33, 5, 21}, {34, 6, 23}, {35, 7, 22}, {36, 8, 26}, {37, 9, 28},
    {38, 10, 25}, {39, 11, 29},
    // Return, Escape, Backspace, Tab, Space, - = [ ] \, non-US #, ; ' ` , . /, Caps Lock
    {40, 28, 36}, {41, 1, 53}, {42, 14, 51}, {43, 15, 48}, {44, 57, 49}, {45, 12, 27}, {46, 13, 24}, {47, 26, 33},
    {48, 27, 30}, {49, 43, 42}, {50, 43, -1}, {51, 39, 41}, {52, 40, 39}, {53, 41, 50}, {54, 51, 43}, {55, 52, 47},
    {56, 53, 44}, {57, 58, -1},
    // F1-F12
    {58, 59, 122}, {59, 60, 120}, {60, 61, 99}, {61, 62, 118}, {62, 63, 96}, {63, 64, 97}, {64, 65, 98},
    {65, 66, 100}, {66, 67, 101}, {67, 68, 109}, {68, 87, 103}, {69, 88, 111},
    // Print Screen, Scroll Lock, Pause, Insert, Home, Page Up, Delete, End, Page Down, arrows
    {70, 99, -1}, {71, 70, -1}, {72, 119, -1}, {73, 110, 114}, {74, 102, 115}, {75, 104, 116}, {76, 111, 117},
    {77, 107, 119}, {78, 109, 121}, {79, 106, 124}, {80, 105, 123}, {81, 108, 125}, {82, 103, 126},
    // Num Lock, keypad / * - + Enter 1-9 0 ., non-US \, Application
    {83, 69, 71}, {84, 98, 75}, {85, 55, 67}, {86, 74, 78}, {87, 78, 69}, {88, 96, 76}, {89, 79, 83}, {90, 80, 84},
    {91, 81, 85}, {92, 75, 86}, {93, 76, 87}, {94, 77, 88}, {95, 71, 89}, {96, 72, 91}, {97, 73, 92}, {98, 82, 82},
    {99, 83, 65}, {100, 86, 10}, {101, 127, 110},
    // keypad =, F13-F20
    {103, 117, 81}, {104, 183, -1}, {105, 184, -1}, {106, 185, -1}, {107, 186, -1}, {108, 187, -1}, {109, 188, -1},
    {110, 189, -1}, {111, 190, -1},
    // Help, keypad comma, International 1 and 3, LANG1, LANG2
    {117, 138, -1}, {133, 121, 95}, {135, 89, 94}, {137, 124, 93}, {144, 122, 104}, {145, 123, 102},
    // left Control, Shift, Alt, GUI, right Control, Shift, Alt, GUI
    {224, 29, 59}, {225, 42, 56}, {226, 56, 58}, {227, 125, 55}, {228, 97, 62}, {229, 54, 60}, {230, 100, 61},
    {231, 126, 54},
};

const Entry* byUsage(uint32_t usage) {
  for (const auto& e : kKeys)
    if (e.usage == usage) return &e;
  return nullptr;
}

}  // namespace

std::optional<uint16_t> inputCode(uint32_t usage) {
  if (auto* e = byUsage(usage)) return e->input;
  return std::nullopt;
}

std::optional<uint8_t> x11Keycode(uint32_t usage) {
  auto code = inputCode(usage);
  if (!code || *code + kX11KeycodeOffset > 255) return std::nullopt;
  return static_cast<uint8_t>(*code + kX11KeycodeOffset);
}

std::optional<uint32_t> reportedUsage(uint16_t x11Keycode) {
  if (x11Keycode < kX11KeycodeOffset) return std::nullopt;
  uint16_t input = x11Keycode - kX11KeycodeOffset;
  for (const auto& e : kKeys)
    if (e.input == input && e.mac >= 0) return e.usage;
  return std::nullopt;
}

std::optional<uint32_t> usageOfMacKeyCode(uint16_t code) {
  for (const auto& e : kKeys)
    if (e.mac == static_cast<int16_t>(code)) return e.usage;
  return std::nullopt;
}

}  // namespace ombrel::display::hid
