// The pack builder: finding it, running it and reading its result line.
#include <signal.h>
#include <sys/stat.h>

#include "app/packs/builder.hpp"
#include "app/packs/child.hpp"
#include "app/packs/test_support.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

TEST(SafeFileStem, KeepsLettersDigitsAndThreeMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"My Pack (1)", "My-Pack--1"},
      {"..hidden..", "hidden"},
      {"!!!", "pack"},
      {"", "pack"},
      {"Caf\u00e9 \u00dcber_v2.1", "Caf\u00e9-\u00dcber_v2.1"},
      {"\u6625\u306e\u68ee", "\u6625\u306e\u68ee"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "!bcd", std::string(63, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, safe_file_stem(c.in)) << c.in;
}

TEST(ResultLine, IsTheLastJsonObjectLine) {
  EXPECT_EQ(2, (*result_line("progress 1\n{\"ok\":true,\"n\":1}\n  {\"ok\":true,\"n\":2}  \nbye\n"))["n"]);
  EXPECT_EQ(1, (*result_line("{\"n\":1}\n[1,2]\n\"text\"\n{broken\n"))["n"]);
  EXPECT_FALSE(result_line("only words\n[1]\n"));
  EXPECT_FALSE(result_line(""));
}

// A builder script of the test's own, run as the builder.
class BuilderRun : public ::testing::Test {
 protected:
  std::vector<std::string> script(const std::string& body) {
    fs::path file = dir / ("builder-" + std::to_string(++count) + ".sh");
    write_file(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return {file.string()};
  }
  std::variant<Built, Refused> run(const std::string& body) {
    fs::remove_all(dir / "built");
    fs::create_directories(dir / "built");
    write_file(dir / "input.jpg", "picture");
    return run_builder(script(body), dir / "input.jpg", dir / "built/input.ombrel", dir / "built");
  }
  std::vector<std::string> errors(const std::variant<Built, Refused>& result) {
    if (auto* refused = std::get_if<Refused>(&result)) return refused->errors;
    return {"(built)"};
  }
  ScratchDir dir;
  int count = 0;
};

TEST_F(BuilderRun, ReadsTheResultLineAndTheArgumentsItWasGiven) {
  auto result = run(
      "echo \"args: $*\" >&2\n"
      "[ \"$NO_COLOR\" = 1 ] || exit 3\n"
      "printf x > \"$4\"\n"
      "echo working\n"
      "echo '{\"ok\":true,\"id\":\"forest\",\"name\":\"Forest\",\"version\":\"1.2\",\"bytes\":1,"
      "\"sha256\":\"ab\",\"items\":[\"bg:1\",7,\"bg:2\"],\"warnings\":[\"big\"]}'\n"
      "echo trailing words");
  ASSERT_TRUE(std::holds_alternative<Built>(result)) << errors(result)[0];
  const Built& built = std::get<Built>(result);
  EXPECT_EQ("forest", built.id);
  EXPECT_EQ("Forest", built.name);
  EXPECT_EQ("1.2", built.version);
  EXPECT_EQ(1u, built.bytes);
  EXPECT_EQ((std::vector<std::string>{"bg:1", "bg:2"}), built.items);
  EXPECT_EQ((std::vector<std::string>{"big"}), built.warnings);
  // Without "path", the output the app asked for.
  EXPECT_EQ(fs::canonical(dir / "built/input.ombrel"), built.path);
}

TEST_F(BuilderRun, FailuresGiveTheirSentences) {
  struct Case {
    std::string body;
    std::vector<std::string> errors;
  } cases[] = {
      {"exit 0", {"The pack builder failed: it printed no result"}},
      {"echo '  first problem' >&2; echo '  the reason  ' >&2; echo '' >&2; exit 1",
       {"The pack builder failed: the reason"}},
      {"echo '{\"ok\":false}'", {"The pack builder refused it without saying why."}},
      {"echo '{\"ok\":\"yes\",\"errors\":[\"a\",1,\"b\"]}'", {"a", "b"}},
      // The exit status is not looked at once there is a result line.
      {"printf x > \"$4\"; echo '{\"ok\":true}'; exit 9", {"(built)"}},
      // The pack must be a file the builder wrote into its own folder.
      {"echo '{\"ok\":true,\"path\":\"/etc/passwd\"}'",
       {"The pack builder named a pack file outside its own folder, so it wasn't sent."}},
      {"ln -s /etc/passwd \"$4\"; echo '{\"ok\":true}'",
       {"The pack builder named a pack file outside its own folder, so it wasn't sent."}},
      {"echo '{\"ok\":true,\"path\":\"../input.jpg\"}'",
       {"The pack builder named a pack file outside its own folder, so it wasn't sent."}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.errors, errors(run(c.body))) << c.body;
}

TEST_F(BuilderRun, AProgramThatCannotStartIsReported) {
  fs::create_directories(dir / "built");
  auto result = run_builder({(dir / "missing").string()}, dir / "in", dir / "built/in.ombrel", dir / "built");
  EXPECT_EQ((std::vector<std::string>{"Couldn't run the pack builder: No such file or directory"}), errors(result));
}

TEST(BuilderLookup, TheEnvironmentNamesAFileElseTheRuntimeBesideTheApp) {
  ScratchDir dir;
  fs::path bin = dir / "bin";
  write_file(bin / "ombrel-runtime", "#!/bin/sh\n");
  ::setenv("OMBREL_PACK_BIN", dir.path().c_str(), 1);  // a folder: ignored
  EXPECT_EQ(std::optional<std::string>(kBuilderMissing), Builder::find(bin).missing());
  write_file(bin / "ombrel-pack.js", "");
  auto found = Builder::find(bin);
  ASSERT_TRUE(found.command);
  EXPECT_EQ((std::vector<std::string>{(bin / "ombrel-runtime").string(), (bin / "ombrel-pack.js").string()}),
            *found.command);
  write_file(dir / "share/ombrel/ombrel-pack.js", "");
  EXPECT_EQ((bin / "../share/ombrel/ombrel-pack.js").string(), Builder::find(bin).command->at(1));
  ::setenv("OMBREL_PACK_BIN", kTestBuilder.c_str(), 1);
  EXPECT_EQ((std::vector<std::string>{kTestBuilder}), *Builder::find(bin).command);
  ::unsetenv("OMBREL_PACK_BIN");
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing

namespace ombrel_desktop::packs::testing {
namespace {

TEST_F(BuilderRun, ProgramsLeftRunningByTheBuilderDoNotHoldItsResult) {
  auto begin = std::chrono::steady_clock::now();
  auto result = run("sleep 600 &\nprintf x > \"$4\"; echo '{\"ok\":true,\"name\":\"n\"}'");
  EXPECT_TRUE(std::holds_alternative<Built>(result));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

// A program the builder left in a session of its own is out of reach of the
// group kill and keeps the builder's output open: the result line it gave
// before it ended is enough.
// The script that leaves such a program: it writes the program's process id
// to `ready` once it runs in its own session.
std::string detached(const fs::path& ready, const std::string& streams, const std::string& program = "sleep 600") {
  return "setsid sh -c 'echo $$ > \"" + ready.string() + ".new\"; mv \"" + ready.string() + ".new\" \"" +
         ready.string() + "\"; exec " + program + "' " + streams + " &\nwhile [ ! -s \"" + ready.string() +
         "\" ]; do sleep 0.01; done\n";
}

// Ends the program a test left running.
void end_detached(const fs::path& ready) {
  std::string pid = read_text(ready);
  if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

TEST_F(BuilderRun, ADetachedProgramHoldingTheOutputDoesNotHoldTheResult) {
  const fs::path ready = dir / "detached.pid";
  auto begin = std::chrono::steady_clock::now();
  auto result = run(detached(ready, "") + "printf x > \"$4\"; echo '{\"ok\":true,\"name\":\"n\"}'");
  end_detached(ready);
  ASSERT_TRUE(std::holds_alternative<Built>(result)) << errors(result)[0];
  EXPECT_EQ("n", std::get<Built>(result).name);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

// A program left writing without end: the result line given before it still
// counts, and with none the job ends once the output passes its limit.
TEST_F(BuilderRun, AProgramLeftFloodingTheOutputKeepsOnlyTheLinesThatCount) {
  struct Case {
    std::string before, streams;
    std::vector<std::string> errors;
  } cases[] = {
      {"printf x > \"$4\"; echo '{\"ok\":true,\"name\":\"n\"}'; echo 'a last word' >&2\n", "", {"(built)"}},
      {"echo 'a last word' >&2\n", "", {"The pack builder failed: it wrote more than 64 MiB of output"}},
      {"", ">&2", {"The pack builder failed: it wrote more than 64 MiB of output"}},
  };
  for (const auto& c : cases) {
    const fs::path ready = dir / "flooding.pid";
    fs::remove(ready);
    // The flood starts once the builder has said what it says. (Its end by
    // the time limit would say "it took too long", or the last error line.)
    auto result = run(c.before + detached(ready, c.streams, "yes \"more output\""));
    EXPECT_EQ(c.errors, errors(result)) << c.before << c.streams;
    // With its pipe closed, the program ends by itself.
    std::string pid = read_text(ready);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(ombrel::testing::eventually([&] { return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0; }))
        << c.before << c.streams;
    end_detached(ready);
  }
}

// Downloads and the catalog read curl's messages once it ended: a program it
// left holding them is waited for only until the limit.
TEST(ChildOutput, ProgramsLeftHoldingTheOutputAreWaitedForUntilTheLimit) {
  ScratchDir dir;
  const fs::path ready = dir / "detached.pid";
  Child::Options options;
  options.arguments = {"/bin/sh", "-c", "echo said >&2\n" + detached(ready, ">&2") + "exit 7"};
  options.capture_stderr = true;
  auto started = Child::start(options);
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child& child = std::get<Child>(started);
  std::optional<int> code;
  ASSERT_TRUE(ombrel::testing::eventually([&] { return (code = std::get<std::optional<int>>(child.poll())).has_value(); }));
  EXPECT_EQ(7, *code);
  EXPECT_TRUE(child.output_open());
  auto begin = std::chrono::steady_clock::now();
  child.finish_output(begin + 1s);
  auto waited = std::chrono::steady_clock::now() - begin;
  end_detached(ready);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ("said\n", child.take_stderr());
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
