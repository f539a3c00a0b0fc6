// Catalog pack downloads: over https with curl, copied from the local
// catalog, or read from the catalog repository's Git LFS storage; then
// proved against the offer's SHA-256, checked and sent.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/extensions/text.hpp"
#include "app/packs/child.hpp"
#include "app/packs/digest.hpp"
#include "app/packs/manager.hpp"
#include "app/packs/offers.hpp"
#include "app/packs/url.hpp"
#include "common/paths.hpp"

#ifndef OMBREL_CATALOG_REPOSITORY
#define OMBREL_CATALOG_REPOSITORY "https://github.com/brevant/ombrel-catalog"
#endif

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxPack = 67108864;
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kLfsLimit = std::chrono::seconds(900);
// curl's own limit (--max-time 900) and a little more.
constexpr auto kDownloadLimit = std::chrono::seconds(910);

uint64_t size_of(const fs::path& file) {
  std::error_code error;
  auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

void remove_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// curl's error output without its "curl: " prefix and "(N)" error number.
std::string curl_text(const std::string& output) {
  std::string text = trim(output);
  while (text.rfind("curl: ", 0) == 0) text.erase(0, 6);
  size_t at = 0;
  while (at < text.size() && (text[at] == '(' || text[at] == ')' || std::isdigit(static_cast<unsigned char>(text[at]))))
    ++at;
  return trim(text.substr(at));
}

std::optional<fs::path> find_git_lfs(const std::vector<fs::path>& fallbacks) {
  std::vector<fs::path> folders;
  if (auto path = ombrel::environment("PATH")) {
    size_t at = 0;
    while (at <= path->size()) {
      size_t end = path->find(':', at);
      if (end == std::string::npos) end = path->size();
      if (end > at) folders.emplace_back(path->substr(at, end - at));
      at = end + 1;
    }
  }
  folders.insert(folders.end(), fallbacks.begin(), fallbacks.end());
  for (const auto& folder : folders) {
    std::error_code error;
    if (fs::is_regular_file(folder / "git-lfs", error)) return folder / "git-lfs";
  }
  return std::nullopt;
}

}  // namespace

CodeHost CodeHost::built_in() {
  CodeHost host;
  host.repository_url = OMBREL_CATALOG_REPOSITORY;
  std::string rest = host.repository_url.substr(host.repository_url.find("://") + 3);
  host.host = rest.substr(0, rest.find('/'));
  host.repository = rest.substr(rest.find('/') + 1);
  host.lfs_endpoint = host.repository_url + ".git/info/lfs";
  return host;
}

void Manager::set_message(uint64_t job_id, const std::string& message) {
  std::lock_guard guard(lock_);
  if (Job* job = find_job(job_id)) {
    job->message = message;
    job->changed = Clock::now();
  }
}

void Manager::send_catalog_pack(uint64_t job_id, const Offer& offer) {
  fs::path work = settings_.cache / std::to_string(job_id);
  std::error_code error;
  fs::remove_all(work, error);
  error.clear();
  fs::create_directories(work, error);
  if (error) {
    fail(job_id, Refused::one("Couldn't make a folder for the catalog pack: " + error.message()));
    return;
  }
  fs::path file = work / url_file_name(offer.url);
  std::optional<std::string> failed;
  if (offer.repository) {
    failed = fetch_lfs(job_id, offer, file);
  } else if (auto local = file_path_of(offer.url)) {
    failed = copy_local(job_id, *local, file);
  } else {
    WorkLimit::Place place(downloads_);
    failed = download(job_id, offer, file);
  }
  if (failed) {
    fail(job_id, Refused::one(*failed));
    return;
  }

  set_message(job_id, "Checking the catalog pack\u2026");
  auto digest = sha256_file(file);
  if (!digest.hex) {
    fail(job_id, Refused::one("Couldn't read the catalog pack: " + digest.error));
    return;
  }
  if (*digest.hex != offer.sha256) {
    fail(job_id, Refused::one("The file from " + offer.host +
                              " isn't the pack the link promised: its SHA-256 doesn't match, so it wasn't sent."));
    return;
  }
  auto result = check(job_id, file);
  if (auto* refused = std::get_if<Refused>(&result)) {
    fail(job_id, *refused);
    return;
  }
  Built built = std::get<Built>(result);
  if (built.path != file) remove_file(built.path);
  std::error_code size_error;
  auto size = fs::file_size(file, size_error);
  if (!size_error) built.bytes = size;
  built.sha256 = offer.sha256;
  built.path = file;
  checked(job_id, built, file);
  send(job_id);
}

std::optional<std::string> Manager::copy_local(uint64_t job_id, const fs::path& source, const fs::path& file) {
  set_message(job_id, "Copying the local pack\u2026");
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "Couldn't copy the local catalog pack: " + std::string(std::strerror(errno));
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return "Couldn't copy the local catalog pack: " + std::string(std::strerror(e));
  }
  std::vector<char> buffer(65536);
  uint64_t copied = 0;
  std::optional<std::string> failed;
  while (copied < kMaxPack + 1) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), kMaxPack + 1 - copied));
    ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = "Couldn't copy the local catalog pack: " + std::string(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(out, buffer.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = "Couldn't copy the local catalog pack: " + std::string(std::strerror(errno));
        break;
      }
      at += w;
    }
    if (failed) break;
    copied += static_cast<uint64_t>(n);
  }
  ::close(in);
  ::close(out);
  if (failed) return failed;
  if (copied == 0 || copied > kMaxPack) {
    remove_file(file);
    return std::string("The local catalog pack must be between 1 byte and 64 MiB.");
  }
  return std::nullopt;
}

