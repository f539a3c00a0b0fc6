#pragma once
// The user's keyring (Secret Service) as the service and the desktop app both
// use it: API keys are passwords with the attributes "service" and "account".
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <string>

#include "common/paths.hpp"

namespace ombrel::keyring {

inline constexpr const char* kService = "dev.brevant.ombrel";

// Matches items by their attributes only, so items written by other tools
// (secret-tool) with the same attributes are found too.
inline const SecretSchema* passwordSchema() {
  static const SecretSchema value = {
      "dev.brevant.ombrel.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Without a session bus there is no keyring to ask; asking anyway would try
// to start a bus of its own.
inline bool sessionBusAvailable() {
  if (auto address = environment("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = environment("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat info {};
  return ::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace ombrel::keyring
