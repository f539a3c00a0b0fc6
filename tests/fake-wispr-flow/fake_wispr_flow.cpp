// fake-wispr-flow            runs the program (until SIGTERM)
// fake-wispr-flow URL        hands a "wispr-flow://…" link to the running one
//
// State lives in $FAKE_WISPR_FLOW_DIR: "control.sock" (links), "pid", "commands.log"
// (every command received, one a line; notes begin with "#": "# started" at
// every start of the program, "# hearing sound" once a recording gets more
// than silence), "heard.log" (every recognised text).
// $FAKE_WISPR_FLOW_IGNORE_MIC=1 never records; $FAKE_WISPR_FLOW_NO_PASTE=1
// recognises but pastes nothing; $FAKE_WISPR_FLOW_DICTIONARY replaces the
// pronunciation dictionary and $FAKE_WISPR_FLOW_GRAMMAR (grammar files
// separated by ":", tried in turn) the grammar ($OMBREL_SPEECH_GRAMMAR otherwise).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/speech/sphinx_decoder.hpp"

namespace {

std::string stateDir() {
  const char* dir = std::getenv("FAKE_WISPR_FLOW_DIR");
  return dir ? dir : "/nonexistent";
}
bool flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}
void append(const std::string& file, const std::string& line) {
  std::ofstream(stateDir() + "/" + file, std::ios::app) << line << "\n";
}

sockaddr_un address() {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::string path = stateDir() + "/control.sock";
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  return where;
}

