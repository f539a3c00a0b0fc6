// Casting as the app runs it: the headset's cast events and link video as
// the service passes them on, and the pages' cast commands. A stand-in
// service (service_stand_in.hpp) serves a real connection on which the app's
// casting is routed as at start-up. Each line of the input is one step:
//   P<json>  the main window's page sends a cast request ("cast_send")
//   Q<json>  the viewer window's page does
//   V        the main window's page opens its video channel ("cast_video")
//   C        a page asks for the cast peer ("cast_peer")
//   E<json>  the service sends a cast event (a watch's offer, candidates, ...)
//   B<hex>   the service sends a link video body
// Steps run in order: a page's step waits until the connection has handled
// the events sent before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "app/core/casting/cast_commands.hpp"
#include "app/core/fuzz/page_calls.hpp"
#include "app/core/fuzz/service_stand_in.hpp"
#include "app/core/helpers.hpp"
#include "common/json_reading.hpp"
#include "tests/support/hex_text.hpp"

using namespace ombrel_desktop;
using ombrel::service::Kind;
using std::chrono::seconds;

namespace {

// Waits until the connection has handled every frame sent so far: frames are
// handled in order, and the answer to a request of the app's own comes after
// them.
void settle(fuzzing::ServiceStandIn& service, settings::Client& client) {
  auto asked = std::async(std::launch::async, [&] { return client.desktop_request({{"operation", "general"}}); });
  auto request = service.nextOf(Kind::desktopSettingsRequest, seconds(20));
  if (!request) std::abort();
  service.send(Kind::desktopSettingsReply, request->id, R"({"value":null})");
  if (!asked.get().ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ServiceStandIn service;
  macos::Helpers helpers;
  helpers.service_client = service.connect();
  macos::route_casting(helpers);
  // Commands need no worker here, but the dispatcher is the pages' own road.
  ipc::Dispatcher dispatcher(helpers, ipc::appCommands());

  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool unsettled = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const char step = line[0];
    line.remove_prefix(1);
    if (step == 'E' || step == 'B') {
      if (step == 'E')
        service.send(Kind::castEvent, 0, line);
      else
        service.send(Kind::castVideo, 0, ombrel::testing::fromHex(line));
      unsettled = true;
      continue;
    }
    if (unsettled) settle(service, *helpers.service_client);
    unsettled = false;
    if (step == 'P' || step == 'Q') {
      auto request = ombrel::readOrderedJson(line);
      if (!request) continue;
      (void)fuzzing::call(dispatcher, "cast_send", ipc::Json{{"request", *request}}, step == 'P' ? "main" : "viewer");
    } else if (step == 'V') {
      (void)fuzzing::call(dispatcher, "cast_video", ipc::Json{{"channel", {{"__channel", "fuzz"}}}});
    } else if (step == 'C') {
      (void)fuzzing::call(dispatcher, "cast_peer", ipc::Json::object());
    }
  }
  settle(service, *helpers.service_client);
  service.finish();
  (void)service.closed(seconds(20));
  helpers.service_client->stop();
  // The app's casting holds the connection for the app's life; this one goes
  // with the input.
  helpers.service_client->subscribe_cast({});
  helpers.service_client->subscribe_video({});
  return 0;
}
