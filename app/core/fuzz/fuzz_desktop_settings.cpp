// Desktop settings requests ({"operation", "args"}) as the main window's page
// makes them, through the app's own "desktop_settings" command, and as a
// headset's request reaches the operations. The app runs on a link folder and
// an extensions folder of its own, without a service or tool pages; each
// request is answered with a value or a sentence.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/core/fuzz/page_calls.hpp"
#include "app/core/helpers.hpp"
#include "app/core/settings/headset_requests.hpp"
#include "common/json_reading.hpp"
#include "tests/support/fuzz_scratch.hpp"

using namespace ombrel_desktop;
namespace fs = std::filesystem;

namespace {

struct App {
  macos::Helpers helpers;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  App() {
        fs::path folder = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(folder / "extensions");
    ::setenv("OMBREL_EXTENSIONS_DIRECTORY", (folder / "extensions").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    helpers.link_directory = folder / "link";
    dispatcher = std::make_unique<ipc::Dispatcher>(helpers, ipc::appCommands());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its workers may still be at work at exit.
  static auto& app = *new App();
  auto request = ombrel::readJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  auto answer = macos::run_desktop_settings(*request, true, macos::desktop_settings_context(app.helpers));
  if (answer.ok())
    (void)answer.value->dump();
  else if (answer.error.empty())
    std::abort();
  if (request->is_object()) {
    ipc::Json arguments = ipc::Json::object();
    for (const char* key : {"operation", "args"})
      if (request->contains(key)) arguments[key] = ipc::Json::parse((*request)[key].dump());
    (void)fuzzing::call(*app.dispatcher, "desktop_settings", std::move(arguments));
  }
  return 0;
}
