#pragma once
// Keeps the desktop app's Ghost Cast window out of the captured screen. The
// desktop app is known by its process (its executable is named
// "ombrel-desktop"), never by a title alone: only that process's windows
// titled "Ombrel Ghost Cast" are cut out, and everything else stays in.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::display::ghost {

inline constexpr const char* kTitle = "Ombrel Ghost Cast";
inline constexpr const char* kDesktopApp = "ombrel-desktop";
// How often a running capture looks at the desktop app's windows.
inline constexpr uint64_t kIntervalNs = 200'000'000;

// Whether the process's executable is the desktop app's.
bool isDesktopApp(int32_t pid);

// The desktop app's processes that own windows, and their on-screen windows
// with titles. Moving or resizing a window does not change it.
struct Key {
  std::set<int32_t> pids;
  std::map<uint32_t, std::string> windows;
  friend bool operator==(const Key&, const Key&) = default;
};
Key key(x11::Connection& x);

// The windows that a filter built for this key cuts out of the picture.
std::vector<uint32_t> excluded(const Key& key);

// The parts of the screen where the excluded windows show now: each window's
// frame less what lies in front of it.
std::vector<x11::Rect> hiddenAreas(x11::Connection& x, const std::vector<uint32_t>& excluded);

}  // namespace ombrel::display::ghost
