// Key descriptions to tmux key names, pointer actions to terminal reports.
#include <gtest/gtest.h>

#include "terminal/multiplexer/keys.hpp"

using namespace pelk_tmux::keys;

TEST(Keys, Names) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::nullopt},       {"   ", std::nullopt},     {" a ", "a"},          {"+", std::nullopt},
      {"++", std::nullopt},     {"shift++", "S-+"},        {"ctrl++", "C-+"},     {"ctrl+ ", "C-Space"},
      {"CTRL+Shift+A", "C-S-a"}, {"Shift+A", "A"},          {"A", "a"},            {"shift+1", "S-1"},
      {"f1", "F1"},             {"f12", "F12"},            {"f05", "F5"},         {"f+5", std::nullopt},  // the plus splits off "f" as a modifier word
      {"f0", std::nullopt},     {"f13", std::nullopt},     {"f", "f"},            {"fx", std::nullopt},
      {"cmd+c", std::nullopt},  {"pgup", std::nullopt},    {"shift+tab", "BTab"}, {"ctrl+shift+tab", "C-BTab"},
      {"shift+backtab", "S-BTab"}, {"shift+up", "S-Up"},   {"shift+f5", "S-F5"},  {"ctrl+alt+delete", "C-M-DC"},
      {"Enter", "Enter"},       {"return", "Enter"},       {"ctrl+enter", "C-Enter"}, {"option+meta+x", "M-x"},
      {"pagedown", "NPage"},    {"\u00c9", "\u00e9"},      {"+a", std::nullopt},  {"ctrl+c", "C-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux_key(c.in), c.out) << "[" << c.in << "]";
}

TEST(Keys, MouseReports) {
  MouseModes sgr{true, false, false, true, false};
  MouseModes classic{true, false, false, false, false};
  MouseModes buttonOnly{false, true, false, true, false};
  EXPECT_EQ(mouse_report(sgr, MouseKind::Down, MouseButton::Left, 0, 0, 0, 0, {}), "\x1b[<0;1;1M");
  EXPECT_EQ(mouse_report(sgr, MouseKind::Up, MouseButton::Left, 0, 0, 0, 0, {}), "\x1b[<0;1;1m");
  EXPECT_EQ(mouse_report(sgr, MouseKind::Down, MouseButton::Right, 4, 9, 0, 0, {true, true, true}),
            "\x1b[<30;10;5M");
  auto far = mouse_report(classic, MouseKind::Down, MouseButton::Left, 1, 300, 0, 0, {});
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, std::string("\x1b[M") + char(32) + char(255) + char(34));
  EXPECT_EQ(mouse_report(classic, MouseKind::Up, MouseButton::Middle, 0, 0, 0, 0, {}),
            std::string("\x1b[M") + char(35) + char(33) + char(33));
  std::string up20;
  for (int i = 0; i < 20; ++i) up20 += "\x1b[<64;1;1M";
  EXPECT_EQ(mouse_report(sgr, MouseKind::Wheel, std::nullopt, 0, 0, 0, -50, {}), up20);
  EXPECT_EQ(mouse_report(sgr, MouseKind::Wheel, std::nullopt, 0, 0, 2, 1, {}),
            "\x1b[<65;1;1M\x1b[<67;1;1M\x1b[<67;1;1M");
  EXPECT_FALSE(mouse_report(sgr, MouseKind::Wheel, std::nullopt, 0, 0, 0, 0, {}));
  EXPECT_FALSE(mouse_report(classic, MouseKind::Move, std::nullopt, 0, 0, 0, 0, {}));
  EXPECT_FALSE(mouse_report(buttonOnly, MouseKind::Move, std::nullopt, 0, 0, 0, 0, {}));
  EXPECT_EQ(mouse_report(buttonOnly, MouseKind::Move, MouseButton::Left, 0, 0, 0, 0, {}), "\x1b[<32;1;1M");
  EXPECT_EQ(mouse_report({false, false, true, true, false}, MouseKind::Move, std::nullopt, 0, 0, 0, 0, {}),
            "\x1b[<35;1;1M");
  EXPECT_FALSE(mouse_report(MouseModes{}, MouseKind::Down, MouseButton::Left, 0, 0, 0, 0, {}));
}
