#include "app/extensions/ids.hpp"

#include <cstring>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

std::string system_text(int error_number) { return std::strerror(error_number); }

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 80 || !lower_or_digit(text.front())) return false;
  for (char c : text)
    if (!lower_or_digit(c) && c != '-' && c != '.') return false;
  return true;
}

namespace package {

bool safe_path(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string_view without_dot_slash(std::string_view text) {
  if (text.starts_with("./")) text.remove_prefix(2);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace package
}  // namespace ombrel_desktop::extensions
