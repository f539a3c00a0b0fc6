#pragma once
// A plain HTTP client for tests of the app's loopback back-end, JSON answers
// read as the app writes them (in member order).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <string>

namespace ombrel_desktop::ipc::testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::ordered_json;  // as ombrel_desktop::ipc::Json

struct Response {
  int status = 0;
  Json body;          // JSON answers
  std::string type;   // the content type
  std::string bytes;  // the body as sent
  std::map<std::string, std::string> headers;  // by lower-case name
};

inline Response request(uint16_t port, http::verb verb, const std::string& target, const std::string& body,
                 const std::map<std::string, std::string>& headers = {}) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  std::string type(res[http::field::content_type]);
  Json parsed = type == "application/json" ? Json::parse(res.body()) : Json();
  std::map<std::string, std::string> fields;
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields[name] = std::string(field.value());
  }
  return {static_cast<int>(res.result_int()), std::move(parsed), type, res.body(), std::move(fields)};
}

}  // namespace ombrel_desktop::ipc::testing
