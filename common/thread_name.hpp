#pragma once
#include <string_view>

namespace ombrel {

// Names the calling thread by its role. Linux keeps 15 characters; longer
// names are cut, not changed.
void setThreadName(std::string_view name);

}  // namespace ombrel
