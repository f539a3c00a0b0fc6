// Keyboard routing, the HID usage table and the hover ordering, as tables of steps.
#include <gtest/gtest.h>

#include "service/display/hid_usages.hpp"
#include "service/display/keyboard_routing.hpp"
#include "service/display/pointer_order.hpp"

namespace ombrel::display {
namespace {

using Mode = KeyboardRouting::Mode;
namespace m = modifiers;

// X key codes of the keys the cases press.
constexpr uint16_t A = 38, S = 39, G = 42, K = 45, CtrlL = 37, Caps = 66, F13 = 191;
constexpr uint16_t ShiftL = 50, ShiftR = 62, AltL = 64, SuperL = 133;

KeyDecision sendKey(uint32_t usage, bool down, bool repeat, uint8_t mods) {
  return {KeyDecision::send, {usage, down, repeat, mods}};
}
const KeyDecision pass{KeyDecision::pass, {}}, swallow{KeyDecision::swallow, {}}, ghost{KeyDecision::ghostShortcut, {}};

struct Step {
  uint16_t code;
  KeyPhase phase;
  uint8_t mods;
  KeyDecision expected;
  Mode::Kind modeAfter;
};

void run(KeyboardRouting& r, const std::vector<Step>& steps, std::optional<Shortcut> g = std::nullopt) {
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(r.key(s.code, s.phase, s.mods, 10.0 + i, g), s.expected) << "step " << i;
    EXPECT_EQ(r.mode.kind, s.modeAfter) << "step " << i;
    ++i;
  }
}

TEST(KeyboardRouting, CapturingSendsKeysAndTheToggleShortcutPauses) {
  KeyboardRouting r;
  r.mode = {Mode::capturing};
  run(r, {
             {A, KeyPhase::down, m::shift, sendKey(4, true, false, m::shift), Mode::capturing},
             {A, KeyPhase::repeat, m::shift, sendKey(4, true, true, m::shift), Mode::capturing},
             {A, KeyPhase::up, 0, sendKey(4, false, false, 0), Mode::capturing},
             {Caps, KeyPhase::down, 0, pass, Mode::capturing},  // never sent, not recorded
             {F13, KeyPhase::down, 0, pass, Mode::capturing},
             {CtrlL, KeyPhase::down, m::ctrl, sendKey(224, true, false, m::ctrl), Mode::capturing},
             // Control-Alt-Super-Shift-K is not the toggle
             {K, KeyPhase::down, m::ctrl | m::alt | m::cmd | m::shift, sendKey(14, true, false, 0x0F), Mode::capturing},
             {K, KeyPhase::up, 0x0F, sendKey(14, false, false, 0x0F), Mode::capturing},
             // Control-Alt-Super-K (Caps Lock ignored) pauses; K's up is swallowed
             {K, KeyPhase::down, m::ctrl | m::alt | m::cmd | m::caps, swallow, Mode::paused},
             {K, KeyPhase::up, m::ctrl | m::alt | m::cmd, swallow, Mode::paused},
             // Control went down before: its up still reaches the headset
             {CtrlL, KeyPhase::up, 0, sendKey(224, false, false, 0), Mode::paused},
             {A, KeyPhase::down, 0, pass, Mode::paused},
             {A, KeyPhase::up, 0, pass, Mode::paused},
             {K, KeyPhase::down, m::ctrl | m::alt | m::cmd, swallow, Mode::capturing},
         });
  EXPECT_EQ(r.swallowed, std::set<uint16_t>{K});
}

TEST(KeyboardRouting, AModifiersOwnFlagIsSetOnItsPressAndClearedOnItsRelease) {
  // X's state is the one before the event; each message carries the state after it.
  KeyboardRouting r;
  r.mode = {Mode::capturing};
  run(r, {
             {ShiftL, KeyPhase::down, 0, sendKey(225, true, false, m::shift), Mode::capturing},
             {ShiftR, KeyPhase::down, m::shift, sendKey(229, true, false, m::shift), Mode::capturing},
             // The right Shift still holds the flag.
             {ShiftL, KeyPhase::up, m::shift, sendKey(225, false, false, m::shift), Mode::capturing},
             {ShiftR, KeyPhase::up, m::shift, sendKey(229, false, false, 0), Mode::capturing},
             {CtrlL, KeyPhase::down, 0, sendKey(224, true, false, m::ctrl), Mode::capturing},
             {A, KeyPhase::down, m::ctrl, sendKey(4, true, false, m::ctrl), Mode::capturing},
             {A, KeyPhase::up, m::ctrl, sendKey(4, false, false, m::ctrl), Mode::capturing},
             {AltL, KeyPhase::down, m::ctrl, sendKey(226, true, false, m::ctrl | m::alt), Mode::capturing},
             {SuperL, KeyPhase::down, m::ctrl | m::alt, sendKey(227, true, false, m::ctrl | m::alt | m::cmd), Mode::capturing},
             {SuperL, KeyPhase::up, m::ctrl | m::alt | m::cmd, sendKey(227, false, false, m::ctrl | m::alt), Mode::capturing},
             {AltL, KeyPhase::up, m::ctrl | m::alt, sendKey(226, false, false, m::ctrl), Mode::capturing},
             {CtrlL, KeyPhase::up, m::ctrl, sendKey(224, false, false, 0), Mode::capturing},
         });
}

TEST(KeyboardRouting, GhostShortcutInEveryMode) {
  Shortcut shortcut{G, m::cmd};
  for (auto kind : {Mode::off, Mode::capturing, Mode::paused, Mode::returning, Mode::draining}) {
    KeyboardRouting r;
    r.mode = {kind, 1, 100};
    run(r,
        {
            {G, KeyPhase::down, m::cmd, ghost, kind},
            {G, KeyPhase::up, m::cmd, swallow, kind},
        },
        shortcut);
    auto shifted = r.key(G, KeyPhase::down, m::cmd | m::shift, 20, shortcut);
    EXPECT_NE(shifted, ghost) << "Super-Shift-G is another chord";
  }
}

TEST(KeyboardRouting, ReturningLetsHeldKeysReportTheirRelease) {
  KeyboardRouting r;
  r.mode = {Mode::capturing};
  r.key(A, KeyPhase::down, 0, 1.0, {});
  r.mode = {Mode::returning, 0, 3.0};
  run(r, {
             {S, KeyPhase::down, 0, pass, Mode::returning},
             {A, KeyPhase::repeat, 0, swallow, Mode::returning},
             {A, KeyPhase::up, 0, sendKey(4, false, false, 0), Mode::returning},
             {S, KeyPhase::up, 0, pass, Mode::returning},
         });
  EXPECT_EQ(r.tick(1.5), (KeyboardRouting::Tick{true, false}));
  EXPECT_EQ(r.mode.kind, Mode::off);
}

TEST(KeyboardRouting, DrainingSwallowsUntilTypingPausesOrTheDeadline) {
  KeyboardRouting r;
  r.mode = {Mode::capturing};
  EXPECT_FALSE(r.lapse(100.0));
  EXPECT_EQ(r.mode, (Mode{Mode::draining, 1.0, 102.0}));
  EXPECT_EQ(r.key(A, KeyPhase::down, 0, 100.1, {}), swallow);
  EXPECT_EQ(r.key(A, KeyPhase::up, 0, 100.2, {}), swallow);
  EXPECT_EQ(r.tick(101.0), KeyboardRouting::Tick{}) << "0.9 s after the last press";
  EXPECT_EQ(r.tick(101.1), (KeyboardRouting::Tick{true, false})) << "1.0 s after it";

  // A swallowed key held past the deadline is dropped without a release message.
  r.mode = {Mode::capturing};
  r.lapse(200.0);
  r.key(S, KeyPhase::down, 0, 200.5, {});
  EXPECT_EQ(r.tick(201.9), KeyboardRouting::Tick{});
  EXPECT_EQ(r.tick(202.0), (KeyboardRouting::Tick{true, false}));
  EXPECT_TRUE(r.swallowed.empty());

  // A forwarded key held past the deadline is reported as dropped.
  r.mode = {Mode::capturing};
  r.key(A, KeyPhase::down, 0, 300.0, {});
  r.lapse(300.5);
  r.lapse(301.0);  // a second lapse keeps the earlier deadline
  EXPECT_EQ(r.mode.deadline, 302.5);
  EXPECT_EQ(r.tick(302.5), (KeyboardRouting::Tick{true, true}));
  EXPECT_TRUE(r.forwarded.empty());

  // The toggle shortcut while draining switches capture off at once.
  r.mode = {Mode::capturing};
  r.lapse(400.0);
  EXPECT_EQ(r.key(K, KeyPhase::down, m::ctrl | m::alt | m::cmd, 400.1, {}), swallow);
  EXPECT_EQ(r.mode.kind, Mode::off);
}

TEST(KeyboardRouting, LapseWhilePausedDropsHeldKeys) {
  KeyboardRouting r;
  r.mode = {Mode::capturing};
  r.key(A, KeyPhase::down, 0, 1, {});
  r.key(K, KeyPhase::down, m::ctrl | m::alt | m::cmd, 2, {});
  ASSERT_EQ(r.mode.kind, Mode::paused);
  EXPECT_TRUE(r.lapse(3));
  EXPECT_EQ(r.mode.kind, Mode::off);
  EXPECT_TRUE(r.forwarded.empty() && r.swallowed.empty());
  EXPECT_FALSE(r.lapse(4)) << "nothing happens when off";
}

TEST(KeyboardRouting, KeyMessageBody) {
  KeyMessage message{4, true, false, m::shift | m::cmd | m::caps};
  EXPECT_EQ(message.body().dump(),
            R"({"down":true,"mods":["shift","cmd","caps"],"repeat":false,"type":"key","usage":4})");
  EXPECT_EQ((KeyMessage{40, false, false, 0}).body()["mods"], nlohmann::json::array());
}

TEST(HidUsages, TablesCoverTheKeysTheyShould) {
  int accepted = 0, reported = 0;
  for (uint32_t usage = 0; usage < 256; ++usage) {
    auto code = hid::x11Keycode(usage);
    accepted += code.has_value();
    if (code && hid::reportedUsage(*code) == usage) ++reported;
  }
  EXPECT_EQ(accepted, 121);
  EXPECT_EQ(reported, 107);
  struct Case {
    uint32_t usage;
    std::optional<uint8_t> keycode;
  } cases[] = {{4, 38}, {29, 52}, {39, 19}, {40, 36}, {57, 66}, {104, 191}, {224, 37}, {231, 134},
               {0, std::nullopt}, {102, std::nullopt}, {112, std::nullopt}, {146, std::nullopt}, {223, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(hid::x11Keycode(c.usage), c.keycode) << c.usage;
  EXPECT_EQ(hid::reportedUsage(51), 49u) << "backslash";
  EXPECT_FALSE(hid::reportedUsage(66)) << "Caps Lock is never reported";
  EXPECT_EQ(hid::usageOfMacKeyCode(5), 10u) << "G";
  EXPECT_EQ(hid::usageOfMacKeyCode(40), 14u) << "K";
  EXPECT_FALSE(hid::usageOfMacKeyCode(57));
}

using Hover = PointerOrder::Hover;

TEST(PointerOrder, HoversNeverCrossOrderedEvents) {
  PointerOrder o;
  EXPECT_EQ(o.hover({1, 0, 0.1, 0.1}), (Hover{1, 0, 0.1, 0.1}));
  EXPECT_EQ(o.moved, 1);
  EXPECT_FALSE(o.hover({1, 0, 0.2, 0.2})) << "the same sequence again";

  o = {};
  EXPECT_FALSE(o.advance(1));
  EXPECT_FALSE(o.hover({4, 3, 0.4, 0.4})) << "held until ordered event 3";
  EXPECT_EQ(o.advance(3), (Hover{4, 3, 0.4, 0.4}));
  EXPECT_EQ(o.moved, 4);
  EXPECT_FALSE(o.hover({2, 1, 0.2, 0.2})) << "followed an event older than one applied";

  o = {};
  o.advance(1);
  EXPECT_FALSE(o.hover({6, 3, 0.6, 0.6}));
  EXPECT_FALSE(o.hover({5, 3, 0.5, 0.5})) << "older than the held one";
  EXPECT_FALSE(o.hover({7, 3, 0.7, 0.7}));
  EXPECT_EQ(o.pending, (Hover{7, 3, 0.7, 0.7})) << "the newer one replaces it";
  EXPECT_FALSE(o.advance(5)) << "an event past the held hover's predecessor drops it";
  EXPECT_FALSE(o.pending);
}

}  // namespace
}  // namespace ombrel::display
