#include "terminal/service/output_filter.hpp"
#include "terminal/multiplexer/render.hpp"
#include "terminal/service/sample_filter_modules.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

using namespace pelk_tmux::output_filters;
using namespace pelk_tmux::output_filters::samples;
namespace fs = std::filesystem;

namespace {

// Replaces every "e" by "3": shows the order of two filters.
const std::string leet_body = R"(
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (if (i32.eq (i32.load8_u (i32.add (local.get $p) (local.get $i))) (i32.const 69))
          (then (i32.store8 (i32.add (local.get $p) (local.get $i)) (i32.const 51))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $len))";

const std::map<std::string, std::string> modules = {
    {"upper", filterModule(kUpperCaseBody)},
    {"leet", filterModule(leet_body)},
    {"keep", filterModule("(i32.const -1)")},
    {"same", filterModule("(local.get $len)")},
    {"forever", filterModule("(loop $l (br $l)) (i32.const 0)")},
    // Few instructions, much work: each fill writes 8 MiB.
    {"fill_forever", filterModule("(drop (memory.grow (i32.sub (i32.const 128) (memory.size)))) "
                            "(loop $l (memory.fill (i32.const 0) (i32.const 0) (i32.const 0x800000)) (br $l)) "
                            "(i32.const 0)")},
    // One row more: a line feed after the input.
    {"extra_row", filterModule("(i32.store8 (i32.add (local.get $p) (local.get $len)) (i32.const 10)) "
                         "(i32.add (local.get $len) (i32.const 1))")},
    // A first row one column wider than the screen, the other rows empty.
    {"wide", filterModule(R"(
    (block $done (loop $next
      (br_if $done (i32.gt_u (local.get $i) (local.get $cols)))
      (i32.store8 (i32.add (local.get $p) (local.get $i)) (i32.const 88))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $c (i32.const 1))
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $c) (local.get $rows)))
      (i32.store8 (i32.add (local.get $p) (local.get $i)) (i32.const 10))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (local.set $c (i32.add (local.get $c) (i32.const 1)))
      (br $next)))
    (local.get $i))")},
    // Every "x" becomes a TAB.
    {"tab", filterModule(R"(
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (if (i32.eq (i32.load8_u (i32.add (local.get $p) (local.get $i))) (i32.const 120))
          (then (i32.store8 (i32.add (local.get $p) (local.get $i)) (i32.const 9))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $len))")},
    {"too_long", filterModule("(i32.add (local.get $cap) (i32.const 1))")},
    {"below", filterModule("(i32.const -2)")},
    {"not_utf8", filterModule("(i32.store8 (local.get $p) (i32.const 255)) (local.get $len)")},
    {"trap", filterModule("(unreachable)")},
    // Writes the command name over the start of the first row.
    {"command", filterModule(R"(
    (memory.copy (local.get $p) (i32.add (local.get $p) (local.get $cap)) (local.get $cl))
    (local.get $len))")},
    // memory.grow past 8 MiB fails inside the guest instead of trapping.
    {"grow", filterModule("(if (i32.eq (memory.grow (i32.const 200)) (i32.const -1)) (then (return (i32.const -1)))) "
                    "(i32.const -2)")},
    {"imports", filterModule("(i32.const -1)", "(import \"env\" \"f\" (func))")},
    {"no_memory", filterModule("(i32.const -1)", "", "(memory 1)")},
    {"big_memory", filterModule("(i32.const -1)", "", "(memory (export \"memory\") 200)")},
    {"start", filterModule("(i32.const -1)", "(func $s unreachable) (start $s)")},
};

std::string run(const std::string& command)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0)
        throw std::runtime_error(command + ": " + out);
    return out;
}

// Display width of a captured line: SGR sequences take no room.
size_t width_of(std::string_view line)
{
    size_t width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
            while (i < line.size() && line[i] != 'm')
                ++i;
            continue;
        }
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            ++width;
    }
    return width;
}

class OutputFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrel-filters-XXXXXX";
        dir_ = mkdtemp(tmpl);
        manifest_ = dir_ / "filters.json";
        set_message_sink([this](const std::string& line) {
            std::lock_guard lock(messages_mutex_);
            messages_.push_back(line);
        });
    }
    void TearDown() override
    {
        set_message_sink(nullptr);
        fs::remove_all(dir_);
    }

    // Compiles a test module with wat2wasm into the manifest's folder.
    void build(const std::string& name, const std::string& as = "")
    {
        fs::path wasm = dir_ / (as.empty() ? name + ".wasm" : as);
        fs::create_directories(wasm.parent_path());
        fs::path wat = dir_ / (name + ".wat");
        std::ofstream(wat) << modules.at(name);
        run("wat2wasm " + wat.string() + " -o " + wasm.string());
    }

    void write_manifest(const std::string& text)
    {
        std::ofstream(manifest_) << text;
        // A new time for every write, even within the clock's resolution.
        static int tick = 0;
        fs::last_write_time(manifest_, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
    }

    std::vector<std::string> messages()
    {
        std::lock_guard lock(messages_mutex_);
        return messages_;
    }
    void clear_messages()
    {
        std::lock_guard lock(messages_mutex_);
        messages_.clear();
    }

    FilterScreen screen(uint16_t cols, uint16_t rows, const std::vector<std::string>& lines)
    {
        FilterScreen s;
        s.cols = cols;
        s.rows = rows;
        s.plain_text = [lines] {
            std::string text;
            for (const auto& l : lines)
                text += l + "\n";
            return text;
        };
        s.widest_row = [](std::string_view output) {
            size_t widest = 0;
            size_t start = 0;
            while (true) {
                size_t end = output.find('\n', start);
                widest = std::max(widest, width_of(output.substr(start, end - start)));
                if (end == std::string_view::npos)
                    break;
                start = end + 1;
            }
            return widest;
        };
        return s;
    }

    fs::path dir_;
    fs::path manifest_;
    std::mutex messages_mutex_;
    std::vector<std::string> messages_;
};

}  // namespace

TEST_F(OutputFilterTest, UpperCasingFilterChangesTheRows)
{
    build("upper");
    write_manifest(R"({"filters": [{"wasm": "upper.wasm", "commands": ["vim"]}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher watcher(manifest_, handle);
    watcher.reload();
    auto filters = handle->snapshot();
    ASSERT_TRUE(filters);
    ASSERT_EQ(filters->list().size(), 1u);

    std::vector<std::string> lines = {"\033[31mhello\033[0m world", "second", "x", "dropped"};
    auto out = filters->apply(lines, screen(20, 3, lines), "vim");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "\033[31mHELLO\033[0m WORLD\nSECOND\nX");
    // Missing lines are empty; the filter runs again on the same instance.
    out = filters->apply({"ab"}, screen(20, 2, {"ab"}), "vim");
    EXPECT_EQ(out, "AB\n");
    // Only for the commands it names, compared exactly.
    EXPECT_FALSE(filters->apply(lines, screen(20, 3, lines), "nvim"));
    EXPECT_FALSE(filters->apply(lines, screen(20, 3, lines), ""));
    EXPECT_TRUE(messages().empty());
}

