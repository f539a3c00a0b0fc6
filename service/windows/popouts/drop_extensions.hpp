#pragma once
// What the popouts need of the desktop app's extensions: whether one handles
// drops from an application, the helper programs beside the service, and
// the extension's answer about a tab or pane (the desktop app's resolve mode,
// with its time limit and output cap).
//
// Answers are outside input. The readers here check every member's type and
// length before anything of it can reach the headset; a member that fails
// counts as absent.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel::popouts {

class DropExtensions {
 public:
  // `programs`: the folder of ombrel-desktop and the helpers (empty: the
  // service's own folder); `extensions`: the installed extensions (none: the
  // desktop app's folder, worked out again on every use).
  DropExtensions(std::filesystem::path programs = {}, std::optional<std::filesystem::path> extensions = {});
  virtual ~DropExtensions() = default;

  virtual bool handles(const std::string& bundle, const std::optional<std::string>& kind) const;
  // An executable file of that name in the programs folder.
  virtual std::optional<std::filesystem::path> helper(const std::string& name) const;
  // The resolver's output when it exited 0 in time; none otherwise. Throws
  // std::system_error when the desktop app cannot be started.
  virtual std::optional<std::string> resolve(const std::string& bundle, const nlohmann::json& input) const;

  std::filesystem::path programs() const;
  std::filesystem::path extensions() const;

 private:
  std::filesystem::path programs_;
  std::optional<std::filesystem::path> extensions_;
};

// Members of an answer that may reach the headset.
inline constexpr std::size_t kMaxIdentifierBytes = 256;
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr int64_t kMaxTerminalCells = 10'000;

bool validUtf8(std::string_view text);
// Text of at most `limit` bytes of valid UTF-8 without control characters.
bool safeText(std::string_view text, std::size_t limit);
// The member when it is such text.
std::optional<std::string> safeMember(const nlohmann::json& object, const char* key, std::size_t limit);

}  // namespace ombrel::popouts
