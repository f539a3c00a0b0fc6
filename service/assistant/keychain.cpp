// API keys the desktop app keeps in the user's keyring (Secret Service):
// generic passwords with the attributes "service" = "dev.brevant.ombrel" and
// "account" = the provider's key account.
#include <unistd.h>

#include <string>

#include "common/paths.hpp"
#include "platform/keyring.hpp"
#include "service/assistant/ai_service.hpp"
#include "service/assistant/text_util.hpp"

namespace ombrel::service {

std::optional<std::string> AiService::keychainKey(const std::string& account) {
  if (!keyring::sessionBusAvailable()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(keyring::passwordSchema(), nullptr, &error, "service", keyring::kService,
                                              "account", account.c_str(), nullptr);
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
