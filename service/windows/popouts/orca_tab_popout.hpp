#pragma once
// Orca chats under a drag point: a tab of Orca's terminal tab strip or an
// agent row of its sidebar, read from the web content Orca publishes once
// asked to ("AXManualAccessibility"), and the launch destination of that chat
// that the Orca extension names (its session id and title, and the helper
// ombrel-orca-handoff that attaches to it on the headset).
#include <optional>
#include <string>
#include <variant>

#include "service/windows/popouts/accessibility.hpp"
#include "service/windows/popouts/drop_extensions.hpp"

namespace ombrel::popouts {

inline constexpr const char* kOrcaBundle = "com.stablyai.orca";
inline constexpr const char* kOrcaHelper = "ombrel-orca-handoff";

struct OrcaTabHit;

struct OrcaTabPopout {
  int32_t pid = 0;
  std::string title;
  std::optional<std::string> selectedTitle;
  std::optional<std::string> worktree;
  friend bool operator==(const OrcaTabPopout&, const OrcaTabPopout&) = default;

  // What a press gives: a chat, the whole window, or nothing readable.
  enum class HitKind { chat, window, unavailable };
  using Hit = OrcaTabHit;

  struct Destination {
    std::string session;
    std::string title;
    std::string executable;
    friend bool operator==(const Destination&, const Destination&) = default;
  };

  // Blocks for the element reads and, when Orca has not built its tree yet,
  // one pause of kSecondLook.
  static Hit hit(Accessibility& accessibility, Point point, int32_t pid);
  // Throws when the desktop app cannot start or its answer is not JSON.
  std::optional<Destination> resolve(const DropExtensions& extensions) const;

  static std::optional<std::string> worktreeID(const std::string& domIdentifier);
  static constexpr double kSecondLookSeconds = 0.12;
};

struct OrcaTabHit {
  OrcaTabPopout::HitKind kind = OrcaTabPopout::HitKind::window;
  std::optional<OrcaTabPopout> chat;
};

}  // namespace ombrel::popouts
