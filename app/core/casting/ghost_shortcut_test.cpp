// The Ghost Cast shortcut text: modifiers, key names, errors, and what the
// service is told.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "app/core/casting/ghost_shortcut.hpp"

namespace ombrel_desktop::ghost_cast {
namespace {

TEST(GhostShortcut, ParsesModifiersAndOneKey) {
  struct Case {
    std::string text;
    uint8_t modifiers;
    std::string key;
  } cases[] = {
      {"", kShift, "Escape"},
      {"   ", kShift, "Escape"},
      {"Shift+Escape", kShift, "Escape"},
      {" ctrl + alt + KeyG ", kControl | kOption, "KeyG"},
      {"CommandOrControl+Shift+digit1", kCommand | kShift, "Digit1"},
      {"Super+ArrowUp", kCommand, "ArrowUp"},
      {"Cmd+Option+F21", kCommand | kOption, "F21"},
      {"Control+Insert", kControl, "Insert"},
      {"esc", 0, "Escape"},
      {"Shift+a", kShift, "KeyA"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(std::holds_alternative<Shortcut>(parsed)) << c.text << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Shortcut>(parsed), (Shortcut{c.modifiers, c.key})) << c.text;
  }
  EXPECT_EQ(shortcut_text("  Ctrl+G "), "Ctrl+G");
  EXPECT_EQ(shortcut_text(""), "Shift+Escape");
}

TEST(GhostShortcut, TextsThatAreNotShortcutsSayWhy) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {" Shift+ ", "it has an empty part"},
      {"Shift++A", "it has an empty part"},
      {"KeyA+KeyB", "it names two keys, KeyA and KeyB"},
      {"Shift+Hyper", "“Hyper” is not a key name"},
      {"Ctrl+Shift", "it names no key, only modifiers"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    std::string trimmed = shortcut_text(c.text);
    EXPECT_EQ(std::get<std::string>(parsed),
              "“" + trimmed + "” isn't a shortcut (" + c.reason + "). Try one like Shift+Escape.");
  }
}

TEST(GhostShortcut, RegistrationCarriesTheMacKeyCode) {
  struct Case {
    std::string key;
    std::optional<uint16_t> code;
    uint32_t keysym;
  } cases[] = {
      {"KeyA", 0, XK_a},        {"KeyZ", 6, XK_z},           {"Digit0", 29, XK_0},  {"Escape", 53, XK_Escape},
      {"Backspace", 51, XK_BackSpace}, {"Delete", 117, XK_Delete}, {"Enter", 36, XK_Return}, {"Insert", 114, XK_Insert},
      {"NumLock", 71, XK_Num_Lock}, {"PrintScreen", 70, XK_Print}, {"F1", 122, XK_F1}, {"F20", 90, XK_F20},
      {"Numpad8", 91, XK_KP_8}, {"ArrowLeft", 123, XK_Left}, {"F21", std::nullopt, XK_F21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac_key_code(c.key), c.code) << c.key;
    EXPECT_EQ(x_keysym(c.key), c.keysym) << c.key;
  }
  auto request = tap_request(Shortcut{kShift | kCommand, "KeyG"}, 7);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->dump(), R"({"id":7,"key":5,"modifiers":9,"type":"ghost_shortcut"})");
  EXPECT_FALSE(tap_request(Shortcut{kShift, "F22"}, 7));
}

}  // namespace
}  // namespace ombrel_desktop::ghost_cast