TEST_F(OutputFilterTest, RunFailuresSwitchTheFilterOff)
{
    struct Case {
        std::string module;
        std::string error;
    } cases[] = {
        {"forever", "all fuel consumed by WebAssembly"},
        {"fill_forever", "all fuel consumed by WebAssembly"},
        {"extra_row", "output changed the number of viewport rows"},
        {"wide", "output exceeds the viewport width"},
        {"too_long", "output length exceeds the guest buffer capacity"},
        {"below", "out of range integral type conversion attempted"},
        {"not_utf8", "invalid utf-8 sequence at byte 0"},
        {"trap", "unreachable executed"},
    };
    std::vector<std::string> lines = {"one", "two"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        clear_messages();
        build(c.module);
        write_manifest(R"({"filters": [{"wasm": ")" + c.module + R"(.wasm", "output_regex": "o"}]})");
        auto handle = std::make_shared<OutputFilters>();
        Watcher(manifest_, handle).reload();
        auto filters = handle->snapshot();
        ASSERT_TRUE(filters);
        EXPECT_FALSE(filters->apply(lines, screen(10, 2, lines), "sh"));
        ASSERT_EQ(messages().size(), 1u);
        std::string want = "Ombrel terminal filter " + c.module + ".wasm disabled: " + c.error;
        if (c.module == "wide")
            want = "Ombrel terminal filter wide.wasm disabled: output exceeds the viewport width";
        EXPECT_EQ(messages()[0].substr(0, want.size()), want);
        // Switched off: it stays in the list but does nothing more.
        EXPECT_FALSE(filters->list()[0]->guest);
        EXPECT_FALSE(filters->apply(lines, screen(10, 2, lines), "sh"));
        EXPECT_EQ(messages().size(), 1u);
    }
}

