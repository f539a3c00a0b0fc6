// A 64 MiB pack from an install link to "on the headset": the real desktop
// app and its real service, a loopback HTTPS catalog host with a test CA, the
// test pack builder and a simulated headset on the service's TLS link relay.
// Prints the time of each phase, the throughput once downloaded and the
// app's memory; asserts nothing.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/http_client.hpp"
#include "app/packs/digest.hpp"
#include "tests/fake-catalog/fake_catalog.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::FakeCatalog;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::testing::TempDir;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kApp = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";
const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
const std::string kBuilder = std::string(OMBREL_SOURCE_DIR) + "/tests/fake-pack-builder/fake-pack-builder.sh";
constexpr size_t kPack = 67108864;
enum : uint8_t { kHello = 1, kSettingsState = 13, kPackBegin = 18, kPackChunk = 19, kPackEnd = 20, kPackResult = 21 };


// A line of /proc/<pid>/status in KiB.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  TempDir home;
  fs::path run = fs::path(home.path()) / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  FakeCatalog catalog(fs::path(home.path()));
  std::string link = home.path() + "/link";
  uint16_t mainPort = ombrel::testing::freePort(), displayPort = ombrel::testing::freePort();
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_RUNTIME_DIR", run.string()},
                                            {"XDG_DATA_HOME", home.path() + "/data"},
                                            {"OMBREL_TMUX_STATE", home.path() + "/tmux-state"},
                                            {"OMBREL_SETTINGS_FILE", home.path() + "/settings/quest-settings.json"},
                                            {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                                            {"OMBREL_EXTENSIONS_DIRECTORY", home.path() + "/extensions"},
                                            {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                            {"OMBREL_DESKTOP_HTTP_PORT", "0"},
                                            {"OMBREL_PACK_BIN", kBuilder},
                                            {"CURL_CA_BUNDLE", catalog.caFile().string()},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};

  std::printf("preparing a %zu-byte pack...\n", kPack);
  std::string pack(kPack, '\0');
  std::mt19937_64 random(11);
  for (size_t i = 0; i < kPack; i += 8) {
    uint64_t v = random();
    std::memcpy(pack.data() + i, &v, 8);
  }
  const std::string sha = ombrel_desktop::packs::sha256_hex(pack);
  catalog.route("/packs/big.ombrel", {200, pack});

  auto info = ChildProcess({.arguments = {kService, "--link-info", "--link-host", "127.0.0.1", "--link-directory", link},
                            .environment = env,
                            .pipeStdin = false,
                            .inChild = {}});
  info.waitExit();
  auto out = info.stdoutText();
  auto configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
  std::vector<std::string> args = {kApp, "--port", std::to_string(mainPort), "--link-port", "0", "--tmux-sync-port", "0",
                                   "--no-terminals", "--display-port", std::to_string(displayPort), "--link-directory",
                                   link};
  ChildProcess app({.arguments = args, .environment = env, .pipeStdin = true, .inChild = {}});
  auto relay = app.waitForStderr("secure connection relay listening on ", 20s);
  std::smatch m;
  if (!relay || !std::regex_search(*relay, m, std::regex("listening on (\\d+)"))) {
    std::fprintf(stderr, "the app did not start:\n%s\n", app.stderrText().c_str());
    return 1;
  }
  uint16_t linkPort = static_cast<uint16_t>(std::stoi(m[1]));
  auto address = ombrel::testing::waitForDesktopAppAddress(run, 10s);
  if (!address) {
    std::fprintf(stderr, "the app wrote no loopback address\n");
    return 1;
  }
  uint16_t httpPort = address->port;
  std::string token = address->token;
  auto call = [&](const std::string& command, const Json& arguments = Json::object()) {
    auto r = ombrel_desktop::ipc::testing::request(httpPort, http::verb::post, "/ipc/" + command + "?token=" + token,
                                                  arguments.dump());
    return Json::parse(r.bytes, nullptr, false);
  };
  eventually([&] { return call("settings", {{"since", 0}})["linked"] == true; }, 15s);

  HeadsetLink headsetLink(linkPort, configuration.fingerprint);
  headsetLink.authenticate(configuration.token);
  ServiceChannel main(headsetLink, 1);
  main.open();
  uint32_t sequence = 0;
  main.send(kHello, 0, ++sequence, R"({"desktop_settings":true})");
  main.send(kSettingsState, 0, ++sequence, R"({"device":"Quest 3","values":{}})");
  eventually([&] { return call("packs")["connected"] == true; }, 15s);

  pid_t pid = app.pid();
  long baseline = status_kib(pid, "VmRSS");
  long baselineAnon = status_kib(pid, "RssAnon");
  std::atomic<bool> sampling{true};
  std::atomic<long> peakAnon{0}, peakRss{0};
  std::thread sampler([&] {
    while (sampling) {
      peakAnon = std::max(peakAnon.load(), status_kib(pid, "RssAnon"));
      peakRss = std::max(peakRss.load(), status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });

  auto start = Clock::now();
  std::string installLink = "ombrel-streamer://install?url=" + catalog.origin() + "/packs/big.ombrel&sha256=" + sha +
                            "&name=Big";
  auto second = args;
  second.push_back(installLink);
  ChildProcess opener({.arguments = second, .environment = env, .pipeStdin = false, .inChild = {}});
  opener.waitExit(15s);
  Json view;
  eventually([&] { return !(view = call("packs"))["offers"].empty(); }, 10s);
  auto offered = Clock::now();
  call("pack_accept_offer", {{"id", view["offers"][0]["id"]}});

  // Phases seen from the pages' side while the headset reads.
  std::atomic<bool> watching{true};
  std::optional<Clock::time_point> downloaded, sending;
  std::thread watcher([&] {
    while (watching && !sending) {
      Json v = call("packs");
      if (!v["jobs"].empty()) {
        std::string message = v["jobs"][0]["message"];
        if (!downloaded &&
            (message.rfind("Checking the catalog pack", 0) == 0 || v["jobs"][0]["stage"] != "downloading"))
          downloaded = Clock::now();
        if (v["jobs"][0]["stage"] == "sending" || v["jobs"][0]["stage"] == "installing") sending = Clock::now();
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  auto begin = main.waitFor(kPackBegin, 120s);
  auto firstFrame = Clock::now();
  size_t received = 0;
  for (;;) {
    auto frame = main.read(60s);
    if (!frame) break;
    if (frame->kind == kPackEnd) break;
    if (frame->kind == kPackChunk) received += frame->body.size();
  }
  auto lastByte = Clock::now();
  if (begin) main.send(kPackResult, begin->id, ++sequence, R"({"ok":true,"items":["background:big"]})");
  eventually([&] { return call("packs")["jobs"][0]["stage"] == "done"; }, 20s);
  auto done = Clock::now();
  watching = false;
  watcher.join();
  sampling = false;
  sampler.join();
  long hwm = status_kib(pid, "VmHWM");

  Json final = call("packs")["jobs"][0];
  std::printf("pack: %zu bytes, headset received %zu bytes; job: %s (%s)\n", kPack, received,
              final["stage"].get<std::string>().c_str(), final["message"].get<std::string>().c_str());
  std::printf("install link -> offer listed:        %7.3f s\n", seconds(offered - start));
  if (downloaded) {
    std::printf("offer accepted -> downloaded:        %7.3f s\n", seconds(*downloaded - offered));
    if (sending) {
      std::printf("downloaded -> sending:               %7.3f s (SHA-256 proof, builder check, hashing)\n",
                  seconds(*sending - *downloaded));
      std::printf("sending -> first frame at headset:   %7.3f s (upload to the service, its SHA-256 check)\n",
                  seconds(firstFrame - *sending));
    }
  }
  std::printf("first frame -> last byte at headset: %7.3f s\n", seconds(lastByte - firstFrame));
  std::printf("install link -> \"on the Quest\":      %7.3f s\n", seconds(done - start));
  if (downloaded)
    std::printf("throughput once downloaded:          %7.1f MB/s (target >= 100)\n",
                kPack / 1e6 / seconds(lastByte - *downloaded));
  std::printf("headset delivery alone:              %7.1f MB/s\n", kPack / 1e6 / seconds(lastByte - firstFrame));
  std::printf("app memory: resident before %ld KiB; peak resident %ld KiB (high-water mark %ld KiB, which counts the\n"
              "            pack's mapped file pages); anonymous %ld KiB before, %ld KiB at the peak (+%ld KiB);\n"
              "            the chunk window is 1024 KiB\n",
              baseline, peakRss.load(), hwm, baselineAnon, peakAnon.load(), peakAnon.load() - baselineAnon);
  app.signal(SIGTERM);
  app.waitExit(15s);
  return 0;
}
