#include "app/extensions/package_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

#include <openssl/sha.h>

#include "app/extensions/ids.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/manifest.hpp"
#include "app/extensions/text.hpp"
#include "app/extensions/new_file.hpp"

namespace ombrel_desktop::extensions::package {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kOpsysDos = ZIP_OPSYS_DOS;
constexpr uint8_t kOpsysUnix = ZIP_OPSYS_UNIX;

std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

std::string archive_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct ArchiveCloser {
  void operator()(zip_t* a) const { zip_discard(a); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Whether the entry's recorded attributes make it a regular file.
bool regular_entry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with("/") || name.ends_with("\\")) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == kOpsysUnix) {
    uint32_t mode = attributes >> 16;
    if ((mode & 0120000) == 0120000) return false;
    if (mode & 0070000) return false;
  } else if (opsys == kOpsysDos) {
    if (attributes & 0x10) return false;
  }
  return true;
}

// 1 January 1980, 00:00:00 in local time: the earliest date a zip entry holds.
time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

nlohmann::ordered_json to_json(const PackageInfo& info) {
  return nlohmann::ordered_json{{"id", info.id},
                                {"name", info.name},
                                {"version", info.version},
                                {"sha256", info.sha256},
                                {"window_layouts", info.window_layouts},
                                {"quest_appearance", info.quest_appearance}};
}

Result<PackageInfo> read_package(const fs::path& path) {
  if (path.extension() != ".ombrelx") return failure("Choose a .ombrelx package.");
  auto bytes = read_bounded(path, kPackageLimit);
  if (!bytes) return bytes.failed();
  PackageInfo info;
  info.sha256 = sha256_hex(*bytes);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (!source) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return failure(text);
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return failure(text);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 1 || count > 256) return failure("The package must contain between 1 and 256 files.");
  uint64_t budget = kPackageLimit;
  std::set<std::string> lowered;
  std::vector<std::pair<std::string, std::string>> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return failure(archive_text(archive.get()));
    std::string name = raw;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0) return failure(archive_text(archive.get()));
    bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
    if (!regular_entry(archive.get(), index, name) || !safe_path(name) || !lowered.insert(ascii_lower(name)).second ||
        !sized || st.size > budget)
      return failure("Invalid, duplicate or oversized ZIP entry: " + name);
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (!file) return failure(archive_text(archive.get()));
    // Read at most one byte past the budget, whatever size the entry declares.
    std::string content;
    char chunk[65536];
    uint64_t want = budget + 1;
    while (content.size() < want) {
      zip_int64_t n = zip_fread(file, chunk, std::min<uint64_t>(sizeof chunk, want - content.size()));
      if (n < 0) {
        std::string text = zip_error_strerror(zip_file_get_error(file));
        zip_fclose(file);
        return failure(text);
      }
      if (n == 0) break;
      content.append(chunk, static_cast<size_t>(n));
    }
    zip_fclose(file);
    if (content.size() > budget) return failure("The expanded package exceeds 16 MiB.");
    budget -= content.size();
    entries.emplace_back(std::move(name), std::move(content));
  }

  auto manifest_entry = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.first == "package.json"; });
  if (manifest_entry == entries.end()) return failure("The archive is missing package.json.");
  auto manifest = parse(manifest_entry->second);
  if (!manifest) return manifest.failed();
  auto paths = manifest->paths();
  if (!paths) return paths.failed();
  bool exact = paths->size() == entries.size();
  for (auto p : *paths)
    exact = exact && std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.first == p; });
  if (!exact) return failure("The archive must contain package.json, main and the declared files.");

  info.id = manifest->id();
  info.name = manifest->display_name();
  info.version = manifest->version;
  info.window_layouts = !manifest->contributes.windowLayouts.empty();
  info.quest_appearance = manifest->contributes.questAppearance.has_value();
  for (auto& [name, content] : entries) info.files.emplace(std::move(name), std::move(content));
  return info;
}

Result<void> write_package(const fs::path& source, const fs::path& output) {
  std::error_code ec;
  fs::path folder = fs::canonical(source, ec);
  if (ec) return failure(failure_text(ec));
  auto manifest = load(folder);
  if (!manifest) return manifest.failed();
  if (manifest->main)
    if (auto entry = resolve_entry(folder, without_dot_slash(*manifest->main)); !entry) return entry.failed();
  auto paths = manifest->paths();
  if (!paths) return paths.failed();

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!memory) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return failure(text);
  }
  zip_source_keep(memory);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(memory, zip_source_free);
  Archive archive(zip_open_from_source(memory, ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(memory);
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return failure(text);
  }
  zip_error_fini(&error);

  // The archive refers to these buffers until it is closed.
  std::vector<std::string> contents;
  contents.reserve(paths->size());
  uint64_t budget = kPackageLimit;
  const time_t epoch = zip_epoch();
  for (auto path : *paths) {
    fs::path joined = folder / std::string(path);
    fs::path real = fs::canonical(joined, ec);
    if (ec) return failure(failure_text(ec));
    if (!inside(folder, real)) return failure("Package file is outside the source folder: " + std::string(path));
    auto bytes = read_bounded(joined, budget);
    if (!bytes) return bytes.failed();
    budget -= bytes->size();
    contents.push_back(std::move(*bytes));
    const std::string& data = contents.back();
    zip_source_t* entry = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
    if (!entry) return failure(archive_text(archive.get()));
    zip_int64_t index = zip_file_add(archive.get(), std::string(path).c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(entry);
      return failure(archive_text(archive.get()));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(archive.get(), i, epoch, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0)
      return failure(archive_text(archive.get()));
  }
  if (zip_close(archive.get()) != 0) return failure(archive_text(archive.get()));
  (void)archive.release();

  std::string packed;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(memory, &st) != 0 || zip_source_open(memory) != 0)
    return failure(zip_error_strerror(zip_source_error(memory)));
  packed.resize(st.size);
  zip_int64_t n = zip_source_read(memory, packed.data(), packed.size());
  zip_source_close(memory);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return failure(zip_error_strerror(zip_source_error(memory)));
  if (packed.size() > kPackageLimit) return failure("The package archive exceeds 16 MiB.");
  return write_new_file(output, packed);
}

}  // namespace ombrel_desktop::extensions::package
