#include "service/windows/popouts/application_id.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace ombrel::popouts {

namespace fs = std::filesystem;

std::optional<std::string> applicationId(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream environ(proc / "environ", std::ios::binary);
  if (!environ) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  std::optional<std::string> desktop, flatpak;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + start, end - start);
    if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) {
      fs::path file(std::string(entry.substr(26)));
      std::string name = file.filename().string();
      if (name.ends_with(".desktop")) name.resize(name.size() - 8);
      if (!name.empty()) desktop = name;
    } else if (entry.starts_with("FLATPAK_ID=") && entry.size() > 11) {
      flatpak = std::string(entry.substr(11));
    }
    start = end + 1;
  }
  if (desktop) return desktop;
  if (flatpak) return flatpak;
  std::error_code ec;
  auto exe = fs::read_symlink(proc / "exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  return exe.filename().string();
}

}  // namespace ombrel::popouts
