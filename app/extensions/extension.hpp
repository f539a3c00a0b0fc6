#pragma once
// The records of listed extensions.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrel_desktop::extensions {

struct CommandSpec {
  std::string id;
  std::string title;
  std::string entry;  // canonical absolute path of the script; never leaves the app
};

struct Extension {
  std::string id;
  std::string name;
  std::vector<CommandSpec> commands;
  std::optional<std::string> version;  // packages only
  bool enabled = true;
  bool wispr_flow = false;
  bool window_layouts = false;
  bool quest_appearance = false;
};

struct Inventory {
  std::vector<Extension> extensions;
  std::vector<std::string> errors;
};

// JSON in the records' member order; a command carries only "id" and "title".
nlohmann::ordered_json to_json(const CommandSpec& command);
nlohmann::ordered_json to_json(const Extension& extension);
nlohmann::ordered_json to_json(const Inventory& inventory);

}  // namespace ombrel_desktop::extensions
