/*
 * Runs an external pack builder as a child process and turns what it prints into either a built
 * pack or a list of reasons for refusal. The command to run is looked up first, then passed in
 * with the input, the output and the job's folder. While the child runs, a polling loop watches
 * for its end, too much output and the time limit. The verdict comes from the last JSON object
 * line on its standard output, and standard error only supplies a reason when there is no such
 * line. Names for files are made separately, by replacing unsuitable characters.
 */
#include "app/packs/builder.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <chrono>
#include <thread>

#include "app/extensions/text.hpp"
#include "app/packs/child.hpp"
#include "app/packs/unicode.hpp"
#include "common/paths.hpp"
#include "common/json_reading.hpp"

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

const char* const kBuilderMissing =
    "The pack builder (ombrel-runtime and ombrel-pack.js) is missing from Ombrel Desktop; reinstall it.";

namespace {

constexpr auto kBuilderLimit = std::chrono::seconds(180);
constexpr auto kPoll = std::chrono::milliseconds(20);
// More output than this (both streams together) ends the job: a builder
// says what it found in a few lines.
constexpr uint64_t kOutputLimit = 64u << 20;

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

constexpr const char* kSpace = " \t\r\n\f\v";

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A missing key or a value that is no array gives an empty list, and entries that are not strings
// are skipped, so odd builder output cannot throw here.
std::vector<std::string> strings_of(const nlohmann::json& line, const char* key) {
  std::vector<std::string> out;
  auto it = line.find(key);
  if (it == line.end() || !it->is_array()) return out;
  for (const auto& value : *it)
    if (value.is_string()) out.push_back(value.get<std::string>());
  return out;
}

std::string string_of(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string last_line(const std::string& text) {
  std::string last;
  size_t at = 0;
  // The bound includes text.size() so that a last line without a newline is still read; "a\nb\n\n"
  // gives "b", as empty lines never replace the one kept.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(at, end - at));
    if (!line.empty()) last = line;
    at = end + 1;
  }
  return last;
}

// Letters and numbers in the Unicode sense.
bool alphanumeric(char32_t c) {
  // Combining marks are not in this list, so an "e" followed by a separate accent mark has the
  // mark replaced in a file stem.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The environment override wins, but only when it names a regular file; otherwise the bundled pair
// is tried. Both the runtime and a script must exist, with the first script found taken, or the
// returned Builder is empty.
Builder Builder::find(const fs::path& executable_folder) {
  if (auto bin = ombrel::environment("OMBREL_PACK_BIN"); bin && !bin->empty() && regular_file(*bin))
    return Builder{std::vector<std::string>{*bin}};
  fs::path runtime = executable_folder / "ombrel-runtime";
  std::optional<fs::path> script;
  for (const fs::path& candidate :
       {executable_folder / "../Resources/ombrel-pack.js", executable_folder / "../share/ombrel/ombrel-pack.js",
        executable_folder / "ombrel-pack.js"}) {
    if (regular_file(candidate)) {
      script = candidate;
      break;
    }
  }
  if (regular_file(runtime) && script) return Builder{std::vector<std::string>{runtime.string(), script->string()}};
  return Builder{};
}

std::optional<nlohmann::json> result_line(const std::string& output) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  // Searching from the end lets the last object win, and a line that starts with a brace but does
  // not parse is passed over for an earlier one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trim(*it);
    if (line.empty() || line.front() != '{') continue;
    auto value = ombrel::readJsonOrDiscarded(line);
    if (!value.is_discarded() && value.is_object()) return value;
  }
  return std::nullopt;
}

