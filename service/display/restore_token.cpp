#include "service/display/restore_token.hpp"

#include "common/log.hpp"
#include "common/private_file.hpp"

namespace ombrel::display {

std::optional<std::string> loadRestoreToken(const std::filesystem::path& file) {
  std::string text;
  if (readFile(file, text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A token is the portal's short opaque text; anything else is not used.
  if (text.empty() || text.size() > 256 || text.find_first_of(std::string("\0\n", 2)) != std::string::npos)
    return std::nullopt;
  return text;
}

void keepRestoreToken(const std::filesystem::path& file, const std::string& token, const std::string& what) {
  if (auto failed = writePrivate(file, token + "\n")) log(what + "'s restore token was not kept: " + failed.message());
}

}  // namespace ombrel::display
