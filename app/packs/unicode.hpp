#pragma once
// Texts as Unicode scalars and back, for the rules that count characters.
#include <string>

namespace ombrel_desktop::packs {

// The scalars of UTF-8 text; invalid bytes become U+FFFD.
std::u32string scalars(const std::string& text);

// UTF-8 of scalars.
std::string utf8(const std::u32string& text);

}  // namespace ombrel_desktop::packs
