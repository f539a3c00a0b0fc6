// Install links from any bytes, as a web page could open them: the link is
// checked and becomes an offer or a refusal, and the texts made from URLs
// stay well-formed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/packs/manager.hpp"
#include "app/packs/offers.hpp"
#include "tests/support/fuzz_scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<ombrel_desktop::packs::Manager> manager = [] {
    ombrel_desktop::packs::Settings settings;
    settings.cache = ombrel::testing::fuzzScratchFolder();
    settings.links_file = settings.cache / "linked-packs.json";
    return ombrel_desktop::packs::Manager::start(settings, nullptr, nullptr);
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)manager->offer(text);
  (void)manager->offer("ombrel-streamer://install?url=" + text + "&sha256=" + std::string(64, 'a'));
  (void)ombrel_desktop::packs::url_file_name(text);
  (void)ombrel_desktop::packs::clean_text(text);
  return 0;
}
