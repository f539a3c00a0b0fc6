#pragma once
// A desktop portal's restore token, kept owner-only in a file of the state
// folder between openings, so the person allows a session once.
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::display {

// The kept token; none when the file is absent or holds anything but a token.
std::optional<std::string> loadRestoreToken(const std::filesystem::path& file);
// Keeps the token; a failure is logged, naming `what` ("the screen cast").
void keepRestoreToken(const std::filesystem::path& file, const std::string& token, const std::string& what);

}  // namespace ombrel::display
