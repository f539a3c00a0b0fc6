#pragma once
// USB forwarding: keeps an adb reverse forwarding from a headset-side port to
// the link port in place for every authorised Quest headset attached by USB.
// Every 4 s a pass lists the devices, asks each headset for its reverse
// forwardings and adds the missing one. adb's own server carries the bytes.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrel::links {

struct QuestUSBTimings {
  std::chrono::milliseconds period{4000};
  std::chrono::milliseconds commandLimit{3000};  // a hanging adb is terminated after this
};

class QuestUSB : public std::enable_shared_from_this<QuestUSB> {
 public:
  using Timings = QuestUSBTimings;

  // A running forwarder, or nullptr when no adb executable is found (nothing
  // is logged then). The first pass starts at once on its own thread.
  static std::shared_ptr<QuestUSB> create(uint16_t port, uint16_t questPort, Timings timings = {});
  ~QuestUSB();

  // The adb candidates in order: $ANDROID_HOME/platform-tools/adb,
  // $ANDROID_SDK_ROOT/platform-tools/adb, then "adb" on PATH. The first
  // existing file executable by this user; nullopt when none is.
  static std::optional<std::filesystem::path> findAdb();

  // The serials of authorised Quest headsets attached by USB in the output of
  // "adb devices -l", in the order of the lines.
  static std::vector<std::string> authorizedQuestSerials(std::string_view output);

  // Lines (split at any line break, empty ones dropped) split into fields at
  // Unicode white space (empty fields dropped).
  static std::vector<std::vector<std::string>> fields(std::string_view output);

  const std::filesystem::path& adb() const { return adb_; }

 private:
  QuestUSB(std::filesystem::path adb, uint16_t port, uint16_t questPort, Timings timings);
  void schedule();
  void refresh();
  std::optional<std::string> run(const std::vector<std::string>& arguments);

  // Shared with the thread that runs it: the last owner may let go from
  // inside one of its handlers, and the context must outlive that run.
  std::shared_ptr<boost::asio::io_context> context_ = std::make_shared<boost::asio::io_context>();
  boost::asio::steady_timer timer_;
  std::filesystem::path adb_;
  uint16_t port_;
  std::string questPort_;
  Timings timings_;
  std::chrono::steady_clock::time_point nextDeadline_;
  std::thread thread_;
};

}  // namespace ombrel::links
