#pragma once
// Web addresses of browser tabs and popout panels, normalised so that two
// readings of one page compare equal: only http and https with a host and no
// user or password; scheme and host in lower case, an empty path made "/",
// the scheme's default port dropped. Query and fragment stay as they are.
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::popouts {

struct BrowserTabURL {
  static std::optional<std::string> parse(std::string_view text);
};

}  // namespace ombrel::popouts
