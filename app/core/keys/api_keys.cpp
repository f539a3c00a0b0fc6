#include "app/core/keys/api_keys.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <filesystem>
#include <system_error>

#include "app/core/shell/session_bus_watch.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "platform/keyring.hpp"

namespace ombrel_desktop::keychain {

namespace fs = std::filesystem;

namespace {

fs::path fallback_file(std::string_view account) {
  return ombrel::homeDirectory() / ".config/ombrel" / std::string(account);
}

std::string keyring_error(const char* step, const GError* error) {
  return std::string("Couldn't ") + step + " (keyring error " + std::to_string(error ? error->code : -1) + ").";
}

// No Secret Service on the bus (none owns the name and none can be
// started): the key goes to the fallback file instead. Other failures, such
// as a keyring that does not answer in time, are reported.
bool no_secret_service(const GError* error) {
  if (!error || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      return true;
    default:
      return false;
  }
}

// The process's connection to the session bus, made once; a bus that went
// away later leaves it closed. Its end must not end the app (GLib's default
// for this connection is a SIGTERM to the process).
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A session bus that is named but does not answer has no keyring either.
bool keyring_reachable() {
  if (!ombrel::keyring::sessionBusAvailable()) return false;
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  bool open = !g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  return open;
}

// Unicode white space at both ends removed; nullopt when the key is empty or
// holds white space inside (or is not UTF-8).
std::optional<std::string> one_word(std::string_view key) {
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) return std::nullopt;
  std::vector<std::pair<const char*, bool>> chars;
  for (const char* p = key.data(); p < key.data() + key.size(); p = g_utf8_next_char(p))
    chars.emplace_back(p, g_unichar_isspace(g_utf8_get_char(p)) || g_utf8_get_char(p) == 0x85);
  size_t first = 0, last = chars.size();
  while (first < last && chars[first].second) ++first;
  while (last > first && chars[last - 1].second) --last;
  if (first == last) return std::nullopt;
  for (size_t i = first; i < last; ++i)
    if (chars[i].second) return std::nullopt;
  const char* begin = chars[first].first;
  const char* end = last < chars.size() ? chars[last].first : key.data() + key.size();
  return std::string(begin, end);
}

void remove_fallback(std::string_view account) {
  std::error_code ignored;
  fs::remove(fallback_file(account), ignored);
}

}  // namespace

const std::vector<Provider>& providers() {
  static const std::vector<Provider> rows = {
      {"anthropic", "anthropic-api-key", "Ombrel Anthropic API key"},
      {"openai", "openai-api-key", "Ombrel OpenAI API key"},
      {"gemini", "gemini-api-key", "Ombrel Gemini API key"},
      {"elevenlabs", "elevenlabs-api-key", "Ombrel ElevenLabs API key"},
  };
  return rows;
}

const Provider* provider(std::string_view name) {
  for (const auto& row : providers())
    if (row.name == name) return &row;
  return nullptr;
}

std::string unknown_provider(std::string_view name) { return "Unknown AI provider " + std::string(name) + "."; }

std::optional<std::string> set_api_key(std::string_view provider_name, std::string_view key) {
  const Provider* row = provider(provider_name);
  if (!row) return unknown_provider(provider_name);
  auto word = one_word(key);
  if (!word) return "The key must be one word with no spaces.";
  const std::string account(row->account);
  const std::string label(row->label);

  if (keyring_reachable()) {
    GError* error = nullptr;
    // Storing replaces an item with the same attributes in place.
    gboolean stored = secret_password_store_sync(ombrel::keyring::passwordSchema(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), word->c_str(), nullptr, &error, "service",
                                                 ombrel::keyring::kService, "account", account.c_str(), nullptr);
    std::fill(word->begin(), word->end(), '\0');
    session_bus::keyring_written();
    if (stored && !error) {
      // The keyring now holds the key; an older fallback file would outlive a
      // later removal from the keyring.
      remove_fallback(account);
      return std::nullopt;
    }
    if (!no_secret_service(error)) {
      auto text = keyring_error("save the key", error);
      if (error) g_error_free(error);
      return text;
    }
    g_error_free(error);
    word = one_word(key);
  }
  std::error_code failed = ombrel::writePrivate(fallback_file(account), *word);
  std::fill(word->begin(), word->end(), '\0');
  if (failed) return "Couldn't save the key: " + failed.message();
  return std::nullopt;
}

std::optional<std::string> delete_item(std::string_view account_view) {
  const std::string account(account_view);
  if (keyring_reachable()) {
    GError* error = nullptr;
    secret_password_clear_sync(ombrel::keyring::passwordSchema(), nullptr, &error, "service",
                               ombrel::keyring::kService, "account", account.c_str(), nullptr);
    session_bus::keyring_written();
    if (error && !no_secret_service(error)) {
      auto text = keyring_error("remove the old key", error);
      g_error_free(error);
      return text;
    }
    if (error) g_error_free(error);
  }
  std::error_code failed;
  fs::remove(fallback_file(account), failed);
  if (failed) return "Couldn't remove the old key: " + failed.message();
  return std::nullopt;
}

std::optional<std::string> delete_api_key(std::string_view provider_name) {
  const Provider* row = provider(provider_name);
  if (!row) return unknown_provider(provider_name);
  return delete_item(row->account);
}

namespace {

// The Secret Service's own search by attributes: the paths of the items,
// locked or not, and no item objects made for them; the secret itself is not
// read. (The schema matches attributes only, so these are all of them.)
bool keyring_holds(std::string_view service, std::string_view account) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  const std::string s(service), a(account);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", s.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", a.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "SearchItems",
                                                g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  g_clear_error(&error);
  if (!reply) return false;
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  bool any = g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return any;
}

bool fallback_exists(std::string_view service, std::string_view account) {
  std::error_code ignored;
  return service == ombrel::keyring::kService && fs::is_regular_file(fallback_file(account), ignored);
}

}  // namespace

bool item_exists(std::string_view service, std::string_view account) {
  if (keyring_reachable() && keyring_holds(service, account)) return true;
  return fallback_exists(service, account);
}

std::vector<bool> keyring_presence_now() {
  std::vector<bool> out;
  bool reachable = keyring_reachable();
  for (const auto& row : providers()) out.push_back(reachable && keyring_holds(ombrel::keyring::kService, row.account));
  return out;
}

void remove_stale_key_files() {
  for (const auto& row : providers()) ombrel::removeStaleTemporaries(fallback_file(row.account));
}

std::vector<std::pair<std::string, bool>> key_presence() {
  // The keyring's answers come from memory; the files are looked at now.
  auto held = session_bus::keyring_items();
  std::vector<std::pair<std::string, bool>> out;
  for (std::size_t i = 0; i < providers().size(); ++i) {
    const auto& row = providers()[i];
    bool stored = (i < held.size() && held[i]) || fallback_exists(ombrel::keyring::kService, row.account);
    out.emplace_back(std::string(row.name), stored);
  }
  return out;
}

}  // namespace ombrel_desktop::keychain
