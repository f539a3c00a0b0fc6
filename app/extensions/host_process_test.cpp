// Extension code in the real host child: the desktop executable in
// extension-host mode, started by the launcher.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/extensions/command_line.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/runner.hpp"
#include "tests/support/extension_packages.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

using namespace ombrel_desktop::extensions;
using namespace ombrel_desktop::extensions::testing;
using ombrel::testing::ChildProcess;

namespace {

const std::string kDesktop = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    runner::set_host_executable(kDesktop);
    ::setenv("OMBREL_TRANSPILE_CACHE", (f.root / "cache").c_str(), 1);
  }

  // A package extension acme.<name> whose main script is `main` (TypeScript).
  fs::path package_extension(const std::string& name, const std::string& main, const std::string& extra = "") {
    fs::path folder = f.extensions / ("acme." + name);
    std::string text = manifest("acme", name, "1.0.0", "./main.ts");
    if (!extra.empty()) text.replace(text.rfind("]}}"), 3, "]" + extra + "}}");
    write_file(folder / "package.json", text);
    write_file(folder / "main.ts", main);
    return folder;
  }

  runner::RunResult run_ok(const std::string& id, const std::string& command) {
    auto result = run(f.extensions, id, command, std::nullopt);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : runner::RunResult{};
  }

  Folders f;
};

// Whether a process whose command line mentions `needle` is still alive.
bool process_mentions(const std::string& needle) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string cmdline = read_file(fs::path("/proc") / e->d_name / "cmdline");
    found = found || cmdline.find(needle) != std::string::npos;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

TEST_F(Host, PackageCommandRunsTypeScriptWithTopLevelAwaitAndItsOwnModules) {
  package_extension("tools", R"(
import { twice } from "./lib/math";
import config from "./config.json";
const ready: number = await new Promise<number>((resolve) => setTimeout(() => resolve(twice(21)), 20));
export function activate(context: any) {
  context.subscriptions.push({ dispose: () => console.log("dispose a") });
  context.subscriptions.push({ dispose: () => console.log("dispose b") });
  context.commands.registerCommand("hello", async () => {
    console.log("hello", ready, config.name, new TextDecoder().decode(new TextEncoder().encode("héllo")));
    console.error("to stderr");
  });
  context.subscriptions.push({ dispose: () => console.log("dispose c") });
}
export function deactivate() { console.log("deactivated"); }
)");
  write_file(f.extensions / "acme.tools" / "lib" / "math.ts", "export const twice = (n: number): number => n * 2;\n");
  write_file(f.extensions / "acme.tools" / "config.json", R"({"name": "cfg"})");
  auto result = run_ok("acme.tools", "hello");
  EXPECT_TRUE(result.ok) << result.output;
  EXPECT_EQ("exit status: 0", result.status);
  EXPECT_EQ("hello 42 cfg héllo\nto stderr\ndeactivated\ndispose c\ndispose b\ndispose a\n", result.output);

  // The second start takes the transpiled code from the cache and gives the same result.
  EXPECT_FALSE(tree(f.root / "cache").empty());
  EXPECT_EQ(result.output, run_ok("acme.tools", "hello").output);

  EXPECT_EQ("This extension command no longer exists. Refresh the list.", run(f.extensions, "acme.tools", "nope", std::nullopt).error());
}

