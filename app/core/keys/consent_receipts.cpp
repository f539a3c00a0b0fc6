#include "app/core/keys/consent_receipts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/private_file.hpp"

namespace ombrel_desktop::ai_sharing {

namespace fs = std::filesystem;

std::string receipt_name(std::string_view provider) { return "ai-sharing-v1-" + std::string(provider); }

bool read_receipt(const fs::path& path) {
  std::string content;
  if (ombrel::readFile(path, content)) return false;
  const char* blanks = " \t\n\r\f\v";
  auto first = content.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  auto last = content.find_last_not_of(blanks);
  std::string_view digits(content.data() + first, last - first + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  bool nonzero = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    nonzero |= c != '0';
  }
  // Larger than an unsigned 64-bit number is not a time.
  auto significant = digits.find_first_not_of('0');
  if (nonzero && digits.size() - significant > 20) return false;
  if (nonzero && digits.size() - significant == 20 && digits.substr(significant) > "18446744073709551615") return false;
  return nonzero;
}

std::optional<std::string> write_receipt(const fs::path& path, bool granted) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "The clock is set before 1970.";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (!granted) {
    fs::path aside = path;
    aside += ".revoked-" + std::to_string(nanos);
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
    return std::nullopt;
  }
  std::error_code failed = ombrel::writePrivate(path, std::to_string(seconds));
  if (failed) return failed.message();
  return std::nullopt;
}

std::optional<std::string> set(const fs::path& link_directory, std::string_view provider, bool granted) {
  if (provider != "claude" && provider != "openai" && provider != "gemini") return "Unknown AI provider";
  return write_receipt(link_directory / receipt_name(provider), granted);
}

std::vector<std::pair<std::string, bool>> consents(const fs::path& link_directory,
                                                   const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& name : names) out.emplace_back(name, read_receipt(link_directory / receipt_name(name)));
  return out;
}

}  // namespace ombrel_desktop::ai_sharing
