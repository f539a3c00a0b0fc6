// docs/configuration.md against the programs: every option an option parser
// knows and every environment variable the sources read has a line in the
// reference, and every line there names something the programs read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/text_file.hpp"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;
using ombrel::testing::readTextFile;

std::string source(const std::string& relative) {
  std::string text = readTextFile(std::string(OMBREL_SOURCE_DIR) + "/" + relative);
  EXPECT_FALSE(text.empty()) << relative << " could not be read";
  return text;
}

// Every first capture group of `pattern` in `text`.
Names matches(const std::string& text, const std::string& pattern) {
  Names names;
  std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The reference's tables: for each "## `program`" and "### heading" under
// it, the names in the first column's code spans: capitalised words under
// "Environment", words that start with a dash under the other headings.
struct Reference {
  std::map<std::string, std::map<std::string, Names>> tables;
  const Names& table(const std::string& program, const std::string& heading) { return tables[program][heading]; }
};

// The cells of a table row; "\|" stays inside its cell.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      out.push_back(cell);
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

Reference readReference() {
  Reference reference;
  std::string text = source("docs/configuration.md");
  std::string program, heading;
  std::regex programHeading(R"(^## `([^`]+)`)"), subHeading(R"(^### (.+))");
  std::regex option(R"(^-{1,2}[A-Za-z0-9][-A-Za-z0-9]*$)"), variable(R"(^[A-Z][A-Z0-9_]*$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, programHeading)) {
      program = m[1];
      heading.clear();
    } else if (line.rfind("## ", 0) == 0) {
      program.clear();
    } else if (std::regex_search(line, m, subHeading)) {
      heading = m[1];
    } else if (!program.empty() && !heading.empty() && line.rfind("| `", 0) == 0) {
      auto row = cells(line);
      if (row.empty()) continue;
      const std::regex& name = heading == "Environment" ? variable : option;
      for (const auto& span : matches(row[0], "`([^`]+)`")) {
        std::istringstream words(span);
        for (std::string word; words >> word;) {
          // "[--timeout-ms N]": an optional word.
          std::erase(word, '[');
          std::erase(word, ']');
          if (std::regex_match(word, name)) reference.tables[program][heading].insert(word);
        }
      }
    }
  }
  return reference;
}

std::string listed(const Names& names) {
  std::string out;
  for (const auto& name : names) out += " " + name;
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (const auto& name : a)
    if (!b.count(name)) out.insert(name);
  return out;
}

Names joined(std::initializer_list<Names> sets) {
  Names out;
  for (const auto& set : sets) out.insert(set.begin(), set.end());
  return out;
}

const char* const kOptions = "Command-line options";
const char* const kEnvironment = "Environment";

TEST(ConfigurationReference, ServiceOptionsAreTheParsersOptions) {
  auto reference = readReference();
  Names parser = matches(source("service/core/options.cpp"), R"re(word == "(-[-A-Za-z0-9]*)")re");
  ASSERT_GT(parser.size(), 30u);
  const Names& documented = reference.table("ombrel-desktop-service", kOptions);
  EXPECT_EQ(Names{}, minus(parser, documented)) << "options without a line in docs/configuration.md";
  EXPECT_EQ(Names{}, minus(documented, parser)) << "lines for options the service does not know";
}

TEST(ConfigurationReference, DesktopOptionsAreTheWordsTheAppReads) {
  auto reference = readReference();
  // The app's own modes and the words it reads or changes before handing
  // the rest on to the service.
  Names app;
  for (const char* file : {"app/core/modes.cpp", "app/extensions/command_line.cpp", "app/core/supervisor/service_args.cpp",
                           "app/core/supervisor/service.cpp", "app/core/terminals/terminal_mode.cpp",
                           "app/core/connection/service_frames.cpp", "app/core/pairing/link_pairing.cpp"})
    app.merge(matches(source(file), R"re("(--?[a-z][-a-z0-9]*)")re"));
  ASSERT_GT(app.size(), 20u);
  const Names& documented = reference.table("ombrel-desktop", kOptions);
  EXPECT_EQ(Names{}, minus(app, documented)) << "words without a line in docs/configuration.md";
  // A line may also name a service option the app hands on.
  Names service = matches(source("service/core/options.cpp"), R"re(word == "(-[-A-Za-z0-9]*)")re");
  EXPECT_EQ(Names{}, minus(documented, joined({app, service}))) << "lines for options neither program knows";
}

