#pragma once
// Consent receipts in the link directory: a file holding the Unix time of the
// consent. Withdrawing moves the receipt aside ("<name>.revoked-<ns>").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel_desktop::ai_sharing {

// "ai-sharing-v1-" + provider
std::string receipt_name(std::string_view provider);
inline constexpr const char* kWisprReceipt = "speech-sharing-v1-wispr-flow";

// Valid when the content, trimmed, is an unsigned decimal integer (a leading
// "+" allowed) other than 0.
bool read_receipt(const std::filesystem::path& path);

// Granted: writes the current Unix seconds owner-only through a temporary
// file and a rename. Withdrawn: moves the receipt aside; a missing receipt is
// success. Error text or nullopt.
std::optional<std::string> write_receipt(const std::filesystem::path& path, bool granted);

// The provider must be "claude", "openai" or "gemini" ("Unknown AI provider").
std::optional<std::string> set(const std::filesystem::path& link_directory, std::string_view provider, bool granted);

// (name, consent given) for each name.
std::vector<std::pair<std::string, bool>> consents(const std::filesystem::path& link_directory,
                                                   const std::vector<std::string>& names);

}  // namespace ombrel_desktop::ai_sharing
