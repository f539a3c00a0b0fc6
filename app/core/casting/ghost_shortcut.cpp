#include "app/core/casting/ghost_shortcut.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace ombrel_desktop::ghost_cast {

namespace {

struct Key {
  std::string name;   // canonical
  std::string alias;  // another accepted name, or empty
  int mac;            // macOS virtual key code, -1 for none
  uint32_t keysym;
};

const std::vector<Key>& keys() {
  static const std::vector<Key> table = [] {
    std::vector<Key> t;
    const int letterCodes[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
    for (int i = 0; i < 26; ++i)
      t.push_back({std::string("Key") + char('A' + i), std::string(1, char('A' + i)), letterCodes[i], uint32_t(XK_a + i)});
    const int digitCodes[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int i = 0; i < 10; ++i)
      t.push_back({"Digit" + std::to_string(i), std::to_string(i), digitCodes[i], uint32_t(XK_0 + i)});
    const int numpadCodes[10] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    for (int i = 0; i < 10; ++i) t.push_back({"Numpad" + std::to_string(i), "", numpadCodes[i], uint32_t(XK_KP_0 + i)});
    const int functionCodes[20] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    for (int i = 0; i < 24; ++i)
      t.push_back({"F" + std::to_string(i + 1), "", i < 20 ? functionCodes[i] : -1, uint32_t(XK_F1 + i)});
    std::vector<Key> named = {
        {"Backquote", "`", 50, XK_grave},
        {"Backslash", "\\", 42, XK_backslash},
        {"BracketLeft", "[", 33, XK_bracketleft},
        {"BracketRight", "]", 30, XK_bracketright},
        {"Comma", ",", 43, XK_comma},
        {"Equal", "=", 24, XK_equal},
        {"Minus", "-", 27, XK_minus},
        {"Period", ".", 47, XK_period},
        {"Quote", "'", 39, XK_apostrophe},
        {"Semicolon", ";", 41, XK_semicolon},
        {"Slash", "/", 44, XK_slash},
        {"Backspace", "", 51, XK_BackSpace},
        {"Enter", "Return", 36, XK_Return},
        {"Space", "", 49, XK_space},
        {"Tab", "", 48, XK_Tab},
        {"Delete", "Del", 117, XK_Delete},
        {"End", "", 119, XK_End},
        {"Home", "", 115, XK_Home},
        {"Insert", "", 114, XK_Insert},
        {"PageDown", "", 121, XK_Next},
        {"PageUp", "", 116, XK_Prior},
        {"ArrowDown", "Down", 125, XK_Down},
        {"ArrowLeft", "Left", 123, XK_Left},
        {"ArrowRight", "Right", 124, XK_Right},
        {"ArrowUp", "Up", 126, XK_Up},
        {"NumLock", "", 71, XK_Num_Lock},
        {"NumpadAdd", "", 69, XK_KP_Add},
        {"NumpadDecimal", "", 65, XK_KP_Decimal},
        {"NumpadDivide", "", 75, XK_KP_Divide},
        {"NumpadEnter", "", 76, XK_KP_Enter},
        {"NumpadEqual", "", 81, XK_KP_Equal},
        {"NumpadMultiply", "", 67, XK_KP_Multiply},
        {"NumpadSubtract", "", 78, XK_KP_Subtract},
        {"Escape", "Esc", 53, XK_Escape},
        {"PrintScreen", "", 70, XK_Print},
        // Keys that end a Ghost Cast here but that the service cannot watch for.
        {"CapsLock", "", -1, XK_Caps_Lock},
        {"ScrollLock", "", -1, XK_Scroll_Lock},
        {"Pause", "", -1, XK_Pause},
        {"AudioVolumeDown", "", -1, XF86XK_AudioLowerVolume},
        {"AudioVolumeUp", "", -1, XF86XK_AudioRaiseVolume},
        {"AudioVolumeMute", "", -1, XF86XK_AudioMute},
        {"MediaPlayPause", "", -1, XF86XK_AudioPlay},
        {"MediaStop", "", -1, XF86XK_AudioStop},
        {"MediaTrackNext", "", -1, XF86XK_AudioNext},
        {"MediaTrackPrevious", "", -1, XF86XK_AudioPrev},
    };
    t.insert(t.end(), named.begin(), named.end());
    return t;
  }();
  return table;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

const Key* findKey(std::string_view name) {
  std::string wanted = lower(name);
  for (const auto& key : keys())
    if (lower(key.name) == wanted || (!key.alias.empty() && lower(key.alias) == wanted)) return &key;
  return nullptr;
}

std::optional<uint8_t> modifierOf(std::string_view token) {
  std::string t = lower(token);
  if (t == "shift") return kShift;
  if (t == "control" || t == "ctrl") return kControl;
  if (t == "option" || t == "alt") return kOption;
  for (const char* name : {"command", "cmd", "super", "cmdorctrl", "cmdorcontrol", "commandorctrl", "commandorcontrol"})
    if (t == name) return kCommand;
  return std::nullopt;
}

// Why the trimmed text is not a shortcut, or the shortcut.
std::variant<Shortcut, std::string> read(std::string_view text) {
  Shortcut shortcut;
  bool haveKey = false;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (token.empty()) return std::string("it has an empty part");
    if (auto bit = modifierOf(token)) {
      shortcut.modifiers |= *bit;
    } else if (const Key* key = findKey(token)) {
      if (haveKey) return "it names two keys, " + shortcut.key + " and " + key->name;
      shortcut.key = key->name;
      haveKey = true;
    } else {
      return "“" + std::string(token) + "” is not a key name";
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!haveKey) return std::string("it names no key, only modifiers");
  return shortcut;
}

}  // namespace

std::string shortcut_text(std::string_view text) {
  auto trimmed = trim(text);
  return trimmed.empty() ? kDefaultShortcut : std::string(trimmed);
}

std::variant<Shortcut, std::string> parse(std::string_view text) {
  std::string trimmed = shortcut_text(text);
  auto result = read(trimmed);
  if (auto* reason = std::get_if<std::string>(&result))
    return "“" + trimmed + "” isn't a shortcut (" + *reason + "). Try one like " + kDefaultShortcut + ".";
  return result;
}

std::optional<uint16_t> mac_key_code(std::string_view key) {
  const Key* found = findKey(key);
  if (!found || found->mac < 0) return std::nullopt;
  return uint16_t(found->mac);
}

uint32_t x_keysym(std::string_view key) {
  const Key* found = findKey(key);
  return found ? found->keysym : 0;
}

std::optional<nlohmann::json> tap_request(const Shortcut& shortcut, uint32_t generation) {
  auto code = mac_key_code(shortcut.key);
  if (!code) return std::nullopt;
  return nlohmann::json{{"id", generation}, {"key", *code}, {"modifiers", shortcut.modifiers}, {"type", "ghost_shortcut"}};
}

}  // namespace ombrel_desktop::ghost_cast
