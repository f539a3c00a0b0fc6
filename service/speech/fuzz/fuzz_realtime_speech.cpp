// What the realtime speech service sends during an utterance: a plain
// websocket server on 127.0.0.1 in this process takes each session, sends the
// input's messages (one a line; a line starting with 'B' is a binary message
// of the bytes after the 'B', any other line a text message) and closes it.
// The utterance meanwhile gets 100 ms of audio and is finished; it ends with
// the service's text or a failure, never hangs and never crashes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/runtime.hpp"
#include "service/speech/scribe_socket.hpp"
#include "service/speech/scribe_utterance.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// One session at a time: the messages of the current input.
struct Service {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex lock;
  std::string script;
  std::thread thread;

  Service() {
    thread = std::thread([this] {
      for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        serve(std::move(socket));
      }
    });
    thread.detach();
  }

  void serve(tcp::socket socket) {
    std::string messages;
    {
      std::lock_guard guard(lock);
      messages = script;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (size_t at = 0; at <= messages.size() && !ec;) {
      size_t end = messages.find('\n', at);
      if (end == std::string::npos) end = messages.size();
      std::string line = messages.substr(at, end - at);
      bool binary = !line.empty() && line[0] == 'B';
      ws.binary(binary);
      ws.write(asio::buffer(binary ? line.substr(1) : line), ec);
      at = end + 1;
    }
    ws.close(websocket::close_code::normal, ec);
    beast::flat_buffer drained;
    while (!ec) ws.read(drained, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread may still be closing the last session when
  // the process exits, on the io_context a destructor would tear down.
  static Service& service = *new Service();
  {
    std::lock_guard guard(service.lock);
    service.script.assign(reinterpret_cast<const char*>(data), size);
  }
  ombrel::speech::SessionUrl url;
  url.secure = false;
  url.host = "127.0.0.1";
  url.port = std::to_string(service.acceptor.local_endpoint().port());
  url.target = "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000";
  auto utterance = std::make_shared<ombrel::speech::ScribeUtterance>(
      1, url, "fuzz-key", 16000, [](const ombrel::speech::UtteranceUpdate&) {}, [](const std::string&) {}, nullptr);
  utterance->begin();
  std::vector<uint8_t> audio(3200, 0);
  utterance->feed(audio);
  asio::co_spawn(ombrel::platform::workers(), utterance->finish(), asio::use_future).get();
  return 0;
}
