// Headsets' desktop-settings requests as the service forwards them to the
// app: a stand-in service (service_stand_in.hpp) sends each line of the input
// as a request (ids 1, 2, ...) to a real connection that answers them as the
// running app does, from a link folder and extensions folder of its own.
// Every request that reads as JSON gets exactly one answer under its id, a
// value or an error.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "app/core/fuzz/service_stand_in.hpp"
#include "app/core/helpers.hpp"
#include "app/core/settings/headset_requests.hpp"
#include "common/json_reading.hpp"
#include "tests/support/fuzz_scratch.hpp"

using namespace ombrel_desktop;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
        fs::path made = ombrel::testing::fuzzScratchFolder();
    fs::create_directories(made / "extensions");
    ::setenv("OMBREL_EXTENSIONS_DIRECTORY", (made / "extensions").c_str(), 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::thread_pool& pool = *new boost::asio::thread_pool(2);
  fuzzing::ServiceStandIn service;
  macos::Helpers helpers;
  helpers.link_directory = folder() / "link";
  helpers.service_client = service.connect();
  macos::answer_headset_requests(helpers, pool);

  std::set<uint32_t> owed;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t id = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++id;
    if (ombrel::readJson(line)) owed.insert(id);
    service.send(ombrel::service::Kind::desktopSettingsRequest, id, line);
  }
  while (!owed.empty()) {
    auto reply = service.nextOf(ombrel::service::Kind::desktopSettingsReply, std::chrono::seconds(20));
    if (!reply || !owed.erase(reply->id)) std::abort();  // unanswered, answered twice, or never asked
    auto body = ombrel::readJsonObject(reply->body);
    if (!body || (body->contains("value") == body->contains("error"))) std::abort();
  }
  service.finish();
  (void)service.closed(std::chrono::seconds(20));
  helpers.service_client->stop();
  return 0;
}
