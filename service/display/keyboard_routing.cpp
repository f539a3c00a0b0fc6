#include "service/display/keyboard_routing.hpp"

#include <algorithm>

#include "service/display/hid_usages.hpp"

namespace ombrel::display {

namespace {

// The flag a modifier key's usage sets: left Control, Shift, Alt, GUI, then the right ones.
uint8_t modifierFlag(uint32_t usage) {
  static constexpr uint8_t flags[] = {modifiers::ctrl, modifiers::shift, modifiers::alt, modifiers::cmd};
  return flags[(usage - hid::kFirstModifier) % 4];
}

}  // namespace

nlohmann::json KeyMessage::body() const {
  nlohmann::json mods = nlohmann::json::array();
  static constexpr std::pair<uint8_t, const char*> names[] = {
      {modifiers::shift, "shift"}, {modifiers::ctrl, "ctrl"}, {modifiers::alt, "alt"}, {modifiers::cmd, "cmd"},
      {modifiers::caps, "caps"}};
  for (const auto& [bit, name] : names)
    if (modifiers & bit) mods.push_back(name);
  return {{"type", "key"}, {"usage", usage}, {"down", down}, {"repeat", repeat}, {"mods", mods}};
}

KeyDecision KeyboardRouting::key(uint16_t code, KeyPhase phase, uint8_t mods, double now, std::optional<Shortcut> ghost) {
  auto usage = hid::reportedUsage(code);
  auto sendMessage = [&](bool down, bool repeat) {
    // X gives the state from before the event; a message carries the state
    // after it: a modifier's own flag is on while it is down and goes with
    // its release unless its twin on the other side is still held.
    uint8_t flags = mods;
    if (hid::isModifier(*usage)) {
      uint8_t own = modifierFlag(*usage);
      bool twinHeld = std::any_of(forwarded.begin(), forwarded.end(), [&](uint16_t other) {
        auto u = hid::reportedUsage(other);
        return other != code && u && hid::isModifier(*u) && modifierFlag(*u) == own;
      });
      flags = down || twinHeld ? flags | own : flags & ~own;
    }
    return KeyDecision{KeyDecision::send, KeyMessage{*usage, down, repeat, flags}};
  };
  switch (phase) {
    case KeyPhase::up:
      if (forwarded.erase(code)) {
        if (usage) return sendMessage(false, false);
        return {KeyDecision::pass, {}};
      }
      if (swallowed.erase(code)) return {KeyDecision::swallow, {}};
      return {KeyDecision::pass, {}};
    case KeyPhase::repeat:
      if (forwarded.count(code) && usage) {
        if (mode.kind == Mode::capturing) return sendMessage(true, true);
        return {KeyDecision::swallow, {}};
      }
      return {swallowed.count(code) ? KeyDecision::swallow : KeyDecision::pass, {}};
    case KeyPhase::down:
      break;
  }
  if (ghost && code == ghost->key && (mods & modifiers::chord) == (ghost->modifiers & modifiers::chord)) {
    swallowed.insert(code);
    return {KeyDecision::ghostShortcut, {}};
  }
  if (code == kToggleKey && (mods & modifiers::chord) == (modifiers::ctrl | modifiers::alt | modifiers::cmd)) {
    switch (mode.kind) {
      case Mode::returning:
      case Mode::off: return {KeyDecision::pass, {}};
      case Mode::draining:
        mode = {};
        clear();
        return {KeyDecision::swallow, {}};
      case Mode::capturing:
        mode = {Mode::paused};
        swallowed.insert(code);
        return {KeyDecision::swallow, {}};
      case Mode::paused:
        mode = {Mode::capturing};
        swallowed.insert(code);
        return {KeyDecision::swallow, {}};
    }
  }
  switch (mode.kind) {
    case Mode::draining:
      lastPress = now;
      swallowed.insert(code);
      return {KeyDecision::swallow, {}};
    case Mode::capturing:
      if (!usage) return {KeyDecision::pass, {}};
      lastPress = now;
      forwarded.insert(code);
      return sendMessage(true, false);
    default: return {KeyDecision::pass, {}};
  }
}

KeyboardRouting::Tick KeyboardRouting::tick(double now) {
  if (mode.kind != Mode::returning && mode.kind != Mode::draining) return {};
  double idle = mode.kind == Mode::draining ? mode.idle : 0;
  if (forwarded.empty() && swallowed.empty() && now - lastPress >= idle) {
    mode = {};
    return {true, false};
  }
  if (now >= mode.deadline) {
    bool dropped = !forwarded.empty();
    clear();
    mode = {};
    return {true, dropped};
  }
  return {};
}

bool KeyboardRouting::lapse(double now) {
  switch (mode.kind) {
    case Mode::off:
    case Mode::returning: return false;
    case Mode::capturing:
      mode = {Mode::draining, kDrainIdleSeconds, now + kHandBackSeconds};
      return false;
    case Mode::draining:
      mode.idle = std::max(mode.idle, kDrainIdleSeconds);
      mode.deadline = std::min(mode.deadline, now + kHandBackSeconds);
      return false;
    case Mode::paused: {
      bool dropped = !forwarded.empty();
      mode = {};
      clear();
      return dropped;
    }
  }
  return false;
}

}  // namespace ombrel::display
