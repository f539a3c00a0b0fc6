#include "app/extensions/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "app/extensions/ids.hpp"
#include "app/extensions/semver.hpp"
#include "app/extensions/strict_json.hpp"
#include "app/extensions/text.hpp"

namespace ombrel_desktop::extensions::package {

namespace {

using json::FieldError;
using json::Fields;

size_t scalar_count(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool export_name(std::string_view text) {
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (text.empty() || text.size() > 80 || !start(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

bool bundle_id(std::string_view text) {
  if (text.size() > 255 || text.find('.') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::vector<nlohmann::json> objects(const Fields& f, std::string_view key) {
  auto items = f.optional_array(key);
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].is_object()) Fields(items[i], json::index_path(f.path_of(key), i));
  return items;
}

// The keys the manifest reads, by the path of their object.
const std::map<std::string, std::set<std::string>> kListedKeys = {
    {"", {"name", "publisher", "displayName", "version", "main", "engines", "files", "contributes"}},
    {"engines", {"ombrel"}},
    {"contributes", {"commands", "windowDropProviders", "speechRecognizers", "windowLayouts", "questAppearance"}},
    {"contributes.commands[]", {"command", "title"}},
    {"contributes.windowDropProviders[]", {"id", "appBundleId", "kind"}},
    {"contributes.windowLayouts[]", {"id", "title", "entry", "exportName", "apiVersion"}},
    {"contributes.questAppearance", {"apiVersion", "license", "themes", "backgrounds", "dialogues", "sounds", "mics"}},
};

Manifest read_manifest(const nlohmann::json& root) {
  Fields top(root, "");
  Manifest m;
  m.name = top.string("name");
  m.publisher = top.string("publisher");
  m.displayName = top.optional_string("displayName");
  m.version = top.string("version");
  m.main = top.optional_string("main");
  Fields engines(top.object("engines"), "engines");
  m.engines.ombrel = engines.string("ombrel");
  auto files = top.optional_array("files");
  for (size_t i = 0; i < files.size(); ++i) m.files.push_back(json::as_string(files[i], json::index_path("files", i)));

  Fields c(top.object("contributes"), "contributes");
  auto commands = c.optional_array("commands");
  for (size_t i = 0; i < commands.size(); ++i) {
    Fields f(commands[i], json::index_path("contributes.commands", i));
    m.contributes.commands.push_back({f.string("command"), f.string("title")});
  }
  auto providers = c.optional_array("windowDropProviders");
  for (size_t i = 0; i < providers.size(); ++i) {
    Fields f(providers[i], json::index_path("contributes.windowDropProviders", i));
    Provider p{f.string("id"), f.string("appBundleId"), std::nullopt};
    if (const auto* kind = f.find("kind", true)) {
      json::as_variant(*kind, f.path_of("kind"), {"browser-tab"});
      p.kind = ProviderKind::browser_tab;
    }
    m.contributes.windowDropProviders.push_back(std::move(p));
  }
  auto recognizers = c.optional_array("speechRecognizers");
  for (size_t i = 0; i < recognizers.size(); ++i)
    m.contributes.speechRecognizers.push_back(
        json::as_variant(recognizers[i], json::index_path("contributes.speechRecognizers", i), {"wispr-flow"}));
  auto layouts = c.optional_array("windowLayouts");
  for (size_t i = 0; i < layouts.size(); ++i) {
    Fields f(layouts[i], json::index_path("contributes.windowLayouts", i));
    m.contributes.windowLayouts.push_back(
        {f.string("id"), f.string("title"), f.string("entry"), f.string("exportName"), f.u32("apiVersion")});
  }
  if (auto appearance = c.optional_object("questAppearance")) {
    Fields f(appearance->get(), "contributes.questAppearance");
    QuestAppearance q;
    q.apiVersion = f.u32("apiVersion");
    q.license = f.string("license");
    q.themes = objects(f, "themes");
    q.backgrounds = objects(f, "backgrounds");
    q.dialogues = objects(f, "dialogues");
    q.sounds = objects(f, "sounds");
    q.mics = objects(f, "mics");
    m.contributes.questAppearance = std::move(q);
  }
  return m;
}

}  // namespace

std::string failure_text(const std::error_code& error) { return error.message(); }

std::string Manifest::id() const { return publisher + "." + name; }

const std::string& Manifest::display_name() const { return displayName ? *displayName : name; }

Result<std::vector<std::string_view>> Manifest::paths() const {
  std::vector<std::string_view> list{"package.json"};
  if (main) list.push_back(without_dot_slash(*main));
  for (const auto& file : files) {
    std::string_view path = without_dot_slash(file);
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
  const Failure bad{"The package has invalid, duplicate or too many file paths."};
  if (list.size() > 256) return bad;
  std::set<std::string> lowered;
  for (auto path : list)
    if (!safe_path(path) || !lowered.insert(ascii_lower(path)).second) return bad;
  return list;
}

Result<Manifest> parse(std::string_view bytes) {
  if (bytes.size() > kManifestLimit) return failure("package.json is larger than 64 KiB.");
  auto document = json::read_document(bytes);
  if (!document) return document.failed();
  // A key the manifest does not list is ignored, even when it is repeated.
  if (auto repeated = document->repeated([](const std::string& object, const std::string& key) {
        auto keys = kListedKeys.find(object);
        return keys != kListedKeys.end() && keys->second.count(key) > 0;
      }))
    return failure(*repeated);
  Manifest m;
  try {
    m = read_manifest(document->value);
  } catch (const FieldError& e) {
    return failure(document->located(e));
  }

  if (!valid_id(m.publisher) || !valid_id(m.name) || !valid_id(m.id()) || blank(m.display_name()))
    return failure("Use valid lowercase package and publisher names, and a display name.");
  if (auto v = semver::parse_version(m.version); !v) return v.failed();
  auto requirement = semver::parse_requirement(m.engines.ombrel);
  if (!requirement) return requirement.failed();
  auto app = semver::parse_version(kAppVersion);
  if (!requirement->matches(*app))
    return failure(m.display_name() + " needs Ombrel " + requirement->text() + ". This build is " +
                   std::string(kAppVersion) + ".");

  const Contributions& c = m.contributes;
  if ((!c.commands.empty() || !c.windowDropProviders.empty()) && !m.main)
    return failure("Set main when contributing Desktop commands or a window drop provider.");
  if (c.commands.empty() && c.windowDropProviders.empty() && c.speechRecognizers.empty() && c.windowLayouts.empty() &&
      !c.questAppearance)
    return failure("Declare a command, window drop provider, speech recognizer, window layout or Quest appearance.");
  if (const auto& q = c.questAppearance) {
    size_t assets = q->themes.size() + q->backgrounds.size() + q->dialogues.size() + q->sounds.size() + q->mics.size();
    if (q->apiVersion != 1 || blank(q->license) || q->themes.size() > 64 || assets == 0)
      return failure("Declare Quest appearance API 1, an asset license and at least one theme or asset.");
  }
  if (std::set<std::string>(c.speechRecognizers.begin(), c.speechRecognizers.end()).size() !=
      c.speechRecognizers.size())
    return failure("Each speech recognizer can be contributed only once per extension.");
  std::set<std::string> seen;
  for (const auto& command : c.commands)
    if (!valid_id(command.command) || !seen.insert(command.command).second || blank(command.title))
      return failure("Invalid or duplicate command: " + command.command);
  seen.clear();
  for (const auto& provider : c.windowDropProviders)
    if (!valid_id(provider.id) || !bundle_id(provider.appBundleId) || !seen.insert(provider.appBundleId).second)
      return failure("Invalid or duplicate window drop provider: " + provider.appBundleId);
  auto paths = m.paths();
  if (!paths) return paths.failed();
  if (c.windowLayouts.size() > 64) return failure("Declare at most 64 window layouts.");
  seen.clear();
  for (const auto& layout : c.windowLayouts) {
    std::string_view entry = without_dot_slash(layout.entry);
    bool ok = valid_id(layout.id) && seen.insert(layout.id).second && !blank(layout.title) &&
              scalar_count(layout.title) <= 100 && layout.apiVersion == 1 && export_name(layout.exportName) &&
              entry.ends_with(".js") && std::find(paths->begin(), paths->end(), entry) != paths->end();
    if (!ok)
      return failure("Invalid window layout: " + layout.id + ". Use API 1 and a declared bundled JavaScript entry.");
  }
  return m;
}

Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(system_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return failure("Expected a regular file up to " + std::to_string(limit) + " bytes: " + path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(system_text(errno));
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  char spill[4096];
  while (have <= limit) {
    char* into = have < bytes.size() ? bytes.data() + have : spill;
    size_t room = have < bytes.size() ? bytes.size() - have : sizeof spill;
    room = std::min<uint64_t>(room, limit + 1 - have);
    ssize_t n = ::read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failure(system_text(e));
    }
    if (n == 0) break;
    if (into == spill) bytes.append(spill, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  if (have > limit) return failure("File is larger than " + std::to_string(limit) + " bytes: " + path.string());
  return bytes;
}

Result<Manifest> load(const std::filesystem::path& folder) {
  auto bytes = read_bounded(folder / "package.json", kManifestLimit);
  if (!bytes) return bytes.failed();
  return parse(*bytes);
}

}  // namespace ombrel_desktop::extensions::package
