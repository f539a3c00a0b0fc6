// Casts the screen through the portal and reads pictures from its PipeWire
// stream, as the programs do; prints one JSON line about what came. Run by
// the tests as the Wayland session's user.
//   screen-cast-probe [--pictures N] [--token TOKEN] [--colour RRGGBB]
// With --colour it waits (up to its time limit) for a picture whose centre
// has that colour. Says "negotiated" on standard error once the picture
// format is known.
#include <poll.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/portal/pipewire_stream.hpp"
#include "platform/portal/screen_cast.hpp"

using namespace ombrel::portal;

namespace {

std::string centre(const Picture& picture) {
  const uint8_t* p = picture.pixels + static_cast<std::size_t>(picture.stride) * (picture.height / 2) + (picture.width / 2) * 4;
  const bool bgr = picture.layout == PixelLayout::bgrx || picture.layout == PixelLayout::bgra;
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = 5;
  std::string colour;
  ScreenCastRequest request;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--pictures") wanted = std::atoi(argv[i + 1]);
    if (option == "--token") request.restoreToken = argv[i + 1];
    if (option == "--colour") colour = argv[i + 1];
  }
  nlohmann::json report;
  try {
    auto offer = screenCastOffer();
    report["version"] = offer.version;
    report["source_types"] = offer.sourceTypes;
    auto session = ScreenCastSession::open(request);
    report["sources"] = session->sources().size();
    report["restore_token"] = session->restoreToken().value_or("");
    const CastSource& source = session->sources().front();
    PipeWireStream stream(session->openPipeWireRemote(), source.node, 30, "screen-cast-probe");
    if (!stream.waitForFormat(std::chrono::seconds(20))) throw std::runtime_error(stream.failed().value_or("no format"));
    report["width"] = stream.width();
    report["height"] = stream.height();
    // A compositor sends pictures when the screen changes: the caller may
    // change it now.
    std::cerr << "negotiated " << stream.width() << "x" << stream.height() << std::endl;
    int pictures = 0;
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !stream.failed() && !session->closed()) {
      stream.dispatch();
      session->dispatch();
      if (stream.take([&](const Picture& picture) { last = centre(picture); })) ++pictures;
      if (pictures >= wanted && (colour.empty() || last == colour)) break;
      pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {session->fd(), POLLIN, 0}};
      ::poll(fds, 2, 100);
    }
    report["pictures"] = pictures;
    report["centre"] = last;
    if (stream.failed()) report["failed"] = *stream.failed();
    if (session->closed()) report["closed"] = *session->closed();
  } catch (const PortalError& error) {
    report["error"] = static_cast<int>(error.kind());
    report["message"] = error.what();
    std::cout << report.dump() << std::endl;
    return 1;
  } catch (const std::exception& error) {
    report["message"] = error.what();
    std::cout << report.dump() << std::endl;
    return 1;
  }
  std::cout << report.dump() << std::endl;
  return 0;
}
