#pragma once
#include <string>
#include <string_view>

namespace ombrel {

// The local time of day as "HH:MM:SS" (24-hour clock, current time zone).
std::string timeOfDay();

// Writes "[HH:MM:SS] message\n" to standard error as one write. Callable from
// any thread; write errors are ignored. Secrets never go through here.
void log(std::string_view message);

}  // namespace ombrel
