// What the service's main port sends the app, as the app's connection reads
// it: a stand-in service (service_stand_in.hpp) takes a real connection,
// which has a desktop-settings request of its own waiting, sends the input's
// bytes (frames of any kind, cut anywhere) and closes its side. The
// connection hands each frame to its mirrors and subscribers, answers the
// waiting request or gives it up, and closes once the stream ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <span>
#include <thread>

#include "app/core/connection/service_connection.hpp"
#include "app/core/fuzz/service_stand_in.hpp"

using namespace ombrel_desktop;
using std::chrono::seconds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ServiceStandIn service;
  auto client = service.connect();
  client->subscribe_cast([](const settings::Json& event) { (void)event.dump(); });
  client->subscribe_video([](std::span<const uint8_t>) {});
  client->subscribe_packs([](settings::PackEvent event) {
    if (!event.lost()) (void)event.body->dump();
  });
  client->on_desktop_request([](uint32_t, uint32_t, settings::Json request) { (void)request.dump(); });
  auto asked = std::async(std::launch::async, [&] { return client->desktop_request({{"operation", "general"}}); });
  if (!service.nextOf(ombrel::service::Kind::desktopSettingsRequest, seconds(20))) std::abort();
  service.write(std::span<const uint8_t>(data, size));
  service.finish();
  if (!service.closed(seconds(20))) std::abort();  // the connection outlived its stream
  auto outcome = asked.get();
  if (!outcome.ok() && outcome.error.empty()) std::abort();
  (void)client->view(0).dump();
  (void)client->speech_view(0).dump();
  (void)client->cast_peer().dump();
  (void)client->quest_connected();
  client->stop();
  return 0;
}