std::variant<Built, Refused> run_builder(const std::vector<std::string>& command, const fs::path& input,
                                         const fs::path& output, const fs::path& folder) {
  Child::Options options;
  options.arguments = command;
  // The command may be one program or a runtime plus its script, so the job's arguments go after
  // whatever is there.
  for (const std::string& a : {std::string("build"), input.string(), std::string("-o"), output.string(),
                               std::string("--json")})
    options.arguments.push_back(a);
  options.environment["NO_COLOR"] = "1";
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Only the result line and the last error line are read.
  options.stdout_keep.line = [](std::string_view line) {
    auto first = line.find_first_not_of(kSpace);
    return first != std::string_view::npos && line[first] == '{' && result_line(std::string(line)).has_value();
  };
  options.stderr_keep.line = [](std::string_view line) { return line.find_first_not_of(kSpace) != std::string_view::npos; };
  auto started = Child::start(options);
  if (auto* error = std::get_if<std::string>(&started)) return Refused::one("Couldn't run the pack builder: " + *error);
  Child& child = std::get<Child>(started);

  auto begin = std::chrono::steady_clock::now();
  bool killed = false;
  for (;;) {
    // A string means that polling itself failed. Otherwise the optional is filled once the child
    // has ended, and its exit code is not consulted: the result line decides.
    auto status = child.poll();
    if (auto* error = std::get_if<std::string>(&status)) {
      child.kill_and_wait();
      return Refused::one("Couldn't run the pack builder: " + *error);
    }
    // Once it has ended, its output counts when the pipes close, or at once
    // when it gave its result line while a program it left keeps them open.
    if (std::get<std::optional<int>>(status) && (!child.output_open() || result_line(child.stdout_so_far()))) break;
    if (child.output_bytes() > kOutputLimit) {
      // Its own programs, and with the pipes closed those it left behind.
      child.kill_and_wait();
      child.stop_output();
      return Refused::one("The pack builder failed: it wrote more than " + std::to_string(kOutputLimit >> 20) +
                          " MiB of output");
    }
    if (std::chrono::steady_clock::now() - begin > kBuilderLimit) {
      child.kill_and_wait();
      // This does not return: a result line printed before the kill still counts, and the flag
      // only chooses the wording when there is none.
      killed = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::string out = child.take_stdout();
  std::string err = child.take_stderr();

  auto line = result_line(out);
  if (!line) {
    std::string reason = last_line(err);
    if (reason.empty()) reason = killed ? "it took too long" : "it printed no result";
    return Refused::one("The pack builder failed: " + reason);
  }
  auto ok = line->find("ok");
  // Anything but a boolean true is a refusal, including a missing "ok" or the string "true".
  if (ok == line->end() || !ok->is_boolean() || !ok->get<bool>()) {
    Refused refused{strings_of(*line, "errors"), strings_of(*line, "warnings")};
    if (refused.errors.empty()) refused.errors.push_back("The pack builder refused it without saying why.");
    return refused;
  }
  Built built;
  built.id = string_of(*line, "id");
  built.name = string_of(*line, "name");
  built.version = string_of(*line, "version");
  built.sha256 = string_of(*line, "sha256");
  if (auto bytes = line->find("bytes"); bytes != line->end() && bytes->is_number_unsigned())
    built.bytes = bytes->get<uint64_t>();
  built.items = strings_of(*line, "items");
  built.warnings = strings_of(*line, "warnings");
  auto path = line->find("path");
  built.path = path != line->end() && path->is_string() ? fs::path(path->get<std::string>()) : output;
  // A relative path is taken from the job's folder, not from this process's working directory.
  if (built.path.is_relative()) built.path = folder / built.path;

  // The pack that is sent must be a file the builder wrote into this job's
  // own folder, never some other file it names.
  std::error_code error, folder_error;
  // Resolving links and ".." on both sides comes before the comparison, which works on path
  // components alone. It also fails for a file that does not exist. The folder itself needs its
  // own test, since equal paths pass as inside.
  fs::path real = fs::canonical(built.path, error);
  fs::path real_folder = fs::canonical(folder, folder_error);
  if (error || folder_error || !extensions::inside(real_folder, real) || real == real_folder ||
      !regular_file(real))
    return Refused{{"The pack builder named a pack file outside its own folder, so it wasn't sent."},
                   built.warnings};
  built.path = real;
  return built;
}

// Turns "../my pack!" into "..-my-pack-" and then, with dashes and dots trimmed from both ends,
// into "my-pack". Text with nothing else left becomes "pack".
std::string safe_file_stem(const std::string& text) {
  // The cut counts code points, not bytes, so no character is split; 64 of them can still take 256
  // bytes in UTF-8.
  std::u32string kept = scalars(text).substr(0, 64);
  for (char32_t& c : kept)
    if (!(c == '-' || c == '.' || c == '_' || alphanumeric(c))) c = '-';
  std::string out = utf8(kept);
  size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "pack";
  size_t last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

}  // namespace ombrel_desktop::packs
