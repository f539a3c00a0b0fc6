#include "app/extensions/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "app/extensions/ids.hpp"
#include "app/extensions/strict_json.hpp"
#include "app/extensions/text.hpp"
#include "common/paths.hpp"

namespace ombrel_desktop::extensions {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLocalManifestLimit = 65'536;

bool script_extension(const fs::path& path) {
  static const std::set<std::string> allowed{".ts", ".js", ".tsx", ".jsx", ".mts", ".mjs"};
  return allowed.count(path.extension().string()) > 0;
}

bool is_file_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<Extension> load_local(const fs::path& folder, std::string_view id) {
  fs::path path = folder / "ombrel-extension.json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(system_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kLocalManifestLimit)
    return failure("Expected a regular ombrel-extension.json file under 64 KiB.");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(system_text(errno));
  std::string bytes(kLocalManifestLimit + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return failure(system_text(e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have > kLocalManifestLimit) return failure("ombrel-extension.json is larger than 64 KiB.");
  bytes.resize(have);

  auto document = json::read_document(bytes);
  if (!document) return document.failed();
  if (auto repeated = document->repeated([](const std::string&, const std::string&) { return true; }))
    return failure(*repeated);
  const json::Value* root = &document->value;
  Extension ext;
  ext.id = std::string(id);
  uint32_t api = 0;
  std::vector<CommandSpec> commands;
  try {
    json::Fields top(*root, "");
    top.deny_unknown({"apiVersion", "name", "commands"});
    api = top.u32("apiVersion");
    ext.name = top.string("name");
    const auto& list = top.array("commands");
    for (size_t i = 0; i < list.size(); ++i) {
      json::Fields f(list[i], json::index_path("commands", i));
      f.deny_unknown({"id", "title", "entry"});
      commands.push_back({f.string("id"), f.string("title"), f.string("entry")});
    }
  } catch (const json::FieldError& e) {
    return failure(document->located(e));
  }
  if (api != 1) return failure("Extension API version " + std::to_string(api) + " is unsupported.");
  if (blank(ext.name) || commands.empty()) return failure("An extension needs a name and at least one command.");
  std::set<std::string> seen;
  for (auto& command : commands) {
    if (!valid_id(command.id) || !seen.insert(command.id).second || blank(command.title))
      return failure("Invalid or duplicate command: " + command.id);
    auto entry = resolve_entry(folder, command.entry);
    if (!entry) return failure(command.id + ": " + entry.error());
    command.entry = entry->string();
  }
  ext.commands = std::move(commands);
  return ext;
}

}  // namespace

nlohmann::ordered_json to_json(const CommandSpec& command) {
  return nlohmann::ordered_json{{"id", command.id}, {"title", command.title}};
}

nlohmann::ordered_json to_json(const Extension& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["commands"] = nlohmann::ordered_json::array();
  for (const auto& c : e.commands) j["commands"].push_back(to_json(c));
  if (e.version) j["version"] = *e.version;
  j["enabled"] = e.enabled;
  j["wispr_flow"] = e.wispr_flow;
  j["window_layouts"] = e.window_layouts;
  j["quest_appearance"] = e.quest_appearance;
  return j;
}

nlohmann::ordered_json to_json(const Inventory& inventory) {
  nlohmann::ordered_json j;
  j["extensions"] = nlohmann::ordered_json::array();
  for (const auto& e : inventory.extensions) j["extensions"].push_back(to_json(e));
  j["errors"] = inventory.errors;
  return j;
}

Result<fs::path> extensions_directory() {
  if (auto value = ombrel::environment("OMBREL_EXTENSIONS_DIRECTORY")) {
    fs::path p(*value);
    if (p.is_absolute()) return p;
  }
  return ombrel::applicationSupportDirectory() / "extensions";
}

fs::path disabled_directory(const fs::path& extensions) { return extensions / ".disabled"; }

Result<fs::path> resolve_entry(const fs::path& folder, std::string_view entry) {
  fs::path relative(entry);
  for (const auto& part : relative)
    if (part == ".." || part == "/" || relative.has_root_path())
      return failure("The entry must be a relative path inside the extension folder.");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder / relative, ec);
  if (ec) return failure("Couldn't find " + std::string(entry) + ": " + package::failure_text(ec));
  struct stat st {};
  if (!inside(folder, canonical) || ::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !script_extension(canonical))
    return failure("The entry must be a TypeScript or JavaScript file inside the extension folder.");
  return canonical;
}

Result<Extension> load(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return failure("Use a folder name with lowercase letters, digits, hyphens or dots.");
  fs::path folder = root / std::string(id);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure("The extension folder is missing.");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return failure(package::failure_text(ec));
  if (is_file_following(canonical / "package.json")) {
    auto manifest = package::load(canonical);
    if (!manifest) return manifest.failed();
    return std::move(*manifest).extension(canonical, id);
  }
  return load_local(canonical, id);
}

Result<Inventory> list(const fs::path& extensions) {
  Inventory inventory;
  const std::pair<fs::path, bool> roots[] = {{extensions, true}, {disabled_directory(extensions), false}};
  for (const auto& [root, enabled] : roots) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
      if (errno == ENOENT) continue;
      return failure("Couldn't read the Extensions folder: " + system_text(errno));
    }
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        int e = errno;
        if (e != 0) {
          ::closedir(dir);
          return failure(system_text(e));
        }
        break;
      }
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const auto& raw : names) {
      std::string name = lossy_utf8(raw);
      if (name.starts_with(".")) continue;
      fs::path folder = root / raw;
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!is_file_following(folder / "ombrel-extension.json") && !is_file_following(folder / "package.json")) continue;
      auto ext = load(root, name);
      if (ext) {
        ext->enabled = enabled;
        inventory.extensions.push_back(std::move(*ext));
      } else {
        inventory.errors.push_back(name + ": " + ext.error());
      }
    }
  }
  std::stable_sort(inventory.extensions.begin(), inventory.extensions.end(), [](const Extension& a, const Extension& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  std::sort(inventory.errors.begin(), inventory.errors.end());
  return inventory;
}

namespace package {

Result<Extension> Manifest::extension(const fs::path& folder, std::string_view folder_name) && {
  std::string id = this->id();
  if (id != folder_name) return failure("The package folder must be named " + id + ".");
  std::optional<fs::path> main_script;
  if (main) {
    auto entry = resolve_entry(folder, without_dot_slash(*main));
    if (!entry) return entry.failed();
    main_script = *entry;
  }
  Extension ext;
  ext.id = std::string(folder_name);
  ext.name = display_name();
  ext.version = version;
  for (const auto& command : contributes.commands) {
    if (!main_script) return failure("Desktop commands need a main entry");
    ext.commands.push_back({command.command, command.title, main_script->string()});
  }
  ext.wispr_flow = !contributes.speechRecognizers.empty();
  ext.window_layouts = !contributes.windowLayouts.empty();
  ext.quest_appearance = contributes.questAppearance.has_value();
  return ext;
}

std::vector<std::pair<fs::path, Manifest>> enabled_manifests(const fs::path& extensions) {
  std::vector<std::pair<fs::path, Manifest>> found;
  DIR* dir = ::opendir(extensions.c_str());
  if (!dir) return found;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& name : names) {
    if (name.starts_with(".") || lossy_utf8(name) != name) continue;
    fs::path folder = extensions / name;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto manifest = load(folder);
    if (!manifest || manifest->id() != name) continue;
    found.emplace_back(folder, std::move(*manifest));
  }
  return found;
}

bool wispr_flow_enabled(const fs::path& extensions) {
  for (const auto& [folder, manifest] : enabled_manifests(extensions))
    if (!manifest.contributes.speechRecognizers.empty()) return true;
  return false;
}

}  // namespace package
}  // namespace ombrel_desktop::extensions
