#pragma once
// The user's AI provider keys: passwords in the keyring (Secret Service) with
// the service "dev.brevant.ombrel" and one account per provider, or, when no
// keyring answers on the session bus, owner-only files named after the
// account in ~/.config/ombrel/ (the service reads both).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel_desktop::keychain {

struct Provider {
  std::string_view name;
  std::string_view account;
  std::string_view label;
};

// anthropic, openai, gemini, elevenlabs: the order of the key presence list.
const std::vector<Provider>& providers();

// The provider row, or nullopt; unknown_provider gives its error text.
const Provider* provider(std::string_view name);
std::string unknown_provider(std::string_view name);

// Stores the trimmed key. The new key is written before anything old is
// removed, so a failed write leaves the previous key in place. Error text or
// nullopt. The key never reaches a log or an error text.
std::optional<std::string> set_api_key(std::string_view provider_name, std::string_view key);

// Removes the provider's key from the keyring and the fallback file; a
// missing key is success.
std::optional<std::string> delete_api_key(std::string_view provider_name);
std::optional<std::string> delete_item(std::string_view account);

// Whether a key is stored for the account (keyring search without reading
// the secret, or the fallback file).
bool item_exists(std::string_view service, std::string_view account);

// (provider name, key stored) for every provider, in table order; the
// keyring's part from the session bus watch, which follows its changes.
std::vector<std::pair<std::string, bool>> key_presence();

// Whether the keyring holds an item of each provider, in table order, asked
// now (no fallback file counts).
std::vector<bool> keyring_presence_now();

// Removes the temporaries that writes of the key files left when the app was
// killed in the middle of one (they hold keys).
void remove_stale_key_files();

}  // namespace ombrel_desktop::keychain
