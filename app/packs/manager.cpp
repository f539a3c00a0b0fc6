// The manager's state, its jobs and their steps, and the event loop.
#include "app/packs/manager.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/extensions/command_line.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/text.hpp"
#include "common/paths.hpp"
#include "common/thread_name.hpp"

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxJobs = 12;

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
}  // namespace

std::string display_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  if (name.empty()) return extensions::lossy_utf8(path.string());
  return extensions::lossy_utf8(name.string());
}

std::string mb_text(uint64_t bytes) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1000000.0);
  return text;
}

Settings Settings::for_app() {
  Settings settings;
  fs::path temporary = ombrel::perUserTemporaryDirectory().value_or(fs::temp_directory_path());
  settings.cache = temporary / "dev.brevant.ombrel.mac" / "packs";
  settings.links_file = ombrel::applicationSupportDirectory() / "linked-packs.json";
  std::error_code error;
  fs::path executable = fs::canonical("/proc/self/exe", error);
  settings.builder = Builder::find(error ? fs::path() : executable.parent_path());
  fs::path home = ombrel::homeDirectory();
  settings.lfs_fallbacks = {home / ".proto/tools/node/bin", home / ".proto/shims", "/opt/homebrew/bin",
                            "/usr/local/bin"};
  return settings;
}

Manager::Manager(Settings settings, std::shared_ptr<ServiceLink> client, NoteSink log)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      log_(std::move(log)),
      checks_(settings_.parallel_checks),
      downloads_(settings_.parallel_downloads) {}

std::shared_ptr<Manager> Manager::start(std::shared_ptr<ServiceLink> client, NoteSink log) {
  return start(Settings::for_app(), std::move(client), std::move(log));
}

std::shared_ptr<Manager> Manager::start(Settings settings, std::shared_ptr<ServiceLink> client, NoteSink log) {
  std::shared_ptr<Manager> manager(new Manager(std::move(settings), std::move(client), std::move(log)));
  // Work folders never outlive the app.
  remove_folder(manager->settings_.cache);
  manager->read_links();
  if (manager->client_) {
    std::weak_ptr<Manager> weak = manager;
    manager->client_->subscribe_packs([weak](PackEvent event) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard guard(self->events_lock_);
        self->events_.push_back(std::move(event));
      }
      self->events_changed_.notify_one();
    });
  }
  manager->loop_ = std::thread([weak = std::weak_ptr<Manager>(manager)] {
    ombrel::setThreadName("packs");
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      std::optional<PackEvent> event;
      {
        std::unique_lock guard(self->events_lock_);
        self->events_changed_.wait_for(guard, self->settings_.tick,
                                       [&] { return self->stopping_ || !self->events_.empty(); });
        if (self->stopping_) return;
        if (!self->events_.empty()) {
          event = std::move(self->events_.front());
          self->events_.pop_front();
        }
      }
      if (event) self->on_event(*event);
      self->tick();
    }
  });
  return manager;
}

Manager::~Manager() { stop(); }

void Manager::stop() {
  {
    std::lock_guard guard(events_lock_);
    stopping_ = true;
  }
  events_changed_.notify_all();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id())
      loop_.detach();
    else
      loop_.join();
  }
}

void Manager::spawn(const char* name, std::function<void(Manager&)> body) {
  std::string thread_name = name;
  ++workers_;
  std::thread([self = shared_from_this(), thread_name, body = std::move(body)] {
    ombrel::setThreadName(thread_name);
    body(*self);
    --self->workers_;
  }).detach();
}

View Manager::view() {
  View out;
  std::lock_guard guard(lock_);
  out.jobs = state_.jobs;
  out.links = state_.links;
  out.offers = state_.offers;
  out.notice = state_.notice;
  out.builder_error = settings_.builder.missing();
  out.connected = client_ && client_->quest_connected();
  return out;
}

Job* Manager::find_job(uint64_t id) {
  for (auto& job : state_.jobs)
    if (job.id == id) return &job;
  return nullptr;
}

