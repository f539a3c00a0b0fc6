// Linked pack folders: remembered in linked-packs.json, watched for changes,
// rebuilt once they have been still for 0.8 s and sent when the pack differs
// from the one last installed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "app/extensions/text.hpp"
#include "app/packs/fingerprint.hpp"
#include "app/packs/manager.hpp"
#include "common/json_reading.hpp"
#include "common/private_file.hpp"

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {

constexpr auto kStill = std::chrono::milliseconds(800);
// The list being written: "<file>.<pid>.tmp".
constexpr std::string_view kTemporaryEnd = ".tmp";

fs::path temporary_of(const fs::path& file) {
  fs::path temporary = file;
  temporary += "." + std::to_string(::getpid()) + std::string(kTemporaryEnd);
  return temporary;
}

// What a run killed in the middle of writing the list left behind.
void remove_stale_temporaries(const fs::path& file) {
  const std::string start = file.filename().string() + ".";
  ombrel::removeStaleTemporaries(file.parent_path(), [&](std::string_view name) -> pid_t {
    if (!name.starts_with(start) || !name.ends_with(kTemporaryEnd) || name.size() < start.size() + kTemporaryEnd.size())
      return 0;
    return ombrel::pidFromDigits(name.substr(start.size(), name.size() - start.size() - kTemporaryEnd.size()));
  });
}

}  // namespace

std::optional<std::string> Manager::link(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error))
    return extensions::lossy_utf8(path.string()) + " isn't a folder. Link a pack folder (one with a manifest.json).";
  uint64_t id = add_link(path, true);
  save_links();
  rebuild(id);
  return std::nullopt;
}

uint64_t Manager::add_link(const fs::path& path, bool build_now) {
  uint64_t id;
  {
    std::lock_guard guard(lock_);
    std::string text = extensions::lossy_utf8(path.string());
    for (const auto& link : state_.links)
      if (link.path == text) return link.id;
    Link link;
    link.id = id = ++state_.next_id;
    link.path = text;
    link.folder = path;
    link.name = display_name(path);
    link.fingerprint = fingerprint(path);
    link.built_fingerprint = build_now ? 0 : link.fingerprint;
    state_.links.push_back(std::move(link));
  }
  watch_.add(id, path);
  // The watch starts after the first walk: the next tick walks once more.
  return id;
}

void Manager::unlink(uint64_t link_id) {
  bool found = false;
  {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < state_.links.size(); ++i) {
      if (state_.links[i].id != link_id) continue;
      state_.links.erase(state_.links.begin() + static_cast<std::ptrdiff_t>(i));
      found = true;
      break;
    }
  }
  if (!found) return;
  watch_.remove(link_id);
  save_links();
}

void Manager::resend(uint64_t link_id) {
  {
    std::lock_guard guard(lock_);
    Link* link = find_link(link_id);
    if (!link) return;
    link->last_sent.reset();
  }
  rebuild(link_id);
}

void Manager::save_links() {
  nlohmann::json folders = nlohmann::json::array();
  {
    std::lock_guard guard(lock_);
    for (const auto& link : state_.links) folders.push_back(link.path);
  }
  const fs::path& file = settings_.links_file;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  fs::path temporary = temporary_of(file);
  // Owner-only, flushed to disk, then moved into place.
  std::string text = nlohmann::json{{"folders", folders}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) fs::rename(temporary, file, error);
  if (!ok || error) fs::remove(temporary, error);
}

void Manager::read_links() {
  remove_stale_temporaries(settings_.links_file);
  std::ifstream in(settings_.links_file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto value = ombrel::readJsonOrDiscarded(text.str());
  if (value.is_discarded() || !value.is_object()) return;
  auto folders = value.find("folders");
  if (folders == value.end() || !folders->is_array()) return;
  for (const auto& folder : *folders)
    if (folder.is_string()) add_link(fs::path(folder.get<std::string>()), false);
}

void Manager::rebuild(uint64_t link_id) {
  fs::path folder;
  std::string name;
  {
    std::lock_guard guard(lock_);
    Link* link = find_link(link_id);
    if (!link) return;
    if (link->building) {
      link->again = true;
      return;
    }
    link->building = true;
    link->built_fingerprint = link->fingerprint;
    folder = link->folder;
    name = link->name;
  }
  uint64_t job = new_job(Origin::link, name, link_id);
  spawn("pack link", [job, folder, link_id](Manager& self) {
    auto result = self.check(job, folder);
    if (auto* refused = std::get_if<Refused>(&result)) {
      self.fail(job, *refused);
    } else {
      const Built& built = std::get<Built>(result);
      std::optional<std::string> last_sent;
      {
        std::lock_guard guard(self.lock_);
        if (Link* link = self.find_link(link_id)) last_sent = link->last_sent;
      }
      self.checked(job, built, built.path);
      if (last_sent && *last_sent == built.sha256)
        self.update(job);
      else
        self.send(job);
    }
    bool again = false;
    {
      std::lock_guard guard(self.lock_);
      if (Link* link = self.find_link(link_id)) {
        again = link->again;
        link->building = false;
        link->again = false;
      }
    }
    if (again) self.rebuild(link_id);
  });
}

void Manager::watch_links() {
  std::vector<std::pair<uint64_t, fs::path>> links;
  {
    std::lock_guard guard(lock_);
    for (const auto& link : state_.links) links.emplace_back(link.id, link.folder);
  }
  auto now = Clock::now();
  bool walk_all = now - last_full_walk_ >= std::chrono::seconds(5);
  if (walk_all) last_full_walk_ = now;
  for (const auto& [id, folder] : links) {
    // Folders without notices of a change are walked only now and then, in
    // case a change slipped past the watch.
    bool walk = watch_.changed(id) || walk_all;
    std::optional<uint64_t> print;
    if (walk) print = fingerprint(folder);
    bool build = false;
    {
      std::lock_guard guard(lock_);
      Link* link = find_link(id);
      if (!link) continue;
      if (print && *print != link->fingerprint) {
        link->fingerprint = *print;
        link->changed_at = Clock::now();
      }
      if (link->fingerprint != link->built_fingerprint && link->changed_at &&
          Clock::now() - *link->changed_at >= kStill) {
        if (link->building)
          link->again = true;
        else
          build = true;
      }
    }
    if (build) rebuild(id);
  }
}

}  // namespace ombrel_desktop::packs