std::optional<std::string> Manager::fetch_lfs(uint64_t job_id, const Offer& offer, const fs::path& file) {
  (void)job_id;
  auto program = find_git_lfs(settings_.lfs_fallbacks);
  if (!program) return std::string("Install Git LFS to download packs from the GitHub catalog.");
  fs::path storage = file;
  storage.replace_extension("lfs");
  const CodeHost& code = settings_.code_host;

  Child::Options options;
  options.arguments = {program->string(), "smudge"};
  options.directory = *offer.repository;
  options.stdin_pipe = true;
  options.stdout_file = file;
  options.environment = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_LFS_SKIP_SMUDGE", std::nullopt},
      {"GIT_LFS_SKIP_DOWNLOAD_ERRORS", "0"},
      {"GIT_CONFIG_COUNT", "4"},
      {"GIT_CONFIG_KEY_0", "lfs.url"},
      {"GIT_CONFIG_VALUE_0", code.lfs_endpoint},
      {"GIT_CONFIG_KEY_1", "lfs.fetchinclude"},
      {"GIT_CONFIG_VALUE_1", ""},
      {"GIT_CONFIG_KEY_2", "lfs.fetchexclude"},
      {"GIT_CONFIG_VALUE_2", ""},
      {"GIT_CONFIG_KEY_3", "lfs.storage"},
      {"GIT_CONFIG_VALUE_3", storage.string()},
  };
  // The pack file is made first, so that a failure to make it is told as such.
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "Couldn't save the pack: " + std::string(std::strerror(errno));
    ::close(fd);
  }
  auto finish = [&](std::optional<std::string> failed) {
    std::error_code ignored;
    fs::remove_all(storage, ignored);
    if (failed) remove_file(file);
    return failed;
  };
  auto started = Child::start(options);
  if (auto* error = std::get_if<std::string>(&started)) return finish("Couldn't start Git LFS: " + *error);
  Child& child = std::get<Child>(started);
  child.feed_and_close("version https://git-lfs.github.com/spec/v1\noid sha256:" + offer.sha256 + "\nsize " +
                       std::to_string(offer.size) + "\n");
  auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if (size_of(file) > offer.size || std::chrono::steady_clock::now() - begin > kLfsLimit) {
      child.kill_and_wait();
      return finish("The GitHub pack download exceeded its listed size or timed out.");
    }
    auto status = child.poll();
    if (auto* error = std::get_if<std::string>(&status)) {
      child.kill_and_wait();
      return finish("Couldn't finish the GitHub pack download: " + *error);
    }
    if (auto code_value = std::get<std::optional<int>>(status)) {
      if (*code_value != 0)
        return finish("Couldn't download the pack from GitHub. Check your connection and Git access to " +
                      code.repository + ".");
      if (size_of(file) != offer.size) return finish("The pack GitHub sent differs from the listed size.");
      return finish(std::nullopt);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<std::string> Manager::download(uint64_t job_id, const Offer& offer, const fs::path& file) {
  auto parsed = parse_url(offer.url);
  std::string host = parsed && !parsed->host.empty() ? parsed->host : offer.url;
  // "--disable" first: no user curlrc may change what is fetched or how.
  Child::Options options;
  options.arguments = {settings_.curl,     "--disable",   "--fail",        "--silent",          "--show-error",
                       "--location",       "--max-redirs", "5",             "--proto",           "=https",
                       "--proto-redir",    "=https",      "--max-filesize", std::to_string(kMaxPack),
                       "--connect-timeout", "20",          "--max-time",    "900",               "--user-agent",
                       "Ombrel Desktop",   "--output",    file.string(),   "--url",             offer.url};
  options.capture_stderr = true;
  auto started = Child::start(options);
  if (auto* error = std::get_if<std::string>(&started)) return "Couldn't start the download: " + *error;
  Child& child = std::get<Child>(started);
  bool too_large = false;
  int code = 0;
  auto deadline = std::chrono::steady_clock::now() + kDownloadLimit;
  for (;;) {
    uint64_t size = size_of(file);
    if (size > kMaxPack && !too_large) {
      child.kill_and_wait();
      too_large = true;
    }
    if (std::chrono::steady_clock::now() > deadline) child.kill_and_wait();
    set_message(job_id, "Downloading from " + offer.host + "\u2026 " + mb_text(size));
    auto status = child.poll();
    if (auto* error = std::get_if<std::string>(&status)) {
      child.kill_and_wait();
      return "The download failed: " + *error;
    }
    if (auto ended = std::get<std::optional<int>>(status)) {
      code = *ended;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Its messages are complete when its standard error closes, which a
  // program it left running could put off past the limit.
  child.finish_output(deadline);
  std::string text = curl_text(child.take_stderr());
  if (too_large || (!child.signalled() && code == 63)) {
    remove_file(file);
    return "The pack from " + host + " is larger than " + mb_text(kMaxPack) + ", the most a pack can be.";
  }
  if (child.signalled() || code != 0) {
    remove_file(file);
    if (child.signalled()) return "Couldn't download the pack from " + host + ": " + text;
    switch (code) {
      case 1: return "The download from " + host + " was redirected away from https, so Ombrel Desktop stopped it.";
      case 6: return "Couldn't find " + host + ". Check this computer's internet connection.";
      case 7:
      case 28: return "Couldn't reach " + host + ": " + text;
      case 22: return host + " didn't send the pack: " + text;
      case 35:
      case 51:
      case 58:
      case 60: return host + "'s secure connection couldn't be verified, so nothing was downloaded: " + text;
      default: return "Couldn't download the pack from " + host + ": " + text;
    }
  }
  if (size_of(file) == 0) return host + " sent an empty file instead of a pack.";
  return std::nullopt;
}

}  // namespace ombrel_desktop::packs
