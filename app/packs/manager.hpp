#pragma once
// The pack manager: the app's one owner of content-pack work. Every file,
// folder, extension layout, linked folder and accepted offer becomes a job
// that is checked, sent through the service and followed until the headset
// answers; the pages see it all as one View.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/packs/builder.hpp"
#include "app/packs/folder_watch.hpp"
#include "app/packs/records.hpp"
#include "app/packs/service_link.hpp"
#include "app/packs/work_limit.hpp"

namespace ombrel_desktop::packs {

// The catalog repository on the code host (build settings).
struct CodeHost {
  std::string repository_url;  // https://host/owner/repository
  std::string repository;      // owner/repository
  std::string host;            // the code host's host name
  std::string lfs_endpoint;    // the repository's Git LFS address

  static CodeHost built_in();
};

// Where the manager keeps its work and finds its tools.
struct Settings {
  std::filesystem::path cache;       // work folders, one per job
  std::filesystem::path links_file;  // linked-packs.json
  Builder builder;
  std::string curl = "/usr/bin/curl";
  CodeHost code_host = CodeHost::built_in();
  // Folders searched for git-lfs after those of PATH.
  std::vector<std::filesystem::path> lfs_fallbacks;
  // At most this many builder runs, and this many downloads, at once.
  size_t parallel_checks = 4;
  size_t parallel_downloads = 4;
  // How often the event loop runs its tick when nothing arrives.
  std::chrono::milliseconds tick = std::chrono::milliseconds(500);
  // A transfer without any report for this long fails.
  std::chrono::milliseconds silence = std::chrono::seconds(300);

  // The app's own settings: the per-user temporary and data folders, the
  // builder found beside the executable (or $OMBREL_PACK_BIN).
  static Settings for_app();
};

// Writes one note of the manager to the app's log.
using NoteSink = std::function<void(const std::string& text)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> start(std::shared_ptr<ServiceLink> client, NoteSink log);
  static std::shared_ptr<Manager> start(Settings settings, std::shared_ptr<ServiceLink> client, NoteSink log);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  View view();

  // Jobs the user asked for.
  void add(const std::vector<std::filesystem::path>& paths);
  void add_layout_extension(const std::filesystem::path& extensions, const std::string& extension_id);
  void dismiss(uint64_t job_id);
  void retry(uint64_t job_id);

  // Linked folders.
  std::optional<std::string> link(const std::filesystem::path& path);
  void unlink(uint64_t link_id);
  void resend(uint64_t link_id);

  // Offers.
  std::variant<uint64_t, std::string> offer(const std::string& url);
  std::variant<uint64_t, std::string> offer_local(const std::filesystem::path& file, const std::string& sha256,
                                                  const std::string& name);
  std::variant<uint64_t, std::string> offer_git_catalog(const std::filesystem::path& repository,
                                                        const std::string& path, const std::string& sha256,
                                                        const std::string& name, std::optional<uint64_t> size);
  uint64_t queue_offer(Offer offer);
  std::optional<std::string> accept_offer(uint64_t offer_id);
  void dismiss_offer(uint64_t offer_id);

  // Job steps.
  uint64_t new_job(Origin origin, const std::string& source, std::optional<uint64_t> link);
  void checked(uint64_t job_id, const Built& pack, const std::filesystem::path& file);
  void update(uint64_t job_id);
  void fail(uint64_t job_id, const Refused& refusal);
  void note(const std::string& text);
  std::variant<Built, Refused> check(uint64_t job_id, const std::filesystem::path& input);
  void build_and_send(uint64_t job_id, const std::filesystem::path& input);
  void send(uint64_t job_id);
  void on_event(const PackEvent& event);
  void tick();
  void send_catalog_pack(uint64_t job_id, const Offer& offer);

  // Stops the event loop (for tests; the app's manager lives until exit).
  void stop();
  // Worker threads still running.
  size_t workers() const { return workers_.load(); }

  // For tests: the next transfer number is the one after `value`.
  void set_last_transfer(uint32_t value);

 private:
  Manager(Settings settings, std::shared_ptr<ServiceLink> client, NoteSink log);

  struct State {
    std::vector<Job> jobs;
    std::vector<Link> links;
    std::vector<Offer> offers;
    std::optional<std::string> notice;
    uint64_t next_id = 0;
    uint32_t next_transfer = 0;
  };

  Job* find_job(uint64_t id);
  Link* find_link(uint64_t id);
  void remove_job_at(size_t index);
  void prune();
  uint32_t take_transfer();

  // Runs `body` on a new detached thread named `name` that keeps the manager.
  void spawn(const char* name, std::function<void(Manager&)> body);

  uint64_t add_link(const std::filesystem::path& path, bool build_now);
  void save_links();
  void read_links();
  void rebuild(uint64_t link_id);
  void watch_links();

  // Parts of the catalog download.
  std::optional<std::string> download(uint64_t job_id, const Offer& offer, const std::filesystem::path& file);
  std::optional<std::string> copy_local(uint64_t job_id, const std::filesystem::path& source,
                                        const std::filesystem::path& file);
  std::optional<std::string> fetch_lfs(uint64_t job_id, const Offer& offer, const std::filesystem::path& file);
  void set_message(uint64_t job_id, const std::string& message);

  void loop();

  const Settings settings_;
  const std::shared_ptr<ServiceLink> client_;
  const NoteSink log_;
  WorkLimit checks_;
  WorkLimit downloads_;

  FolderWatch watch_;
  Clock::time_point last_full_walk_{};

  std::mutex lock_;
  State state_;

  // Pack events waiting for the event loop.
  std::mutex events_lock_;
  std::condition_variable events_changed_;
  std::deque<PackEvent> events_;
  bool stopping_ = false;
  std::thread loop_;
  std::atomic<size_t> workers_{0};
};

// The last component of a path as text; a path without one gives its whole text.
std::string display_name(const std::filesystem::path& path);

// "12.3 MB": bytes divided by 1,000,000 with one decimal.
std::string mb_text(uint64_t bytes);

}  // namespace ombrel_desktop::packs
