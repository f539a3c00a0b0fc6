#include "app/core/screenshots/screenshots.hpp"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "common/private_file.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/assistant/screenshots.hpp"

namespace ombrel_desktop::screenshots {

namespace fs = std::filesystem;

namespace {

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An id accepted by received_at; its file, when it is a regular file.
Outcome<fs::path> file_of(const fs::path& folder, std::string_view id) {
  if (!received_at(id)) return {std::nullopt, "Invalid screenshot ID"};
  fs::path path = folder / (std::string(id) + ".png");
  std::error_code failed;
  auto status = fs::symlink_status(path, failed);
  if (failed) return {std::nullopt, failed.message()};
  if (!fs::is_regular_file(status)) return {std::nullopt, "Screenshot file is missing"};
  return {path, {}};
}

}  // namespace

nlohmann::ordered_json View::to_json() const {
  nlohmann::ordered_json out;
  out["auto_copy"] = auto_copy;
  out["images"] = nlohmann::ordered_json::array();
  for (const auto& image : images) {
    nlohmann::ordered_json item;
    item["id"] = image.id;
    item["received_at"] = image.received_at;
    out["images"].push_back(std::move(item));
  }
  return out;
}

std::optional<uint64_t> received_at(std::string_view id) {
  if (id.size() != 46 || id[13] != '-') return std::nullopt;
  uint64_t ms = 0;
  for (std::size_t i = 0; i < 13; ++i) {
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
    ms = ms * 10 + uint64_t(id[i] - '0');
  }
  for (std::size_t i = 14; i < 46; ++i)
    if (!hex(id[i])) return std::nullopt;
  return ms;
}

bool auto_copy(const fs::path& folder) { return ombrel::service::Screenshots::autoCopy(folder); }

Outcome<View> list(const fs::path& folder) {
  View view;
  view.auto_copy = auto_copy(folder);
  std::error_code failed;
  fs::directory_iterator entries(folder, failed);
  if (failed == std::errc::no_such_file_or_directory) return {view, {}};
  if (failed) return {std::nullopt, failed.message()};
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(failed)) {
    if (failed) return {std::nullopt, failed.message()};
    const std::string name = entries->path().filename().string();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    const std::string id = name.substr(0, name.size() - 4);
    auto ms = received_at(id);
    if (!ms) continue;
    auto type = entries->symlink_status(failed);
    if (failed) return {std::nullopt, failed.message()};
    if (!fs::is_regular_file(type)) continue;
    view.images.push_back({id, *ms});
  }
  if (failed) return {std::nullopt, failed.message()};
  std::sort(view.images.begin(), view.images.end(), [](const Screenshot& a, const Screenshot& b) { return a.id > b.id; });
  return {view, {}};
}

Outcome<std::string> read(const fs::path& folder, std::string_view id) {
  auto path = file_of(folder, id);
  if (!path.ok()) return {std::nullopt, path.error};
  std::string bytes;
  if (auto failed = ombrel::readFile(*path.value, bytes)) return {std::nullopt, failed.message()};
  return {std::move(bytes), {}};
}

Outcome<std::string> thumbnail(const fs::path& folder, std::string_view id) {
  auto bytes = read(folder, id);
  if (!bytes.ok()) return bytes;
  // The decoder refuses images beyond its pixel bound from the header.
  static const char signature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  if (bytes.value->compare(0, 8, signature, 8) != 0) return {std::nullopt, "The screenshot is not a PNG image."};
  auto image = ombrel::service::decodeImage(*bytes.value);
  if (!image || image->width == 0 || image->height == 0) return {std::nullopt, "The screenshot's PNG image could not be decoded."};
  if (image->channels == 3) {
    std::vector<uint8_t> rgba(size_t(image->width) * image->height * 4);
    for (size_t i = 0, n = size_t(image->width) * image->height; i < n; ++i) {
      std::copy_n(&image->pixels[i * 3], 3, &rgba[i * 4]);
      rgba[i * 4 + 3] = 255;
    }
    image->pixels = std::move(rgba);
    image->channels = 4;
  }
  const double scale = std::min(1.0, std::min(double(kThumbnailEdge) / image->width, double(kThumbnailEdge) / image->height));
  const int width = std::max(1, int(std::lround(image->width * scale)));
  const int height = std::max(1, int(std::lround(image->height * scale)));
  std::vector<uint8_t> scaled(size_t(width) * height * 4);
  // Four bytes per pixel are scaled alike whatever their order.
  if (libyuv::ARGBScale(image->pixels.data(), int(image->width) * 4, int(image->width), int(image->height),
                        scaled.data(), width * 4, width, height, libyuv::kFilterBox) != 0)
    return {std::nullopt, "The screenshot could not be scaled."};
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i) std::copy_n(&scaled[i * 4], 3, &rgb[i * 3]);
  tjhandle encoder = tjInitCompress();
  if (!encoder) return {std::nullopt, tjGetErrorStr2(nullptr)};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                           kThumbnailQuality, TJFLAG_ACCURATEDCT);
  std::string error = failed ? tjGetErrorStr2(encoder) : "";
  std::string out = failed ? "" : std::string(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(encoder);
  if (failed) return {std::nullopt, error};
  return {std::move(out), {}};
}

std::optional<std::string> copy(const std::string& png) {
  if (!ombrel::service::decodeImage(png)) return "The screenshot could not be read.";
  auto& clipboard = ombrel::service::Clipboard::shared();
  if (!clipboard.sync([&] { return clipboard.writeImage(png); })) return "The clipboard did not accept the screenshot.";
  return std::nullopt;
}

std::optional<std::string> set_auto_copy(const fs::path& folder, bool enabled) {
  if (auto failed = ombrel::writePrivate(folder / "auto-copy", enabled ? "true" : "false")) return failed.message();
  return std::nullopt;
}

Outcome<nlohmann::json> summary(const fs::path& folder, std::optional<bool> enabled) {
  if (enabled)
    if (auto failed = set_auto_copy(folder, *enabled)) return {std::nullopt, *failed};
  auto view = list(folder);
  if (!view.ok()) return {std::nullopt, view.error};
  return {nlohmann::json{{"auto_copy", view.value->auto_copy}, {"count", view.value->images.size()}}, {}};
}

}  // namespace ombrel_desktop::screenshots