std::string decodeQuery(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The name of the source whose description is `description`.
std::string sourceNamed(const std::string& description) {
  std::istringstream lines(output("pactl list sources"));
  std::string line, name;
  while (std::getline(lines, line)) {
    auto at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    line = line.substr(at);
    if (line.rfind("Name: ", 0) == 0) name = line.substr(6);
    if (line == "Description: " + description) return name;
  }
  return {};
}

// The recognizer with $FAKE_WISPR_FLOW_DICTIONARY applied, or none.
std::optional<ombrel::speech::SphinxModel> recognizerModel() {
  auto model = ombrel::speech::SphinxModel::systemModel();
  if (model)
    if (const char* dictionary = std::getenv("FAKE_WISPR_FLOW_DICTIONARY")) model->dictionary = dictionary;
  return model;
}

// The grammars to try in turn, the model's own unless $FAKE_WISPR_FLOW_GRAMMAR lists some.
std::vector<std::optional<std::filesystem::path>> grammarsFor(const ombrel::speech::SphinxModel& model) {
  std::vector<std::optional<std::filesystem::path>> grammars{model.grammar};
  if (const char* list = std::getenv("FAKE_WISPR_FLOW_GRAMMAR")) {
    grammars.clear();
    std::istringstream paths(list);
    for (std::string path; std::getline(paths, path, ':');) grammars.emplace_back(path);
  }
  return grammars;
}

// A short lead of silence before the recording, as a live recognizer hears it.
constexpr size_t kLeadSamples = 4800;
// Audio goes to the recognizer in 100 ms pieces.
constexpr size_t kPieceSamples = 1600;

struct Dictation {
  std::mutex lock;
  std::condition_variable arrived;
  std::string mic;
  pid_t recorder = -1;
  int pipe = -1;
  std::thread reader;
  std::thread listener;
  std::vector<char> audio;
  bool recording = false;
  std::string heardLive;

  // Recognises the recording with the first grammar while it comes in, like
  // the real program, so that stopping leaves only the end to decode however
  // busy the machine is.
  void listen() {
    auto model = recognizerModel();
    std::optional<ombrel::speech::SphinxDecoder> decoder;
    if (model) {
      model->grammar = grammarsFor(*model).front();
      decoder.emplace(*model);
      decoder->start();
      std::vector<int16_t> lead(kLeadSamples, 0);
      for (size_t at = 0; at < lead.size(); at += kPieceSamples)
        decoder->process(std::span<const int16_t>(lead.data() + at, kPieceSamples));
    }
    size_t used = 0;
    for (;;) {
      std::vector<int16_t> piece;
      bool last = false;
      {
        std::unique_lock guard(lock);
        arrived.wait(guard, [&] { return audio.size() - used >= kPieceSamples * 2 || !recording; });
        size_t bytes = std::min(kPieceSamples * 2, (audio.size() - used) & ~size_t{1});
        piece.resize(bytes / 2);
        std::memcpy(piece.data(), audio.data() + used, bytes);
        used += bytes;
        last = !recording && audio.size() - used < 2;
      }
      if (decoder && !piece.empty()) decoder->process(piece);
      if (last) break;
    }
    std::string text = decoder ? decoder->end() : "";
    std::lock_guard guard(lock);
    heardLive = text;
  }

  void start() {
    if (flag("FAKE_WISPR_FLOW_IGNORE_MIC") || recorder > 0) return;
    std::string source = sourceNamed(mic);
    if (source.empty()) {
      append("commands.log", "# no source named " + mic);
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) return;
    recorder = fork();
    if (recorder == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("parec", "parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", "-d",
             source.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    pipe = fds[0];
    {
      std::lock_guard guard(lock);
      audio.clear();
      recording = true;
      heardLive.clear();
    }
    reader = std::thread([this, fd = pipe] {
      char buffer[8192];
      ssize_t n;
      bool heard = false;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        // The device gives silence until something plays into it.
        if (!heard && std::any_of(buffer, buffer + n, [](char c) { return c != 0; })) {
          heard = true;
          append("commands.log", "# hearing sound");
        }
        std::lock_guard guard(lock);
        audio.insert(audio.end(), buffer, buffer + n);
        arrived.notify_one();
      }
      std::lock_guard guard(lock);
      recording = false;
      arrived.notify_one();
    });
    listener = std::thread([this] { listen(); });
  }

  void stop() {
    if (recorder <= 0) return;
    const auto stopped = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count());
    };
    kill(recorder, SIGTERM);
    waitpid(recorder, nullptr, 0);
    recorder = -1;
    if (reader.joinable()) reader.join();
    if (listener.joinable()) listener.join();
    close(pipe);
    std::vector<int16_t> samples;
    std::string text;
    {
      std::lock_guard guard(lock);
      samples.resize(audio.size() / 2);
      std::memcpy(samples.data(), audio.data(), samples.size() * 2);
      text = heardLive;
    }
    samples.insert(samples.begin(), kLeadSamples, 0);
    // Not heard live: each grammar of the list in turn, until one hears its phrase.
    if (text.empty()) {
      auto model = recognizerModel();
      if (!model) return;
      for (const auto& grammar : grammarsFor(*model)) {
        model->grammar = grammar;
        ombrel::speech::SphinxDecoder decoder(*model);
        decoder.start();
        for (size_t at = 0; at < samples.size(); at += kPieceSamples)
          decoder.process(
              std::span<const int16_t>(samples.data() + at, std::min(kPieceSamples, samples.size() - at)));
        text = decoder.end();
        if (text.empty()) text = decoder.decode(samples);  // the whole recording in one go
        if (!text.empty()) break;
      }
    }
    append("heard.log", text);
    append("commands.log", "# heard " + std::to_string(samples.size()) + " samples " + since() + " ms after stop: " + text);
    if (text.empty() || flag("FAKE_WISPR_FLOW_NO_PASTE")) return;
    // Into the clipboard, then Ctrl+V into whatever has the focus.
    if (FILE* clip = popen("xclip -selection clipboard -i", "w")) {
      fwrite(text.data(), 1, text.size(), clip);
      pclose(clip);
    }
    for (int i = 0; i < 100 && output("xclip -selection clipboard -o") != text; ++i) usleep(20000);
    std::system("xdotool key ctrl+v");
    append("commands.log", "# pasted " + since() + " ms after stop");
  }

  void handle(const std::string& command) {
    append("commands.log", command);
    const std::string switchMic = "switch-mic?mic_name=";
    if (command.rfind(switchMic, 0) == 0) {
      mic = decodeQuery(command.substr(switchMic.size()));
    } else if (command == "start-hands-free") {
      start();
    } else if (command == "stop-hands-free") {
      stop();
    }
  }
};

int serve() {
  signal(SIGPIPE, SIG_IGN);
  append("commands.log", "# started " + std::to_string(getpid()));
  auto where = address();
  // One instance: a second start leaves the running one alone.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool running = connect(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  close(probe);
  if (running) return 0;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(where.sun_path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listener, 8) != 0) {
    perror("fake-wispr-flow: listen");
    return 1;
  }
  std::ofstream(stateDir() + "/pid") << getpid() << "\n";
  append("commands.log", "# running");
  Dictation dictation;
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string line;
    char c;
    while (read(client, &c, 1) == 1 && c != '\n') line += c;
    // Like the real program: the link is taken at once, the work follows.
    [[maybe_unused]] auto n = write(client, "ok\n", 3);
    close(client);
    dictation.handle(line);
  }
}

int forward(const std::string& url) {
  const std::string scheme = "wispr-flow://";
  if (url.rfind(scheme, 0) != 0) return 2;
  int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto where = address();
  if (connect(connection, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    std::cerr << "fake-wispr-flow: not running\n";
    return 1;
  }
  std::string line = url.substr(scheme.size()) + "\n";
  [[maybe_unused]] auto n = write(connection, line.data(), line.size());
  char reply[4];
  [[maybe_unused]] auto m = read(connection, reply, sizeof reply);
  close(connection);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) return forward(argv[1]);
  return serve();
}