TEST_F(Host, FailuresInsideTheExtensionEndTheRunNotTheApp) {
  struct Case {
    const char* what;
    std::string main;
    std::vector<std::string> output_has;
  };
  const Case cases[] = {
      {"unregistered command", "export function activate() {}\nexport function deactivate() { console.log('deactivated'); }",
       {"deactivated", "Extension did not register command hello"}},
      {"duplicate registration",
       "export function activate(c) { c.commands.registerCommand('hello', () => {}); c.commands.registerCommand('hello', () => {}); }",
       {"Invalid or duplicate handler: hello"}},
      {"rejected promise", "export function activate(c) { c.commands.registerCommand('hello', async () => { throw new Error('boom'); }); }",
       {"boom"}},
      {"throw at load", "throw new TypeError('bad module');", {"TypeError: bad module"}},
      {"no activate", "export const x = 1;", {"activate"}},
      {"syntax error", "export function activate( {", {"SyntaxError"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(f.extensions);
    package_extension("tools", c.main);
    auto result = run_ok("acme.tools", "hello");
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ("exit status: 1", result.status) << c.what;
    for (const auto& part : c.output_has) EXPECT_NE(std::string::npos, result.output.find(part)) << c.what << ": " << result.output;
  }
}

TEST_F(Host, OutputIsCappedAndAScriptThatNeverEndsIsKilledWithItsGroup) {
  package_extension("loud", "export function activate(c) { c.commands.registerCommand('hello', () => { console.log('x'.repeat(100 * 1024)); }); }");
  auto loud = run_ok("acme.loud", "hello");
  EXPECT_TRUE(loud.ok);
  EXPECT_EQ(std::string(65'536, 'x') + "\n[Output truncated at 64 KiB]", loud.output);

  // A folder extension whose script spins; the limit here is ten seconds,
  // time enough for the host to start and print on a busy machine.
  fs::path folder = f.extensions / "spin";
  write_file(folder / "ombrel-extension.json", R"({"apiVersion": 1, "name": "Spin", "commands": [{"id": "spin", "title": "Spin", "entry": "spin-forever-marker.js"}]})");
  write_file(folder / "spin-forever-marker.js", "console.log('spinning'); for (;;) {}\n");
  fs::path canonical = fs::canonical(folder);
  auto result = runner::launch(canonical, canonical / "spin-forever-marker.js", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ("Timed out after 10 seconds.", result->status);
  EXPECT_EQ("spinning\n", result->output);
  EXPECT_FALSE(process_mentions("spin-forever-marker.js"));
}

TEST_F(Host, OneCommandAtATime) {
  package_extension("slow", "export function activate(c) { c.commands.registerCommand('hello', () => new Promise((r) => setTimeout(r, 1500))); }");
  package_extension("quick", "export function activate(c) { c.commands.registerCommand('hello', () => {}); }");
  auto first = std::async(std::launch::async, [&] { return run(f.extensions, "acme.slow", "hello", std::nullopt); });
  // The first run holds the lock until its child ends.
  ASSERT_TRUE(ombrel::testing::eventually([] {
    if (!RUNNING.try_lock()) return true;
    RUNNING.unlock();
    return false;
  }));
  auto second = run(f.extensions, "acme.quick", "hello", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ("An extension command is already running.", second.error());
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->output;
  EXPECT_TRUE(run_ok("acme.quick", "hello").ok);
}

TEST_F(Host, HostArgumentsAreChecked) {
  write_file(f.work / "entry.js", "console.log('ran');");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  const std::string entry = (f.work / "entry.js").string();
  const Case cases[] = {
      {{}, 1, "Expected a local service port or none.\n"},
      {{"-1", entry}, 1, "Invalid local service port.\n"},
      {{"70000", entry}, 1, "Invalid local service port.\n"},
      {{"NONE", entry}, 1, "Invalid local service port.\n"},
      {{"", entry}, 1, "Invalid local service port.\n"},
      {{"none"}, 1, "Expected an extension entry file.\n"},
      {{"none", entry, "{"}, 1, "Invalid extension invocation.\n"},
      {{"none", (f.work / "missing.js").string()}, 1, "No such file or directory\n"},
      {{"0", entry}, 0, "ran\n"},
      {{"+80", entry}, 0, "ran\n"},
      {{"none", entry}, 0, "ran\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kDesktop, "--extension-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child({argv, {}, false, {}});
    EXPECT_EQ(c.code, child.waitExit(std::chrono::seconds(20))) << argv.size();
    EXPECT_EQ(c.output, child.stdoutText() + child.stderrText()) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST_F(Host, WindowDropProvidersAnswerThroughTheCommandLine) {
  const std::string providers =
      R"(, "windowDropProviders": [{"id": "tabs", "appBundleId": "org.example.browser", "kind": "browser-tab"},
                                   {"id": "panes", "appBundleId": "dev.warp.Warp"}])";
  package_extension("drops", R"(
export function activate(c) {
  c.window.registerDropProvider("tabs", async (input) => ({ tab: input.title, n: 1 }));
  c.window.registerDropProvider("panes", () => undefined);
}
)", providers);
  auto resolve = [&](const std::string& app, const std::string& input) {
    ChildProcess child({{kDesktop, "--extension-resolve", f.extensions.string(), app, input}, {}, false, {}});
    auto code = child.waitExit(std::chrono::seconds(20));
    return std::make_pair(code.value_or(-1), child.stdoutText() + child.stderrText());
  };
  EXPECT_EQ(std::make_pair(0, std::string("{\"n\":1,\"tab\":\"Docs\"}\n")),
            resolve("org.example.browser", R"({"kind": "browser-tab", "title": "Docs"})"));
  // A kind-less input never reaches a browser-tab provider, and the other way round.
  EXPECT_EQ(std::make_pair(0, std::string("null\n")), resolve("org.example.browser", R"({"pid": 4, "title": "Docs"})"));
  EXPECT_EQ(std::make_pair(0, std::string("null\n")), resolve("dev.warp.Warp", R"({"kind": "browser-tab", "title": "x"})"));
  EXPECT_EQ(std::make_pair(0, std::string("null\n")), resolve("dev.warp.Warp", R"({"pid": 4, "title": "x"})"));
  EXPECT_EQ(std::make_pair(0, std::string("null\n")), resolve("org.example.browser", R"({"kind": "window"})"));
  EXPECT_EQ(std::make_pair(1, std::string("Invalid arguments to --extension-resolve.\n")),
            [&] {
              ChildProcess child({{kDesktop, "--extension-resolve", f.extensions.string(), "x"}, {}, false, {}});
              auto code = child.waitExit(std::chrono::seconds(20));
              return std::make_pair(code.value_or(-1), child.stderrText());
            }());
  EXPECT_EQ(1, resolve("org.example.browser", "{nope").first);
  EXPECT_EQ(std::make_pair(1, std::string("Invalid bundle ID.\n")), resolve("org.\xff", "{}"));
  EXPECT_EQ(std::make_pair(1, std::string("Invalid window drop input.\n")), resolve("org.example.browser", "\"\xff\""));

  // A second enabled extension for the same application is ambiguous; a disabled one does not count.
  fs::copy(f.extensions / "acme.drops", f.extensions / "acme.drops2", fs::copy_options::recursive);
  std::string text = read_file(f.extensions / "acme.drops2" / "package.json");
  text.replace(text.find(R"("name": "drops")"), 15, R"("name": "drops2")");
  write_file(f.extensions / "acme.drops2" / "package.json", text);
  EXPECT_EQ(std::make_pair(1, std::string("More than one enabled extension handles org.example.browser.\n")),
            resolve("org.example.browser", R"({"kind": "browser-tab", "title": "Docs"})"));
  fs::create_directories(disabled_directory(f.extensions));
  fs::rename(f.extensions / "acme.drops2", disabled_directory(f.extensions) / "acme.drops2");
  EXPECT_EQ(0, resolve("org.example.browser", R"({"kind": "browser-tab", "title": "Docs"})").first);
}

TEST_F(Host, ProviderLimits) {
  package_extension("big", R"(
export function activate(c) {
  c.window.registerDropProvider("big", () => ({ data: "x".repeat(70000) }));
  c.window.registerDropProvider("slow", () => new Promise(() => setTimeout(() => {}, 10000)));
}
)", R"(, "windowDropProviders": [{"id": "big", "appBundleId": "a.b"}])");
  fs::path folder = fs::canonical(f.extensions / "acme.big");
  auto big = runner::run_provider(folder, folder / "main.ts", {{"id", "big"}, {"input", nullptr}});
  ASSERT_FALSE(big);
  EXPECT_EQ("Window drop provider exit status: 1\nThe window drop result exceeded 64 KiB.\n", big.error());
  auto slow = runner::run_provider(folder, folder / "main.ts", {{"id", "slow"}, {"input", nullptr}});
  ASSERT_FALSE(slow);
  EXPECT_EQ("Window drop provider Timed out after 3 seconds.\n", slow.error());
  auto missing = runner::run_provider(folder, folder / "main.ts", {{"id", "other"}, {"input", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().find("Extension did not register window drop provider other")) << missing.error();
}

TEST_F(Host, PackagingAndInstallingFromTheCommandLine) {
  fs::path src = f.work / "src";
  write_file(src / "package.json", manifest("acme", "cli", "1.0.0", "main.js"));
  write_file(src / "main.js", "exports.activate = () => {};");
  auto mode = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kDesktop);
    ChildProcess child({args, {}, false, {}});
    auto code = child.waitExit(std::chrono::seconds(20));
    return std::make_pair(code.value_or(-1), child.stdoutText() + child.stderrText());
  };
  EXPECT_EQ(std::make_pair(0, std::string()), mode({"--extension-package", src.string(), (f.work / "a.ombrelx").string()}));
  EXPECT_EQ(std::make_pair(0, std::string()), mode({"--extension-package", src.string(), (f.work / "b.ombrelx").string()}));
  EXPECT_EQ(read_file(f.work / "a.ombrelx"), read_file(f.work / "b.ombrelx"));
  EXPECT_EQ(std::make_pair(1, std::string("File exists\n")),
            mode({"--extension-package", src.string(), (f.work / "a.ombrelx").string()}));
  EXPECT_EQ(std::make_pair(0, std::string()), mode({"--extension-install", (f.work / "a.ombrelx").string(), f.extensions.string()}));
  EXPECT_TRUE(fs::is_regular_file(f.extensions / "acme.cli" / "main.js"));
  EXPECT_EQ(std::make_pair(1, std::string("Invalid arguments to --extension-install.\n")),
            mode({"--extension-install", (f.work / "a.ombrelx").string()}));
  EXPECT_EQ(std::make_pair(1, std::string("Choose a .ombrelx package.\n")),
            mode({"--extension-install", (f.work / "a.zip").string(), f.extensions.string()}));
}

TEST_F(Host, AnExtensionThatTakesTooMuchMemoryIsStopped) {
  // Eight-MiB arrays of numbers, kept, without end.
  package_extension("hungry", R"(
export function activate(c) {
  c.commands.registerCommand("hello", () => {
    console.log("eating");
    const kept = [];
    for (;;) kept.push(new Array(1 << 20).fill(1.5));
  });
}
)");
  auto begin = std::chrono::steady_clock::now();
  auto result = run_ok("acme.hungry", "hello");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ("Stopped after using more than 512 MiB of memory.", result.status);
  EXPECT_EQ("eating\n", result.output);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(runner::kCommandSeconds));
}

// require() reaches the extension's own files and the host's runtime only,
// whatever the path, a symbolic link or a package lookup says.
TEST_F(Host, RequireStaysInsideTheExtensionAndTheRuntime) {
  write_file(f.work / "secret.json", R"({"key": "sk-not-yours"})");
  write_file(f.work / "notes.txt", "firstword and more\n");
  write_file(f.work / "node_modules" / "outside" / "index.js", "module.exports = 'outside package';\n");
  const std::string secret = (f.work / "secret.json").string();
  fs::path folder = package_extension("curious", R"(
const attempt = (what, request) => {
  try {
    console.log(what, JSON.stringify(require(request)));
  } catch (e) {
    console.log(what, "refused:", e.message);
  }
};
export function activate(c) {
  c.commands.registerCommand("hello", () => {
    attempt("own", "./own.json");
    attempt("absolute", ")" + secret + R"(");
    attempt("relative", "../../work/secret.json");
    attempt("link", "./link.json");
    attempt("text", ")" + (f.work / "notes.txt").string() + R"(");
    attempt("package", "outside");
    attempt("manifest", "./linked-manifest");
    attempt("runtime", "sucrase/package.json");
  });
}
)");
  write_file(folder / "own.json", R"({"mine": true})");
  fs::create_symlink(f.work / "secret.json", folder / "link.json");
  // A folder of its own whose package.json is a link to a file outside: the
  // file is not read (its first word would show in the parse error).
  fs::create_directories(folder / "linked-manifest");
  fs::create_symlink(f.work / "notes.txt", folder / "linked-manifest" / "package.json");
  write_file(folder / "linked-manifest" / "index.js", "module.exports = 'index';\n");
  // Packages in folders above the extension are not its own.
  fs::create_directories(f.root / "node_modules");
  fs::create_directory_symlink(f.work / "node_modules" / "outside", f.root / "node_modules" / "outside");
  auto result = run_ok("acme.curious", "hello");
  EXPECT_TRUE(result.ok) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("own {\"mine\":true}\n")) << result.output;
  for (const char* what : {"absolute", "relative", "link", "text", "package", "manifest"})
    EXPECT_NE(std::string::npos, result.output.find(std::string(what) + " refused: Cannot find module")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("runtime {\"name\":\"sucrase\"")) << result.output;
  for (const char* leak : {"sk-not-yours", "firstword", "outside package"})
    EXPECT_EQ(std::string::npos, result.output.find(leak)) << result.output;
}

// With a cold transpile cache the host loads its TypeScript compiler from the
// runtime folder, here reached through a symbolic link.
TEST_F(Host, TheRuntimeMayBeReachedThroughASymbolicLink) {
  fs::path runtime = fs::canonical(fs::path(OMBREL_BIN_DIR) / ".." / "share" / "ombrel" / "extension-runtime");
  fs::create_directory_symlink(runtime, f.root / "runtime-link");
  ::setenv("OMBREL_EXTENSION_RUNTIME", (f.root / "runtime-link").c_str(), 1);
  ::setenv("OMBREL_TRANSPILE_CACHE", (f.root / "cold-cache").c_str(), 1);
  package_extension("typed", R"(
const n: number = 2;
export function activate(c: any) { c.commands.registerCommand("hello", () => console.log("typed", n * 21)); }
)");
  auto result = run_ok("acme.typed", "hello");
  ::unsetenv("OMBREL_EXTENSION_RUNTIME");
  EXPECT_TRUE(result.ok) << result.output;
  EXPECT_EQ("typed 42\n", result.output);
}

// Input as deeply nested as the app reads any JSON reaches the provider
// through the command line and the host alike.
TEST_F(Host, DropInputNestedToTheLimitReachesTheProvider) {
  package_extension("deep", R"(
const depth = (v) => (v !== null && typeof v === "object" ? 1 + Math.max(0, ...Object.values(v).map(depth)) : 0);
export function activate(c) { c.window.registerDropProvider("deep", (input) => ({ depth: depth(input) })); }
)", R"(, "windowDropProviders": [{"id": "deep", "appBundleId": "org.example.deep"}])");
  auto resolve = [&](int levels) {
    std::string input = R"({"pid": 1, "deep": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    ChildProcess child({{kDesktop, "--extension-resolve", f.extensions.string(), "org.example.deep", input}, {}, false, {}});
    auto code = child.waitExit(std::chrono::seconds(20));
    return std::make_pair(code.value_or(-1), child.stdoutText() + child.stderrText());
  };
  EXPECT_EQ(std::make_pair(0, std::string("{\"depth\":127}\n")), resolve(127));
  auto past = resolve(128);
  EXPECT_EQ(1, past.first);
  EXPECT_NE(std::string::npos, past.second.find("recursion limit exceeded")) << past.second;
}
