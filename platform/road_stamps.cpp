#include "platform/road_stamps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process_exit.hpp"

namespace ombrel {

namespace {

struct Stamp {
  std::int64_t at;
  const char* name;
};

// Room for about a million stamps; later ones are dropped.
constexpr std::size_t kRoom = 1u << 20;

struct Stamps {
  std::string file;
  std::unique_ptr<Stamp[]> kept;
  std::atomic<std::size_t> next{0};
};

Stamps* stamps() {
  static Stamps* made = [] () -> Stamps* {
    const char* file = std::getenv("OMBREL_ROAD_STAMPS");
    if (!file || !*file) return nullptr;
    auto* s = new Stamps;
    s->file = file;
    s->kept.reset(new Stamp[kRoom]);
    // The service ends through exitProcess; a program that returns from
    // main or calls exit writes them too.
    static auto write = [] {
      Stamps* s = stamps();
      if (FILE* out = std::fopen(s->file.c_str(), "w")) {
        const std::size_t count = std::min(s->next.load(), kRoom);
        for (std::size_t i = 0; i < count; ++i)
          std::fprintf(out, "%lld %s\n", static_cast<long long>(s->kept[i].at), s->kept[i].name);
        std::fclose(out);
      }
    };
    static std::atomic<bool> written{false};
    auto once = [] {
      if (!written.exchange(true)) write();
    };
    platform::atExit(once);
    std::atexit(once);
    return s;
  }();
  return made;
}

}  // namespace

bool roadStampsOn() { return stamps() != nullptr; }

void roadStamp(const char* name) {
  Stamps* s = stamps();
  if (!s) return;
  const auto at = std::chrono::steady_clock::now().time_since_epoch();
  const std::size_t i = s->next.fetch_add(1, std::memory_order_relaxed);
  if (i < kRoom) s->kept[i] = {std::chrono::duration_cast<std::chrono::nanoseconds>(at).count(), name};
}

}  // namespace ombrel
