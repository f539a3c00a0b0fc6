// Pack links as they reach the app: the input's pieces between NUL bytes are
// the arguments of a start of the app (what a web page's install link opens
// it with); the links of the app's scheme among them are offered to the
// packs manager as the running app offers them, and the pages then read the
// packs view. A piece that is a JSON object is a catalog entry the catalog
// page offers ("catalog_offer" with its "path", "sha256", "name" and
// "bytes"). Offers are never accepted, so nothing is downloaded.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/fuzz/page_calls.hpp"
#include "app/core/helpers.hpp"
#include "app/core/packs/install_links.hpp"
#include "app/core/packs/pack_commands.hpp"
#include "common/json_reading.hpp"
#include "tests/support/fuzz_scratch.hpp"

using namespace ombrel_desktop;
namespace fs = std::filesystem;

namespace {

struct App {
  macos::Helpers helpers;
  std::unique_ptr<ipc::Dispatcher> pages;
  App() {
        fs::path folder = ombrel::testing::fuzzScratchFolder();
    packs::Settings settings;
    settings.cache = folder / "packs";
    settings.links_file = folder / "linked-packs.json";
    helpers.link_directory = folder / "link";
    helpers.packs = packs::Manager::start(settings, nullptr, nullptr);
    pages = std::make_unique<ipc::Dispatcher>(helpers, ipc::appCommands());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the manager's and the dispatcher's threads run until exit.
  static auto& app = *new App();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t at = 0;;) {
    size_t nul = input.find('\0', at);
    args.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  const auto links = install_links::links_among(args);
  for (const auto& link : links)
    if (!link.starts_with("ombrel-streamer:")) std::abort();
  if (macos::open_install_links(app.helpers, args) != !links.empty()) std::abort();
  for (const auto& arg : args) {
    auto entry = ombrel::readOrderedJson(arg);
    if (!entry || !entry->is_object()) continue;
    ipc::Json arguments = ipc::Json::object();
    for (const char* key : {"path", "sha256", "name", "bytes", "local"})
      if (entry->contains(key)) arguments[key] = (*entry)[key];
    (void)fuzzing::call(*app.pages, "catalog_offer", std::move(arguments));
  }
  auto view = fuzzing::call(*app.pages, "packs", ipc::Json::object());
  // Offers stay until they are dismissed: each input starts without any.
  if (view.ok)
    for (const auto& offer : view.value.value("offers", ipc::Json::array()))
      if (offer.is_object() && offer.contains("id"))
        (void)fuzzing::call(*app.pages, "pack_dismiss_offer", ipc::Json{{"id", offer["id"]}});
  return 0;
}
