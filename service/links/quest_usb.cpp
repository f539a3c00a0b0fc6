#include "service/links/quest_usb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/descriptors.hpp"

extern char** environ;

namespace ombrel::links {

namespace fs = std::filesystem;

namespace {

bool executable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Decodes one UTF-8 scalar at `i`; invalid bytes become U+FFFD of length 1.
char32_t nextScalar(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  if (length == 1) {
    ++i;
    return c;
  }
  char32_t value = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhiteSpace(char32_t c) {
  if (isLineBreak(c) || c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x202F || c == 0x205F ||
      c == 0x3000)
    return true;
  return c >= 0x2000 && c <= 0x200A;
}

}  // namespace

std::vector<std::vector<std::string>> QuestUSB::fields(std::string_view output) {
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> line;
  std::string field;
  auto endField = [&] {
    if (!field.empty()) line.push_back(std::move(field));
    field.clear();
  };
  auto endLine = [&] {
    endField();
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  size_t i = 0;
  while (i < output.size()) {
    size_t start = i;
    char32_t c = nextScalar(output, i);
    if (isLineBreak(c))
      endLine();
    else if (isWhiteSpace(c))
      endField();
    else
      field.append(output.substr(start, i - start));
  }
  endLine();
  return lines;
}

std::vector<std::string> QuestUSB::authorizedQuestSerials(std::string_view output) {
  std::vector<std::string> serials;
  for (const auto& line : fields(output)) {
    if (line.size() < 3 || line[1] != "device") continue;
    bool usb = false, quest = false;
    for (const auto& field : line) {
      if (field.starts_with("usb:")) usb = true;
      if (field.starts_with("model:Quest_")) quest = true;
    }
    if (usb && quest) serials.push_back(line[0]);
  }
  return serials;
}

std::optional<fs::path> QuestUSB::findAdb() {
  std::vector<fs::path> candidates;
  for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
    if (const char* value = std::getenv(variable)) candidates.emplace_back(std::string(value) + "/platform-tools/adb");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) candidates.push_back(fs::path(std::string(entry)) / "adb");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates)
    if (executable(candidate)) return candidate;
  return std::nullopt;
}

std::shared_ptr<QuestUSB> QuestUSB::create(uint16_t port, uint16_t questPort, Timings timings) {
  auto adb = findAdb();
  if (!adb) return nullptr;
  std::shared_ptr<QuestUSB> usb(new QuestUSB(*adb, port, questPort, timings));
  usb->nextDeadline_ = std::chrono::steady_clock::now();
  usb->schedule();
  usb->thread_ = std::thread([context = usb->context_] {
    setThreadName("ombrel.quest-usb");
    context->run();
  });
  return usb;
}

QuestUSB::QuestUSB(fs::path adb, uint16_t port, uint16_t questPort, Timings timings)
    : timer_(*context_), adb_(std::move(adb)), port_(port), questPort_("tcp:" + std::to_string(questPort)), timings_(timings) {}

QuestUSB::~QuestUSB() {
  context_->stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void QuestUSB::schedule() {
  timer_.expires_at(nextDeadline_);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    self->refresh();
    // Deadlines that passed during a long pass merge into one later pass.
    auto now = std::chrono::steady_clock::now();
    do self->nextDeadline_ += self->timings_.period;
    while (self->nextDeadline_ <= now);
    self->schedule();
  });
}

void QuestUSB::refresh() {
  auto devices = run({"devices", "-l"});
  if (!devices) return;
  for (const auto& serial : authorizedQuestSerials(*devices)) {
    auto forwardings = run({"-s", serial, "reverse", "--list"});
    if (!forwardings) continue;
    bool present = false;
    for (const auto& line : fields(*forwardings))
      if (line.size() >= 2 && line[1] == questPort_) present = true;
    if (present) continue;
    if (run({"-s", serial, "reverse", "--no-rebind", questPort_, "tcp:" + std::to_string(port_)}))
      log("Quest USB tunnel ready on " + questPort_);
  }
}

std::optional<std::string> QuestUSB::run(const std::vector<std::string>& arguments) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  platform::closeInheritedDescriptors(&actions);
  std::vector<std::string> argvStorage{adb_.string()};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Its own process group, so a hanging command is terminated with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, adb_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return std::nullopt;
  }
  // Read to the end; a child still running at the limit is terminated.
  auto deadline = std::chrono::steady_clock::now() + timings_.commandLimit;
  bool terminated = false;
  std::string output;
  char buffer[4096];
  // After terminating, the pipe gets one more second to reach its end.
  auto giveUp = deadline + std::chrono::seconds(1);
  while (true) {
    auto until = terminated ? giveUp : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd entry{pipe[0], POLLIN, 0};
    int ready = ::poll(&entry, 1, int(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (terminated) break;
      ::kill(-child, SIGTERM);
      ::kill(child, SIGTERM);
      terminated = true;
      continue;
    }
    ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, size_t(n));
  }
  ::close(pipe[0]);
  int status = 0;
  // The pipe may close before the child exits; the limit still applies.
  while (true) {
    pid_t done = ::waitpid(child, &status, terminated ? 0 : WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-child, SIGTERM);
        ::kill(child, SIGTERM);
        terminated = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Invalid UTF-8 becomes U+FFFD.
  std::string decoded;
  size_t i = 0;
  while (i < output.size()) {
    size_t start = i;
    char32_t c = nextScalar(output, i);
    if (c == 0xFFFD && !(i - start == 3 && output.compare(start, 3, "\xEF\xBF\xBD") == 0))
      decoded += "\xEF\xBF\xBD";
    else
      decoded.append(output, start, i - start);
  }
  return decoded;
}

}  // namespace ombrel::links
