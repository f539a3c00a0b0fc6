/*
 * Turns a catalog's index.json into a checked list of entries and hands a chosen pack to the pack
 * manager. A Source is either online, fetched with curl, or a folder on disk, and the folder is
 * either a plain build or a git snapshot; that kind is settled when the Source is made and steers
 * each later step. Loading gets the text, parses it with duplicate keys marked, and drops single
 * items or cities that fail their checks, while a malformed top level fails the whole listing.
 * Paths and digests are checked again when a thumbnail or pack is asked for, so those calls don't
 * rely on the listing having been read first.
 */
#include "app/packs/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "app/packs/child.hpp"
#include "app/packs/manager.hpp"
#include "app/packs/offers.hpp"
#include "app/packs/url.hpp"
#include "common/json_reading.hpp"
#include "common/paths.hpp"

#ifndef OMBREL_CATALOG_HOST
#define OMBREL_CATALOG_HOST "https://ombrel.brevant.dev"
#endif
#ifndef OMBREL_REPOSITORY_ROOT
#define OMBREL_REPOSITORY_ROOT ""
#endif

namespace ombrel_desktop::catalog {

const char* const kLocalBuildIdentifier = "dev.brevant.ombrel.desktop.local";
const char* const kNotLocalBuild = "The local catalog is available in local builds of Ombrel Desktop.";

namespace {

// Sizes in bytes: 64 MiB, 16 MiB and 4 MiB. The pack limit is applied to the size the listing
// states; the other two are applied to the data actually read.
constexpr uint64_t kMaxPack = 67108864;
constexpr uint64_t kMaxIndex = 16777216;
constexpr uint64_t kMaxThumbnail = 4194304;
const char* const kDuplicate = "\x01duplicate";

// Builds the value as nlohmann's reader does, but marks every object that
// names a key twice (with a member no real index can have) and refuses
// values nested too deeply.
class MarkingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The finished value. Open containers are reached through pointers into it, so it must not be
  // moved or replaced until parsing has ended.
  nlohmann::json root;
  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  // The earlier value of a repeated key is still there when the key comes again, which is how the
  // repeat is seen. For {"name":"a","name":"b"} the second key sets the mark and "b" then
  // overwrites "a", so without the mark the repeat would leave no trace.
  bool key(string_t& value) override {
    auto& object = *stack_.back();
    if (object.contains(value)) object[kDuplicate] = true;
    key_ = value;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Stores the value where the parser currently stands: as the root, at the end of the open array,
  // or under the last key of the open object. The returned pointer lets open() descend into what
  // was just stored.
  nlohmann::json* place(nlohmann::json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    auto& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(nlohmann::json value) {
    place(std::move(value));
    return true;
  }
  // The value is stored before its contents arrive and is then filled in place. Returning false
  // stops the parse, so a container is refused once kMaxJsonNesting others are already open around
  // it.
  bool open(nlohmann::json value) {
    if (stack_.size() >= static_cast<size_t>(ombrel::kMaxJsonNesting)) return false;
    stack_.push_back(place(std::move(value)));
    return true;
  }
  // The containers still open, outermost first. Only the innermost one ever grows, so an array
  // that reallocates has no open child and the pointers kept here stay valid.
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// Gives nothing for broken JSON, too deep nesting or text after the value (the strict flag).
// Duplicate keys don't fail here; record() refuses them object by object, so a repeat inside one
// item costs only that item.
std::optional<nlohmann::json> read_marked(const std::string& text) {
  MarkingReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return std::move(reader.root);
}

bool has_duplicate(const nlohmann::json& object) { return object.is_object() && object.contains(kDuplicate); }

// A record given as an object or as an array of its values in field order.
// Fields: name and whether it is required; the result maps present fields.
std::optional<std::map<std::string, const nlohmann::json*>> record(const nlohmann::json& value,
                                                                   const std::vector<std::pair<const char*, bool>>& fields) {
  // The pointers lead into `value`, which must outlive the map. In an object unknown names are
  // ignored, but an array with more values than fields is refused.
  std::map<std::string, const nlohmann::json*> out;
  if (value.is_object()) {
    if (has_duplicate(value)) return std::nullopt;
    for (const auto& [name, required] : fields) {
      auto it = value.find(name);
      if (it == value.end()) {
        if (required) return std::nullopt;
        continue;
      }
      out[name] = &*it;
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) return std::nullopt;
    // Only trailing fields can be left out of an array, since position decides the name. An item
    // given as an array therefore has to carry its description and tags, because the required
    // thumbnail and pack come after them.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].second) return std::nullopt;
        continue;
      }
      out[fields[i].first] = &value[i];
    }
    return out;
  }
  return std::nullopt;
}

struct Pack {
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
};

std::optional<Pack> read_pack(const nlohmann::json& value) {
  auto fields = record(value, {{"url", true}, {"bytes", true}, {"sha256", true}});
  if (!fields) return std::nullopt;
  auto& f = *fields;
  // Required fields are certain to be in the map by now, so indexing it can't insert a null
  // pointer. The reader stores whole numbers from zero up as unsigned, so -1 and 10.0 are both
  // refused as sizes.
  if (!f["url"]->is_string() || !f["bytes"]->is_number_unsigned() || !f["sha256"]->is_string()) return std::nullopt;
  return Pack{f["url"]->get<std::string>(), f["bytes"]->get<uint64_t>(), f["sha256"]->get<std::string>()};
}

// Values before a bad one have already been appended when this returns false, so callers must
// discard `out` then, as read_item and read_city do by dropping the whole record.
bool string_array(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

struct Item {
  std::string slug, name, type, description, thumbnail;
  std::vector<std::string> tags;
  Pack pack;
};

std::optional<Item> read_item(const nlohmann::json& value) {
  auto fields = record(value, {{"slug", true},
                               {"name", true},
                               {"type", true},
                               {"description", false},
                               {"tags", false},
                               {"thumbnail", true},
                               {"pack", true}});
  if (!fields) return std::nullopt;
  auto& f = *fields;
  Item item;
  if (!f["slug"]->is_string() || !f["name"]->is_string() || !f["type"]->is_string() || !f["thumbnail"]->is_string())
    return std::nullopt;
  item.slug = f["slug"]->get<std::string>();
  item.name = f["name"]->get<std::string>();
  item.type = f["type"]->get<std::string>();
  // A type outside this list rejects the item alone; listing() skips it and goes on with the rest.
  if (item.type != "background" && item.type != "mic" && item.type != "dialogue" && item.type != "city-set")
    return std::nullopt;
  // Optional fields are looked up with count first, because indexing the map with an absent name
  // would insert a null pointer and dereferencing it would crash. A description that is present
  // but null is refused, not treated as absent.
  if (f.count("description")) {
    if (!f["description"]->is_string()) return std::nullopt;
    item.description = f["description"]->get<std::string>();
  }
  if (f.count("tags") && !string_array(*f["tags"], item.tags)) return std::nullopt;
  item.thumbnail = f["thumbnail"]->get<std::string>();
  auto pack = read_pack(*f["pack"]);
  if (!pack) return std::nullopt;
  item.pack = *pack;
  return item;
}

struct City {
  std::string name, country;
  std::vector<std::string> items;
  Pack pack;
};

std::optional<City> read_city(const nlohmann::json& value) {
  auto fields = record(value, {{"name", true}, {"country", true}, {"items", true}, {"pack", true}});
  if (!fields) return std::nullopt;
  auto& f = *fields;
  City city;
  if (!f["name"]->is_string() || !f["country"]->is_string()) return std::nullopt;
  city.name = f["name"]->get<std::string>();
  city.country = f["country"]->get<std::string>();
  if (!string_array(*f["items"], city.items)) return std::nullopt;
  auto pack = read_pack(*f["pack"]);
  if (!pack) return std::nullopt;
  city.pack = *pack;
  return city;
}

// True for empty text as well, since nothing other than white space is found in it.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

bool ends_with(const std::string& text, const std::string& ending) {
  // The length test has to come first: with a shorter text the subtraction would wrap round and
  // compare would throw.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// 64 hex digits are the 32 bytes of a SHA-256; both letter cases pass. The cast is needed because
// isxdigit is undefined for negative char values.
bool hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Shared by the listing and by Source::offer, so both accept exactly the same paths and digests.
bool pack_path_and_digest(const std::string& path, const std::string& sha256) {
  return path.size() >= 7 && ends_with(path, ".ombrel") && hex_digest(sha256) && catalog_path(path, "packs/");
}

bool good_pack(const std::string& name, const Pack& pack) {
  return !blank(name) && pack.bytes >= 1 && pack.bytes <= kMaxPack && pack_path_and_digest(pack.url, pack.sha256);
}

Json pack_json(const Pack& pack) {
  Json out = Json::object();
  out["url"] = pack.url;
  out["bytes"] = pack.bytes;
  out["sha256"] = pack.sha256;
  return out;
}

}  // namespace

std::string base_url() {
  if (auto value = ombrel::environment("OMBREL_CATALOG_BASE_URL"); value && value->rfind("https://", 0) == 0) {
    std::string base = *value;
    // Callers append "index.json" or a pack path directly, so the base must end in a slash. The
    // prefix test above guarantees that the text isn't empty, which back() requires.
    if (base.back() != '/') base += "/";
    return base;
  }
  return std::string(OMBREL_CATALOG_HOST) + "/catalog/";
}

fs::path repository_root() { return fs::path(OMBREL_REPOSITORY_ROOT); }

// The environment comes first, then the build output if it has an index, then artifacts/catalog,
// which is returned without checking that it exists.
fs::path local_folder(const fs::path& root) {
  if (auto value = ombrel::environment("OMBREL_CATALOG_DIR")) {
    std::string text = *value;
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) {
      // Trims both ends: for " data " the first kept character is at 1 and the last at 4, so 4
      // characters remain. A value of white space alone falls through to the folders below.
      text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
      // Joining with an absolute path yields that path alone, so the variable may name a folder
      // relative to `root` or anywhere else.
      return root / text;
    }
  }
  std::error_code error;
  if (fs::is_regular_file(root / "artifacts/catalog-build/index.json", error)) return root / "artifacts/catalog-build";
  return root / "artifacts/catalog";
}

// The identifier matters only when the local catalog is asked for; the online one is given to
// every build.
std::variant<Source, std::string> Source::for_build(const std::string& bundle_identifier, bool local) {
  if (!local) return online(base_url());
  if (bundle_identifier != kLocalBuildIdentifier) return std::string(kNotLocalBuild);
  return Source::local(local_folder(repository_root()));
}

Source Source::online(std::string base, std::string curl) {
  Source source;
  source.kind_ = Kind::online;
  source.base_ = std::move(base);
  source.curl_ = std::move(curl);
  return source;
}

Source Source::local(fs::path folder) {
  Source source;
  std::error_code error;
  // The marker file is looked for once, here, so adding or removing .lfsconfig later doesn't
  // change an existing Source. With the error overload, a folder that can't be examined counts as
  // a plain build instead of throwing.
  source.kind_ = fs::is_regular_file(folder / ".lfsconfig", error) ? Kind::git_snapshot : Kind::local_build;
  source.folder_ = std::move(folder);
  return source;
}

// Checks the text only and never touches the disk. After the prefix, each part between slashes
// must be non-empty, not "." or "..", and made of letters, digits, "-", "." and "_", which also
// keeps out "%", "?" and "\\".
bool catalog_path(const std::string& path, const std::string& prefix) {
  if (path.size() <= 6 || path.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = path.substr(prefix.size());
  size_t at = 0;
  // The bound includes rest.size() so that a trailing slash is caught: for "packs/a/" the rest is
  // "a/", and the second pass starts at 2, finds an empty part and refuses it.
  while (at <= rest.size()) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
      if (!ok) return false;
    }
    at = end + 1;
  }
  return true;
}

// Resolves links and ".." on both sides before comparing, so a link inside the folder that leads
// out of it is refused. Both paths must exist, or canonical reports the error that is returned.
std::variant<fs::path, std::string> local_file(const fs::path& folder, const std::string& relative) {
  std::error_code error;
  fs::path root = fs::canonical(folder, error);
  if (error) return error.message();
  fs::path file = fs::canonical(folder / relative, error);
  if (error) return error.message();
  // Compares whole path components, not characters, so /data/catalog2 isn't taken to lie inside
  // /data/catalog. The file is inside when all components of the root were matched.
  auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (end != root.end() || file == root || !fs::is_regular_file(file, error))
    return std::string("Expected a file in the local catalog.");
  return file;
}

// Both alternatives are strings, so results must be built and told apart by index: 0 is the
// content, 1 the error. Holding a string says nothing about success.
std::variant<std::string, std::string> read_file(const fs::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    // Reads at most one byte beyond the limit, which is enough to tell a file of exactly `limit`
    // bytes from a longer one without loading the rest. `out` never exceeds limit + 1, so the
    // subtraction can't wrap.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), limit + 1 - out.size()));
    if (want == 0) break;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit)
    return std::variant<std::string, std::string>(std::in_place_index<1>, "The catalog file is too large.");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

std::variant<Json, std::string> Source::load() const {
  std::string index;
  if (kind_ == Kind::online) {
    packs::Child::Options options;
    // curl honours --disable only as its first argument; it keeps the user's curl configuration
    // from changing this request. --fail turns an HTTP error into a failing exit status, so an
    // error page isn't parsed as a listing.
    options.arguments = {curl_,        "--disable",        "--fail", "--silent",     "--show-error", "--proto",
                         "=https",     "--connect-timeout", "5",      "--max-time",   "15",           "--user-agent",
                         "Ombrel Desktop", "--max-filesize", std::to_string(kMaxIndex), base_ + "index.json"};
    options.capture_stdout = true;
    auto started = packs::Child::start(options);
    if (auto* error = std::get_if<std::string>(&started))
      return "Couldn\u2019t load the catalog: " + *error;
    auto& child = std::get<packs::Child>(started);
    std::optional<int> code;
    // curl's own limit (--max-time 15) and a little more, pipes included.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The status is empty while curl runs. Past the deadline the child is killed but the loop
    // isn't left: the next poll has to supply the exit code, which is dereferenced below.
    for (;;) {
      auto status = child.poll();
      if (auto* error = std::get_if<std::string>(&status)) {
        child.kill_and_wait();
        return "Couldn\u2019t load the catalog: " + *error;
      }
      if ((code = std::get<std::optional<int>>(status))) break;
      if (std::chrono::steady_clock::now() > deadline) child.kill_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Uses the same deadline as the wait, so collecting leftover output doesn't start a fresh 20
    // seconds.
    child.finish_output(deadline);
    if (*code != 0 || child.signalled())
      return std::string("Couldn\u2019t reach the catalog. Check your internet connection and try again.");
    index = child.take_stdout();
    // Measured again on what arrived, whatever curl made of --max-filesize.
    if (index.size() > kMaxIndex) return std::string("The catalog listing is too large.");
  } else {
    auto file = local_file(folder_, "index.json");
    if (std::holds_alternative<std::string>(file))
      return "Couldn\u2019t find the local catalog in " + folder_.string() + ". Run git clone " +
             packs::CodeHost::built_in().repository_url + " " + folder_.string() +
             " to download it, or generate it there in the format of docs/content-catalog.md.";
    auto text = read_file(std::get<fs::path>(file), kMaxIndex);
    if (text.index() == 1) return "Couldn\u2019t read the local catalog listing: " + std::get<1>(text);
    index = std::move(std::get<0>(text));
  }
  return listing(index);
}

// Text in, entries out, for online and local catalogs alike. The top-level shape is checked
// strictly; below it, a bad item or city is left out without an error, so a listing may come back
// empty.
std::variant<Json, std::string> Source::listing(const std::string& text) const {
  const std::string invalid = "Couldn\u2019t read the catalog listing.";
  auto index = read_marked(text);
  if (!index) return invalid;
  auto fields = record(*index, {{"version", true}, {"items", true}, {"cities", false}});
  if (!fields) return invalid;
  auto& f = *fields;
  if (!f["version"]->is_number_unsigned() || f["version"]->get<uint64_t>() > UINT32_MAX || !f["items"]->is_array())
    return invalid;
  if (f.count("cities") && !f["cities"]->is_array()) return invalid;
  if (f["version"]->get<uint64_t>() != 1) return std::string("Update Ombrel Desktop to read this catalog listing.");

  bool local = kind_ != Kind::online;
  bool snapshot = kind_ == Kind::git_snapshot;
  Json entries = Json::array();
  std::map<std::string, size_t> by_slug;
  for (const auto& value : *f["items"]) {
    auto item = read_item(value);
    if (!item || !good_pack(item->name, item->pack)) continue;
    // An unusable thumbnail path leaves null and keeps the entry. Online entries get a full
    // address, local ones the relative path that local_thumbnail accepts, hence the .webp
    // condition there.
    Json thumbnail = nullptr;
    if (catalog_path(item->thumbnail, "media/")) {
      if (!local)
        thumbnail = base_ + item->thumbnail;
      else if (ends_with(item->thumbnail, ".webp"))
        thumbnail = item->thumbnail;
    }
    Json entry = Json::object();
    entry["name"] = item->name;
    entry["kind"] = item->type;
    entry["description"] = item->description;
    entry["tags"] = item->tags;
    entry["thumbnail"] = thumbnail;
    entry["pack"] = pack_json(item->pack);
    entry["git_snapshot"] = snapshot;
    // Keeps the position, not a pointer, because later additions can move the entries. With a
    // repeated slug both entries are listed, but cities refer to the later one.
    by_slug[item->slug] = entries.size();
    entries.push_back(std::move(entry));
  }
  // Cities are gathered apart from `entries` because `members` holds pointers into that array;
  // appending to it inside the loop could leave them dangling.
  std::vector<Json> cities;
  if (f.count("cities")) {
    for (const auto& value : *f["cities"]) {
      auto city = read_city(value);
      if (!city || !good_pack(city->name, city->pack)) continue;
      std::vector<const Json*> members;
      // Slugs of items that were skipped or never listed are ignored. If a city names a, x and b
      // and x was dropped, member_paths holds the packs of a and b; a city with no known item is
      // left out.
      for (const auto& slug : city->items)
        if (auto it = by_slug.find(slug); it != by_slug.end()) members.push_back(&entries[it->second]);
      if (members.empty()) continue;
      Json thumbnail = nullptr;
      Json paths = Json::array();
      for (const Json* member : members) {
        // The city takes the thumbnail of its first member that has one, in the order the city
        // lists them.
        if (thumbnail.is_null() && !(*member)["thumbnail"].is_null()) thumbnail = (*member)["thumbnail"];
        paths.push_back((*member)["pack"]["url"]);
      }
      Json entry = Json::object();
      entry["name"] = city->name;
      entry["kind"] = "city-set";
      entry["description"] = city->country;
      entry["tags"] = Json::array();
      entry["thumbnail"] = thumbnail;
      entry["pack"] = pack_json(city->pack);
      entry["member_paths"] = paths;
      entry["git_snapshot"] = snapshot;
      cities.push_back(std::move(entry));
    }
  }
  for (auto& city : cities) entries.push_back(std::move(city));
  return entries;
}

// As with read_file, index 0 is the image data and index 1 the error. The text check on the path
// comes before the disk is touched, and local_file then checks where the path really leads.
std::variant<std::string, std::string> Source::local_thumbnail(const std::string& path) const {
  using Result = std::variant<std::string, std::string>;
  if (kind_ == Kind::online)
    return Result(std::in_place_index<1>, "Select the local catalog to view its thumbnails.");
  if (!catalog_path(path, "media/") || !ends_with(path, ".webp"))
    return Result(std::in_place_index<1>, "This catalog thumbnail has an invalid path.");
  auto file = local_file(folder_, path);
  if (auto* error = std::get_if<std::string>(&file)) return Result(std::in_place_index<1>, *error);
  return read_file(std::get<fs::path>(file), kMaxThumbnail);
}

// Returns nothing when the manager accepted the offer, otherwise the sentence to show; the number
// the manager gives on success is dropped. `bytes` is used only for a git snapshot.
std::optional<std::string> Source::offer(packs::Manager& manager, const std::string& path, const std::string& sha256,
                                         const std::string& name, std::optional<uint64_t> bytes) const {
  if (!pack_path_and_digest(path, sha256))
    return std::string(kind_ == Kind::online ? "This catalog pack has an invalid download link."
                                             : "This catalog pack has an invalid path or checksum.");
  std::variant<uint64_t, std::string> result;
  switch (kind_) {
    case Kind::online: {
      // Each value is encoded separately, so an "&" or "=" in a pack's name stays part of the name
      // and can't add or replace a parameter of the link.
      std::string link = std::string(packs::kScheme) + "://install?url=" + packs::form_encode(base_ + path) +
                         "&sha256=" + packs::form_encode(sha256) + "&name=" + packs::form_encode(name);
      result = manager.offer(link);
      break;
    }
    case Kind::local_build: {
      auto file = local_file(folder_, path);
      if (auto* error = std::get_if<std::string>(&file)) return "Couldn\u2019t find the local catalog pack: " + *error;
      result = manager.offer_local(std::get<fs::path>(file), sha256, name);
      break;
    }
    case Kind::git_snapshot:
      // The path isn't resolved here as it is for a local build; the manager receives the folder
      // and the relative path separately.
      result = manager.offer_git_catalog(folder_, path, sha256, name, bytes);
      break;
  }
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return std::nullopt;
}

}  // namespace ombrel_desktop::catalog