Link* Manager::find_link(uint64_t id) {
  for (auto& link : state_.links)
    if (link.id == id) return &link;
  return nullptr;
}

void Manager::remove_job_at(size_t index) {
  remove_folder(state_.jobs[index].work);
  uint64_t id = state_.jobs[index].id;
  state_.jobs.erase(state_.jobs.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& link : state_.links)
    if (link.last_job == id) link.last_job.reset();
}

void Manager::prune() {
  while (state_.jobs.size() > kMaxJobs) {
    bool removed = false;
    for (size_t i = 0; i < state_.jobs.size(); ++i) {
      const Job& job = state_.jobs[i];
      if (!settled(job.stage)) continue;
      bool someone_last = false;
      for (const auto& link : state_.links)
        if (link.last_job == job.id) someone_last = true;
      if (someone_last) continue;
      remove_job_at(i);
      removed = true;
      break;
    }
    if (!removed) return;
  }
}

uint64_t Manager::new_job(Origin origin, const std::string& source, std::optional<uint64_t> link) {
  std::lock_guard guard(lock_);
  uint64_t id = ++state_.next_id;
  Job job;
  job.id = id;
  job.origin = origin;
  job.source = source;
  job.link = link;
  if (origin == Origin::catalog) {
    job.stage = Stage::downloading;
    job.message = "Downloading from " + source + "\u2026";
  } else {
    job.stage = Stage::building;
    job.message = "Checking the pack\u2026";
  }
  job.work = settings_.cache / std::to_string(id);
  job.changed = Clock::now();
  state_.jobs.push_back(std::move(job));
  if (link) {
    for (size_t i = 0; i < state_.jobs.size();) {
      const Job& other = state_.jobs[i];
      if (other.id != id && other.link == link && settled(other.stage)) {
        remove_folder(other.work);
        state_.jobs.erase(state_.jobs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (Link* owner = find_link(*link)) owner->last_job = id;
  }
  prune();
  return id;
}

void Manager::checked(uint64_t job_id, const Built& pack, const fs::path& file) {
  std::lock_guard guard(lock_);
  Job* job = find_job(job_id);
  if (!job) return;
  job->message = "Checked " + pack.name + " " + pack.version + ".";
  job->warnings = pack.warnings;
  job->bytes = pack.bytes;
  job->pack = pack;
  job->file = file;
  job->changed = Clock::now();
}

void Manager::update(uint64_t job_id) {
  std::lock_guard guard(lock_);
  Job* job = find_job(job_id);
  if (!job) return;
  job->stage = Stage::done;
  job->message = "No changes since the last send.";
  remove_folder(job->work);
  job->file.reset();
  job->changed = Clock::now();
}

void Manager::fail(uint64_t job_id, const Refused& refusal) {
  std::string source;
  {
    std::lock_guard guard(lock_);
    if (Job* job = find_job(job_id)) {
      source = job->source;
      job->stage = Stage::failed;
      job->message = refusal.errors.size() > 1
                         ? "The pack has " + std::to_string(refusal.errors.size()) + " problems."
                         : "The pack couldn't be sent.";
      job->errors = refusal.errors;
      if (!refusal.warnings.empty()) job->warnings = refusal.warnings;
      job->transfer.reset();
      job->changed = Clock::now();
    }
  }
  std::string joined;
  for (const auto& error : refusal.errors) joined += (joined.empty() ? "" : "; ") + error;
  note("Pack from " + source + ": " + joined);
}

void Manager::note(const std::string& text) {
  std::string line = "[Ombrel Desktop] " + text + "\n";
  size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (log_) log_(text);
}

void Manager::add(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    uint64_t id = new_job(Origin::add, display_name(path), std::nullopt);
    spawn("pack build", [id, path](Manager& self) { self.build_and_send(id, path); });
  }
}

void Manager::add_layout_extension(const fs::path& extensions_folder, const std::string& extension_id) {
  uint64_t id = new_job(Origin::add, extension_id, std::nullopt);
  spawn("layout extension", [id, extensions_folder, extension_id](Manager& self) {
    fs::path work = self.settings_.cache / std::to_string(id);
    std::error_code error;
    fs::create_directories(work, error);
    if (error) {
      self.fail(id, Refused::one(error.message()));
      return;
    }
    fs::path file = work / "layout.ombrelx";
    auto written = extensions::write_layout_package(extensions_folder, extension_id, file);
    if (!written) {
      self.fail(id, Refused::one(written.error()));
      return;
    }
    self.build_and_send(id, file);
  });
}

void Manager::dismiss(uint64_t job_id) {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < state_.jobs.size(); ++i) {
    if (state_.jobs[i].id != job_id) continue;
    if (settled(state_.jobs[i].stage)) remove_job_at(i);
    return;
  }
}

void Manager::retry(uint64_t job_id) {
  {
    std::lock_guard guard(lock_);
    Job* job = find_job(job_id);
    if (!job || job->stage != Stage::failed || !job->file) return;
    std::error_code error;
    if (!fs::exists(*job->file, error)) return;
    job->drops = 0;
  }
  spawn("pack send", [job_id](Manager& self) { self.send(job_id); });
}

std::variant<Built, Refused> Manager::check(uint64_t job_id, const fs::path& input) {
  fs::path built_folder = settings_.cache / std::to_string(job_id) / "built";
  if (input.extension() == ".ombrelx") {
    auto review = extensions::package::read_package(input);
    if (!review) return Refused::one(review.error());
    if (!review->window_layouts && !review->quest_appearance)
      return Refused::one("This extension does not contribute Quest layouts or appearance.");
    std::error_code error;
    fs::create_directories(built_folder, error);
    fs::path copy = built_folder / "layout.ombrelx";
    if (!error) fs::copy_file(input, copy, fs::copy_options::overwrite_existing, error);
    uint64_t size = error ? 0 : fs::file_size(copy, error);
    if (error) return Refused::one(error.message());
    Built built;
    built.id = review->id;
    built.name = review->name;
    built.version = review->version;
    built.sha256 = review->sha256;
    built.bytes = size;
    built.path = copy;
    return built;
  }
  if (!settings_.builder.command) return Refused::one(kBuilderMissing);
  std::error_code error;
  fs::remove_all(built_folder, error);
  error.clear();
  fs::create_directories(built_folder, error);
  if (error) return Refused::one("Couldn't make a folder for the pack: " + error.message());
  fs::path output =
      built_folder / (safe_file_stem(extensions::lossy_utf8(input.stem().string())) + ".ombrel");
  WorkLimit::Place place(checks_);
  return run_builder(*settings_.builder.command, input, output, built_folder);
}

void Manager::build_and_send(uint64_t job_id, const fs::path& input) {
  auto result = check(job_id, input);
  if (auto* refused = std::get_if<Refused>(&result)) {
    fail(job_id, *refused);
    return;
  }
  const Built& built = std::get<Built>(result);
  checked(job_id, built, built.path);
  send(job_id);
}

void Manager::tick() {
  std::vector<uint64_t> waiting, silent;
  {
    std::lock_guard guard(lock_);
    auto now = Clock::now();
    for (const auto& job : state_.jobs) {
      if (job.stage == Stage::waiting) waiting.push_back(job.id);
      if ((job.stage == Stage::sending || job.stage == Stage::installing) && now - job.changed > settings_.silence)
        silent.push_back(job.id);
    }
  }
  for (uint64_t id : silent) fail(id, Refused::one("No answer from the Quest. Check the headset, then send it again."));
  if (!waiting.empty() && client_ && client_->quest_connected())
    for (uint64_t id : waiting) send(id);
  watch_links();
}

void Manager::set_last_transfer(uint32_t value) {
  std::lock_guard guard(lock_);
  state_.next_transfer = value;
}

}  // namespace ombrel_desktop::packs
