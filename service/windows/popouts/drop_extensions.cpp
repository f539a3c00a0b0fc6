#include "service/windows/popouts/drop_extensions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "service/core/desktop_extension_provider.hpp"

namespace ombrel::popouts {

namespace fs = std::filesystem;
using service::DesktopExtensionProvider;

DropExtensions::DropExtensions(fs::path programs, std::optional<fs::path> extensions)
    : programs_(std::move(programs)), extensions_(std::move(extensions)) {}

fs::path DropExtensions::programs() const { return programs_.empty() ? executableDirectory() : programs_; }

fs::path DropExtensions::extensions() const { return extensions_ ? *extensions_ : DesktopExtensionProvider::directory(); }

bool DropExtensions::handles(const std::string& bundle, const std::optional<std::string>& kind) const {
  return DesktopExtensionProvider::handles(bundle, kind, extensions());
}

std::optional<fs::path> DropExtensions::helper(const std::string& name) const {
  fs::path path = programs() / name;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> DropExtensions::resolve(const std::string& bundle, const nlohmann::json& input) const {
  auto desktop = helper("ombrel-desktop");
  if (!desktop) return std::nullopt;
  return DesktopExtensionProvider::resolve(*desktop, extensions(), bundle, input);
}

namespace {

// Walks the text's code points; false at the first invalid sequence or when
// `accept` refuses one.
template <typename Accept>
bool codePoints(std::string_view text, Accept accept) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      code = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      code = c & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (!accept(code)) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool validUtf8(std::string_view text) {
  return codePoints(text, [](uint32_t) { return true; });
}

bool safeText(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  return codePoints(text, [](uint32_t code) {
    return !(code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x2028 || code == 0x2029);
  });
}

std::optional<std::string> safeMember(const nlohmann::json& object, const char* key, std::size_t limit) {
  auto m = object.find(key);
  if (m == object.end() || !m->is_string()) return std::nullopt;
  const auto& s = m->get_ref<const std::string&>();
  if (!safeText(s, limit)) return std::nullopt;
  return s;
}

}  // namespace ombrel::popouts