// The width check measures rows as the render lays them out on the screen:
// a TAB near the right edge reaches the last column and no further.
TEST_F(OutputFilterTest, WidthIsMeasuredWithTheScreensColumns)
{
    struct Case {
        std::string module;
        std::vector<std::string> lines;
        bool stays_on;
    } cases[] = {
        {"tab", {"123456789x", "x"}, true},
        {"tab", {"12345678x", "abcdefghx"}, true},
        {"wide", {"one", "two"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module + " " + c.lines[0]);
        clear_messages();
        build(c.module);
        write_manifest(R"({"filters": [{"wasm": ")" + c.module + R"(.wasm", "commands": ["sh"]}]})");
        auto handle = std::make_shared<OutputFilters>();
        Watcher(manifest_, handle).reload();
        auto filters = handle->snapshot();
        ASSERT_TRUE(filters) << ::testing::PrintToString(messages());
        FilterScreen s = screen(10, 2, c.lines);
        s.widest_row = [](std::string_view output) { return pelk_tmux::render::widest_row(output, 10, 2); };
        auto out = filters->apply(c.lines, s, "sh");
        EXPECT_EQ(static_cast<bool>(out), c.stays_on);
        EXPECT_EQ(static_cast<bool>(filters->list()[0]->guest), c.stays_on);
        EXPECT_EQ(messages().empty(), c.stays_on);
        if (out) {
          EXPECT_EQ(out->find('x'), std::string::npos);
        }
    }
}

TEST_F(OutputFilterTest, FiltersThatLeaveTheScreenStayOn)
{
    for (std::string name : {"keep", "same", "grow"}) {
        SCOPED_TRACE(name);
        build(name);
        write_manifest(R"({"filters": [{"wasm": ")" + name + R"(.wasm", "commands": ["sh"]}]})");
        auto handle = std::make_shared<OutputFilters>();
        Watcher(manifest_, handle).reload();
        auto filters = handle->snapshot();
        ASSERT_TRUE(filters);
        std::vector<std::string> lines = {"a", "b"};
        EXPECT_FALSE(filters->apply(lines, screen(10, 2, lines), "sh"));
        EXPECT_FALSE(filters->apply(lines, screen(10, 2, lines), "sh"));
        EXPECT_TRUE(filters->list()[0]->guest);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(OutputFilterTest, FiltersRunInOrderAndSeeTheCommand)
{
    build("upper");
    build("leet");
    build("command");
    build("extra_row");
    write_manifest(R"({"filters": [
        {"wasm": "upper.wasm", "commands": ["top"]},
        {"wasm": "leet.wasm", "output_regex": "h[a-z]+o"},
        {"wasm": "extra_row.wasm", "commands": ["top"]},
        {"wasm": "command.wasm", "commands": ["top", "htop"], "output_regex": null}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher(manifest_, handle).reload();
    auto filters = handle->snapshot();
    ASSERT_TRUE(filters);
    ASSERT_EQ(filters->list().size(), 4u);
    std::vector<std::string> lines = {"hello there", "eee"};
    // The regular expression looks at the screen as captured, before the
    // first filter upper-cased it; the failing third filter leaves the
    // second's output in place for the fourth.
    auto out = filters->apply(lines, screen(20, 2, lines), "top");
    EXPECT_EQ(out, "topLO TH3R3\n333");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Ombrel terminal filter extra_row.wasm disabled: output changed the number of viewport rows");
}

TEST_F(OutputFilterTest, EntriesThatDoNotLoad)
{
    build("upper");
    build("upper", "sub/x.wasm");
    for (std::string name : {"imports", "no_memory", "big_memory", "start"})
        build(name);
    write_manifest(R"({"filters": [
        {"wasm": "../x.wasm", "commands": ["a"]},
        {"wasm": "/tmp/x.wasm", "commands": ["a"]},
        {"wasm": "./x.wasm", "commands": ["a"]},
        {"wasm": "x.WASM", "commands": ["a"]},
        {"wasm": "sub/x.wasm", "commands": ["a"]},
        {"wasm": "upper.wasm"},
        {"wasm": "upper.wasm", "commands": [" "]},
        {"wasm": "upper.wasm", "output_regex": ""}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher watcher(manifest_, handle);
    watcher.reload();
    auto filters = handle->snapshot();
    ASSERT_TRUE(filters);
    ASSERT_EQ(filters->list().size(), 1u);
    EXPECT_EQ(filters->list()[0]->wasm, "sub/x.wasm");
    const std::string path_error = ": wasm must be a relative .wasm path inside the manifest directory";
    const std::string name_error = ": provide a foreground command name or a nonempty output_regex";
    std::vector<std::string> want = {
        "Ombrel terminal filter ../x.wasm" + path_error,   "Ombrel terminal filter /tmp/x.wasm" + path_error,
        "Ombrel terminal filter ./x.wasm" + path_error,    "Ombrel terminal filter x.WASM" + path_error,
        "Ombrel terminal filter upper.wasm" + name_error,  "Ombrel terminal filter upper.wasm" + name_error,
        "Ombrel terminal filter upper.wasm" + name_error,
    };
    EXPECT_EQ(messages(), want);

    clear_messages();
    write_manifest(R"({"filters": [
        {"wasm": "imports.wasm", "commands": ["a"]},
        {"wasm": "no_memory.wasm", "commands": ["a"]},
        {"wasm": "big_memory.wasm", "commands": ["a"]},
        {"wasm": "missing.wasm", "commands": ["a"]},
        {"wasm": "upper.wasm", "output_regex": "("},
        {"wasm": "start.wasm", "commands": ["a"]}]})");
    watcher.reload();
    filters = handle->snapshot();
    ASSERT_TRUE(filters);
    ASSERT_EQ(filters->list().size(), 1u);  // the start function was never run
    EXPECT_EQ(filters->list()[0]->wasm, "start.wasm");
    auto got = messages();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "Ombrel terminal filter imports.wasm: terminal filters cannot import host functions or WASI");
    EXPECT_EQ(got[1], "Ombrel terminal filter no_memory.wasm: expected a memory export");
    EXPECT_EQ(got[2].rfind("Ombrel terminal filter big_memory.wasm: memory minimum size", 0), 0u) << got[2];
    EXPECT_EQ(got[3].rfind("Ombrel terminal filter missing.wasm: ", 0), 0u) << got[3];
    EXPECT_EQ(got[4].rfind("Ombrel terminal filter upper.wasm: missing ", 0), 0u) << got[4];
}

TEST_F(OutputFilterTest, ManifestErrorsKeepTheActiveFilters)
{
    build("upper");
    write_manifest(R"({"filters": [{"wasm": "upper.wasm", "commands": ["a"]}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher watcher(manifest_, handle);
    watcher.reload();
    auto before = handle->snapshot();
    ASSERT_TRUE(before);

    std::string nine = R"({"filters": [)";
    for (int i = 0; i < 9; ++i)
        nine += std::string(i ? "," : "") + R"({"wasm": "upper.wasm", "commands": ["a"]})";
    nine += "]}";
    const std::string prefix = "Ombrel terminal filters " + manifest_.string() + ": ";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {nine, "the manifest supports at most 8 filters"},
        {R"({"filters": [], "extra": 1})", "unknown field `extra`"},
        {R"({"filters": [{"wasm": "upper.wasm", "commands": ["a"], "when": 1}]})", "unknown field `when`"},
        {R"({"filter": []})", "unknown field `filter`"},
        {"{}", "missing field `filters`"},
        {"not json", ""},
        {std::string(40000, ' ') + "{}", "expected a regular file of at most 32768 bytes"},
    };
    for (const auto& c : cases) {
        clear_messages();
        write_manifest(c.text);
        watcher.reload();
        auto got = messages();
        ASSERT_EQ(got.size(), 1u) << c.text.substr(0, 40);
        EXPECT_EQ(got[0].rfind(prefix + c.error, 0), 0u) << got[0];
        EXPECT_EQ(handle->snapshot(), before);
        // The same file is not read again until it changes.
        watcher.reload();
        EXPECT_EQ(messages().size(), 1u);
    }
}

TEST_F(OutputFilterTest, ReloadSwitchesFiltersOnAgainAndRemovalClears)
{
    build("extra_row");
    write_manifest(R"({"filters": [{"wasm": "extra_row.wasm", "commands": ["a"]}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher watcher(manifest_, handle);
    watcher.reload();
    std::vector<std::string> lines = {"x"};
    handle->snapshot()->apply(lines, screen(5, 1, lines), "a");
    EXPECT_FALSE(handle->snapshot()->list()[0]->guest);

    watcher.reload();  // unchanged: still off
    EXPECT_FALSE(handle->snapshot()->list()[0]->guest);
    write_manifest(R"({"filters": [{"wasm": "extra_row.wasm", "commands": ["a"]}]})");
    watcher.reload();
    EXPECT_TRUE(handle->snapshot()->list()[0]->guest);

    fs::remove(manifest_);
    watcher.reload();
    EXPECT_FALSE(handle->snapshot());
}

TEST_F(OutputFilterTest, WatchChecksTheManifestEverySecond)
{
    build("upper");
    write_manifest(R"({"filters": [{"wasm": "upper.wasm", "commands": ["a"]}]})");
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::shared_ptr<OutputFilters> handle;
    boost::asio::co_spawn(io, OutputFilters::watch(manifest_, pool.get_executor()),
                          [&](std::exception_ptr, std::shared_ptr<OutputFilters> h) { handle = std::move(h); });
    auto until = [&](auto done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(50));
        return done();
    };
    ASSERT_TRUE(until([&] { return handle != nullptr; }));
    EXPECT_TRUE(handle->snapshot());

    fs::remove(manifest_);
    EXPECT_TRUE(until([&] { return handle->snapshot() == nullptr; }));
    write_manifest(R"({"filters": [{"wasm": "upper.wasm", "commands": ["a"]}]})");
    EXPECT_TRUE(until([&] { return handle->snapshot() != nullptr; }));

    // Dropping the handle ends the watch task.
    handle.reset();
    io.run_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(io.stopped() || io.run_for(std::chrono::milliseconds(10)) == 0);
    pool.join();
}

TEST(OutputFilterFiles, ReadFileLimits)
{
    char tmpl[] = "/tmp/ombrel-read-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "f") << "12345";
    EXPECT_EQ(read_file(dir / "f", 5), "12345");
    try {
        read_file(dir / "f", 4);
        FAIL();
    } catch (const FilterError& e) {
        EXPECT_STREQ(e.what(), "expected a regular file of at most 4 bytes");
    }
    EXPECT_THROW(read_file(dir, 100), FilterError);
    EXPECT_THROW(read_file(dir / "missing", 100), FilterError);
    fs::remove_all(dir);
}

TEST(OutputFilterGuest, ModuleLimits)
{
    char tmpl[] = "/tmp/ombrel-limits-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    auto compile = [&](const std::string& wat) {
        std::ofstream(dir / "m.wat") << wat;
        run("wat2wasm " + (dir / "m.wat").string() + " -o " + (dir / "m.wasm").string());
        std::ifstream in(dir / "m.wasm", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string exports = R"wat(
  (memory (export "memory") 1)
  (func (export "ombrel_buffer_v1") (param i32) (result i32) (i32.const 0))
  (func (export "ombrel_filter_v1") (param i32 i32 i32 i32 i32 i32) (result i32) (i32.const -1))))wat";
    std::string globals, tiny, params;
    for (int i = 0; i < 1001; ++i)
        globals += "(global i32 (i32.const 0))";
    for (int i = 0; i < 400; ++i)
        tiny += "(func)";
    for (int i = 0; i < 33; ++i)
        params += " i32";
    struct Case {
        std::string extra;
        std::string error;  // empty: loads
    } cases[] = {
        {"", ""},
        {globals, "the module has 1001 globals, more than the limit of 1000"},
        {tiny, "the module's function bodies average"},
        {"(func (param" + params + "))", "the module has 33 parameters in a function type"},
        {"(table 5000 funcref)", "table minimum size of 5000 elements exceeds the limit of 4096"},
        {"(table 1 funcref) (table 1 funcref)", "the module defines 2 tables; a filter may have one"},
    };
    Engine engine;
    for (const auto& c : cases) {
        std::string bytes = compile("(module " + c.extra + exports);
        if (c.error.empty()) {
            EXPECT_NO_THROW(Guest::create(engine, bytes));
            continue;
        }
        try {
            Guest::create(engine, bytes);
            ADD_FAILURE() << "loaded: " << c.error;
        } catch (const FilterError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    // A mistyped export is refused with the interpreter's own words.
    std::string bytes = compile(R"wat((module (memory (export "memory") 1)
  (func (export "ombrel_buffer_v1") (param i64) (result i32) (i32.const 0))
  (func (export "ombrel_filter_v1") (param i32 i32 i32 i32 i32 i32) (result i32) (i32.const -1))))wat");
    EXPECT_THROW(Guest::create(engine, bytes), FilterError);
    EXPECT_THROW(Guest::create(engine, "not wasm"), FilterError);
    fs::remove_all(dir);
}

// The capture of a real ombrel-tmux pane, as the render loop takes it, runs
// through an upper-casing filter.
TEST_F(OutputFilterTest, UpperCasesACapturedPane)
{
    const std::string tmux = std::string(OMBREL_BIN_DIR) + "/ombrel-tmux";
    if (access(tmux.c_str(), X_OK) != 0)
        GTEST_SKIP() << "ombrel-tmux is not built";
    build("upper");
    write_manifest(R"({"filters": [{"wasm": "upper.wasm", "output_regex": "hello"}]})");
    auto handle = std::make_shared<OutputFilters>();
    Watcher(manifest_, handle).reload();
    auto filters = handle->snapshot();
    ASSERT_TRUE(filters);

    std::string socket = (dir_ / "sock").string();
    std::string base = tmux + " -S " + socket + " -f /dev/null ";
    run(base + "new-session -d -s f -x 30 -y 4 \"printf '\\033[1;32mhello\\033[0m world'; exec sleep 30\"");
    std::string captured;
    ombrel::testing::eventually([&] {
        captured = run(base + "capture-pane -p -e -t f");
        return captured.find("world") != std::string::npos;
    });
    run(base + "kill-server");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
        size_t nl = captured.find('\n', start);
        lines.push_back(captured.substr(start, nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    ASSERT_FALSE(lines.empty());
    auto out = filters->apply(lines, screen(30, 4, lines), "sleep");
    ASSERT_TRUE(out) << captured;
    // Letters are upper-cased, escape sequences left alone.
    EXPECT_NE(out->find("m" "HELLO\033["), std::string::npos) << *out;
    EXPECT_NE(out->find("WORLD"), std::string::npos) << *out;
    EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 3);
    EXPECT_TRUE(messages().empty());
}
