#pragma once
// Which hover updates of the unreliable hover channel may move the pointer:
// never one older than an ordered pointer event (button, drag, scroll) that
// followed it, and one that overtook its ordered predecessor only once that
// predecessor has been applied. Sequences come from one counter.
#include <cstdint>
#include <optional>

namespace ombrel::display {

struct PointerOrder {
  struct Hover {
    int64_t sequence = 0;
    int64_t after = 0;  // the last ordered event sent before it
    double u = 0, v = 0;
    friend bool operator==(const Hover&, const Hover&) = default;
  };

  int64_t ordered = 0;  // highest ordered event seen
  int64_t moved = 0;  // highest sequence applied
  std::optional<Hover> pending;

  // The hover to apply now, if any.
  std::optional<Hover> hover(const Hover& h);
  // After an ordered event was handled: a held-back hover to apply now, if any.
  std::optional<Hover> advance(int64_t sequence);
};

}  // namespace ombrel::display
