#pragma once
// What the pack tests share: a stand-in for the service connection that
// records transfers, a manager in a private folder with the test builder,
// and small file helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "app/packs/manager.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::packs::testing {

using ombrel::testing::eventually;
using ombrel::testing::ScratchDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kTestBuilder = std::string(OMBREL_SOURCE_DIR) + "/tests/fake-pack-builder/fake-pack-builder.sh";

// The service connection as the manager sees it, with the headset's
// presence and the transfers under the test's control.
class FakeLink : public ServiceLink {
 public:
  struct Transfer {
    uint32_t transfer;
    std::string name;
    std::string bytes;
    std::string sha256;
  };
  std::atomic<bool> connected{false};
  std::optional<std::string> failure;  // the error text send_pack answers with

  bool quest_connected() override { return connected; }
  std::optional<std::string> send_pack(uint32_t transfer, const std::string& name, std::span<const uint8_t> bytes,
                                       const std::string& sha256) override {
    std::lock_guard guard(lock_);
    transfers_.push_back({transfer, name, std::string(bytes.begin(), bytes.end()), sha256});
    return failure;
  }
  void subscribe_packs(std::function<void(PackEvent)> receiver) override {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
  }
  void deliver(PackEvent event) {
    std::function<void(PackEvent)> receiver;
    {
      std::lock_guard guard(lock_);
      receiver = receiver_;
    }
    if (receiver) receiver(std::move(event));
  }
  void report(nlohmann::json body) { deliver(PackEvent::report(std::move(body))); }
  std::vector<Transfer> transfers() {
    std::lock_guard guard(lock_);
    return transfers_;
  }
  size_t count() {
    std::lock_guard guard(lock_);
    return transfers_.size();
  }

 private:
  std::mutex lock_;
  std::vector<Transfer> transfers_;
  std::function<void(PackEvent)> receiver_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manager in a private folder, with the test builder and a fake connection.
class PackTest : public ::testing::Test {
 protected:
  Settings settings(std::optional<std::vector<std::string>> builder = std::vector<std::string>{kTestBuilder}) {
    Settings s;
    s.cache = dir / "cache";
    s.links_file = dir / "support/linked-packs.json";
    s.builder = Builder{std::move(builder)};
    s.tick = 50ms;
    return s;
  }
  std::shared_ptr<Manager> start(Settings s) {
    manager = Manager::start(std::move(s), link, [notes = notes_](const std::string& text) {
      std::lock_guard guard(notes->lock);
      notes->lines.push_back(text);
    });
    return manager;
  }
  std::shared_ptr<Manager> start() { return start(settings()); }
  void TearDown() override {
    if (!manager) return;
    manager->stop();
    // Workers still building or downloading end before the folder goes.
    EXPECT_TRUE(eventually([&] { return manager->workers() == 0; }, 30000ms));
  }

  std::optional<Job> job(uint64_t id) {
    for (auto& j : manager->view().jobs)
      if (j.id == id) return j;
    return std::nullopt;
  }
  Stage stage(uint64_t id) {
    auto j = job(id);
    return j ? j->stage : Stage::failed;
  }
  bool reaches(uint64_t id, Stage wanted, std::chrono::milliseconds timeout = 10000ms) {
    return eventually([&] { auto j = job(id); return j && j->stage == wanted; }, timeout);
  }
  std::vector<std::string> noted() {
    std::lock_guard guard(notes_->lock);
    return notes_->lines;
  }

  ScratchDir dir;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();  // a test may put its own in before start()
  std::shared_ptr<Manager> manager;
  struct Notes {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
};

}  // namespace ombrel_desktop::packs::testing
