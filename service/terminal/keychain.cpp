// API keys the desktop app keeps in the user's keyring (Secret Service):
// generic passwords with the attributes "service" = "dev.brevant.ombrel" and
// "account" = the provider's key account.
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/paths.hpp"
#include "service/terminal/ai_service.hpp"
#include "service/terminal/text_util.hpp"

namespace ombrel::service {

namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "dev.brevant.ombrel.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Without a session bus there is no keyring to ask; asking anyway would try
// to start a bus of its own.
bool sessionBusAvailable() {
  if (auto address = environment("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = environment("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat info {};
  return ::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

std::optional<std::string> AiService::keychainKey(const std::string& account) {
  if (!sessionBusAvailable()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", "dev.brevant.ombrel", "account",
                                              account.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    if (secret) secret_password_free(secret);
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);  // wipes the copy the library made
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return std::nullopt;
  std::string trimmed = text::trimWhiteSpaceAndNewlines(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace ombrel::service
