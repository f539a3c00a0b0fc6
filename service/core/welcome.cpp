#include "client.hpp"

namespace ombrel::service {

void Client::welcome(uint32_t id) { send(Kind::welcome, id, jsonBody(nlohmann::json::object())); }

}  // namespace ombrel::service
