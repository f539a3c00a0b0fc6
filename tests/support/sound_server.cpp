#include "tests/support/sound_server.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::testing {

SoundServerProcess::SoundServerProcess() {
  std::string runtime = dir_.path() + "/runtime";
  std::string home = dir_.path() + "/home";
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir(home.c_str(), 0700);
  std::string socket = runtime + "/native";
  address_ = "unix:" + socket;
  std::string script = dir_.path() + "/default.pa";
  std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
                        << "load-module module-null-sink sink_name=speakers\n";
  ChildProcess::Options options;
  options.arguments = {XDisplay::which("pulseaudio"), "--daemonize=no", "-n", "-F", script, "--exit-idle-time=-1",
                       "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"};
  options.environment = {{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"PULSE_RUNTIME_PATH", runtime}};
  options.pipeStdin = false;
  daemon_ = std::make_unique<ChildProcess>(options);
  if (!eventually([&] {
        int status = -1;
        pactl({"info"}, &status);
        return status == 0;
      },
                  std::chrono::seconds(15)))
    throw std::runtime_error("pulseaudio did not start: " + daemon_->stderrText());
}

SoundServerProcess::~SoundServerProcess() = default;

std::map<std::string, std::string> SoundServerProcess::environment() const {
  return {{"PULSE_SERVER", address_}, {"PULSE_COOKIE", dir_.path() + "/home/cookie"}};
}

void SoundServerProcess::useInThisProcess() const {
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
}

std::string SoundServerProcess::pactl(const std::vector<std::string>& arguments, int* status) const {
  std::vector<std::string> all = {XDisplay::which("pactl"), "--server=" + address_};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.arguments = all;
  options.environment = environment();
  options.pipeStdin = false;
  ChildProcess child(options);
  auto code = child.waitExit(std::chrono::seconds(10));
  if (status) *status = code.value_or(-1);
  return child.stdoutText();
}

namespace {
std::vector<std::string> column(const std::string& text, int index) {
  std::vector<std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    int at = 0;
    while (std::getline(fields, field, '\t')) {
      if (at++ == index) values.push_back(field);
    }
  }
  return values;
}
}  // namespace

std::vector<std::string> SoundServerProcess::sourceNames() const { return column(pactl({"list", "short", "sources"}), 1); }

std::vector<std::string> SoundServerProcess::moduleArguments() const {
  return column(pactl({"list", "short", "modules"}), 2);
}

}  // namespace ombrel::testing