TEST(ConfigurationReference, TmuxOptionsAreTheOnesItsUsageShows) {
  auto reference = readReference();
  // An unknown option makes ombrel-tmux print its usage.
  ombrel::testing::ChildProcess tmux({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-h"},
                                      .environment = {},
                                      .pipeStdin = false,
                                      .inChild = {}});
  tmux.waitExit();
  std::string usage = tmux.stderrText();
  ASSERT_NE(std::string::npos, usage.find("usage: ombrel-tmux")) << usage;
  Names shown;
  for (const auto& flags : matches(usage, R"(\[-([A-Za-z0-9]+)\])"))
    for (char flag : flags) shown.insert(std::string("-") + flag);
  for (const auto& flag : matches(usage, R"(\[-([A-Za-z0-9]) [a-z-]+\])")) shown.insert("-" + flag);
  ASSERT_GT(shown.size(), 10u) << usage;
  EXPECT_EQ(shown, reference.table("ombrel-tmux", kOptions)) << usage;
}

// The names of environment variables the product sources under `folder`
// read: getenv / environment / env calls with a literal name, and every
// "OMBREL_..." or "PELK_..." literal (X atom names aside). Test code, fuzz
// targets and test data are not the product.
Names variablesReadIn(const std::string& folder, Names* allLiterals = nullptr) {
  Names names;
  std::regex skipped(R"((_test\.cpp|_itest\.cpp|/fuzz/|/testdata/|test_support|_test_|test_fixtures|/fake_))");
  std::regex product(R"(\.(cpp|hpp|c|h|inc)$)");
  for (const auto& entry : fs::recursive_directory_iterator(std::string(OMBREL_SOURCE_DIR) + "/" + folder)) {
    std::string path = entry.path().string();
    if (!entry.is_regular_file() || !std::regex_search(path, product) || std::regex_search(path, skipped)) continue;
    std::string text = readTextFile(path);
    names.merge(matches(text, R"re((?:getenv|environment|env)\(\s*"([A-Z][A-Z0-9_]*)")re"));
    for (const auto& name : matches(text, R"re((?:^|[^(])"((?:OMBREL|PELK)_[A-Z0-9_]+)")re")) names.insert(name);
    if (allLiterals) allLiterals->merge(matches(text, R"re("([A-Z][A-Z0-9_]*)")re"));
  }
  return names;
}

TEST(ConfigurationReference, EveryVariableTheProgramsReadHasALine) {
  auto reference = readReference();
  const Names& service = reference.table("ombrel-desktop-service", kEnvironment);
  const Names& desktop = reference.table("ombrel-desktop", kEnvironment);
  ASSERT_GT(service.size(), 20u);
  ASSERT_GT(desktop.size(), 10u);
  Names literals;
  Names serviceReads = joined({variablesReadIn("service", &literals), variablesReadIn("terminal", &literals)});
  Names appReads = variablesReadIn("app", &literals);
  Names sharedReads = joined({variablesReadIn("common", &literals), variablesReadIn("platform", &literals)});
  EXPECT_EQ(Names{}, minus(serviceReads, service)) << "the service's variables without a line";
  EXPECT_EQ(Names{}, minus(appReads, desktop)) << "the app's variables without a line";
  EXPECT_EQ(Names{}, minus(sharedReads, joined({service, desktop}))) << "shared code's variables without a line";
  // Every line names a variable the sources spell out.
  EXPECT_EQ(Names{}, minus(joined({service, desktop}), literals)) << "lines for variables nothing reads";
}

}  // namespace
