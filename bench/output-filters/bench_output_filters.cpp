// Output filter figures: the cost of one filter run (an upper-casing filter
// that leaves escape sequences alone, and a filter that changes nothing) on
// an 80x24 and a 200x60 screen, in microseconds, with the fuel each run used.
// Needs wat2wasm (Debian's wabt) to build the modules. Prints figures;
// asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "terminal/service/output_filter.hpp"
#include "terminal/service/sample_filter_modules.hpp"

namespace {

using namespace pelk_tmux::output_filters;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shared upper-casing filter, eight bytes at a time where a word holds no
// ESC: how a filter written for speed does it.
const char* upper_words_body = R"(
    (local $at i32) (local $end i32) (local $x i64) (local $y i64) (local $h i64) (local $lower i64)
    (local.set $at (local.get $p))
    (local.set $end (i32.add (local.get $p) (local.get $len)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $at) (local.get $end)))
        (if (i32.le_u (i32.add (local.get $at) (i32.const 8)) (local.get $end))
          (then
            (local.set $x (i64.load (local.get $at)))
            (local.set $y (i64.xor (local.get $x) (i64.const 0x1b1b1b1b1b1b1b1b)))
            (if (i64.eqz (i64.and (i64.and (i64.sub (local.get $y) (i64.const 0x0101010101010101))
                                           (i64.xor (local.get $y) (i64.const -1)))
                                  (i64.const 0x8080808080808080)))
              (then
                (local.set $h (i64.and (local.get $x) (i64.const 0x7f7f7f7f7f7f7f7f)))
                (local.set $lower
                  (i64.and (i64.and (i64.add (local.get $h) (i64.const 0x1f1f1f1f1f1f1f1f))
                                    (i64.xor (i64.add (local.get $h) (i64.const 0x0505050505050505)) (i64.const -1)))
                           (i64.and (i64.xor (local.get $x) (i64.const -1)) (i64.const 0x8080808080808080))))
                (if (i64.ne (local.get $lower) (i64.const 0))
                  (then (i64.store (local.get $at) (i64.xor (local.get $x) (i64.shr_u (local.get $lower) (i64.const 2))))))
                (local.set $at (i32.add (local.get $at) (i32.const 8)))
                (br $next)))))
        (local.set $c (i32.load8_u (local.get $at)))
        (local.set $at (i32.add (local.get $at) (i32.const 1)))
        (if (i32.eq (local.get $c) (i32.const 27))
          (then
            (block $sequence_end
              (loop $sequence
                (br_if $sequence_end (i32.ge_u (local.get $at) (local.get $end)))
                (local.set $c (i32.load8_u (local.get $at)))
                (local.set $at (i32.add (local.get $at) (i32.const 1)))
                (br_if $sequence (i32.or (i32.eq (local.get $c) (i32.const 91))
                                         (i32.ge_u (i32.sub (local.get $c) (i32.const 64)) (i32.const 63))))))
            (br $next)))
        (if (i32.lt_u (i32.sub (local.get $c) (i32.const 97)) (i32.const 26))
          (then (i32.store8 (i32.sub (local.get $at) (i32.const 1)) (i32.sub (local.get $c) (i32.const 32)))))
        (br $next)))
    (local.get $len))";

// Rows that look like a busy terminal: coloured words, a prompt, spaces.
std::vector<std::string> screen_lines(int cols, int rows)
{
    std::mt19937 rng(7);
    static const char* words[] = {"drwxr-xr-x", "src", "main.cpp", "build", "ninja:", "[123/456]", "Compiling",
                                  "ok", "warning:", "/usr/include", "total", "42", "root"};
    std::vector<std::string> lines;
    for (int r = 0; r < rows; ++r) {
        std::string line;
        int width = 0;
        while (true) {
            std::string w = words[rng() % std::size(words)];
            if (width + static_cast<int>(w.size()) + 1 > cols)
                break;
            if (rng() % 3 == 0)
                line += "\033[" + std::to_string(31 + rng() % 6) + "m" + w + "\033[0m ";
            else
                line += w + " ";
            width += static_cast<int>(w.size()) + 1;
        }
        line += std::string(static_cast<size_t>(cols - width), ' ');
        lines.push_back(line);
    }
    return lines;
}

size_t width_of(std::string_view line)
{
    size_t width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e && line[i] != '['))
                ++i;
            continue;
        }
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            ++width;
    }
    return width;
}

struct Figures {
    double mean, median, p99;
};

Figures measure(const Filters& filters, const std::vector<std::string>& lines, int cols, int rows, int runs)
{
    FilterScreen screen;
    screen.cols = static_cast<uint16_t>(cols);
    screen.rows = static_cast<uint16_t>(rows);
    screen.widest_row = [](std::string_view out) {
        size_t widest = 0, start = 0;
        while (true) {
            size_t end = out.find('\n', start);
            widest = std::max(widest, width_of(out.substr(start, end - start)));
            if (end == std::string_view::npos)
                return widest;
            start = end + 1;
        }
    };
    std::vector<double> us;
    for (int i = 0; i < runs + 20; ++i) {
        auto t0 = Clock::now();
        auto out = filters.apply(lines, screen, "top");
        auto t1 = Clock::now();
        if (i >= 20)
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us)
        sum += v;
    return {sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/bench-output-filters-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    auto build = [&](const std::string& name, const std::string& body) {
        std::ofstream(dir / (name + ".wat")) << samples::filterModule(body);
        std::string cmd = "wat2wasm " + (dir / (name + ".wat")).string() + " -o " + (dir / (name + ".wasm")).string();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "wat2wasm failed (install Debian's wabt)\n");
            std::exit(1);
        }
    };
    build("upper", samples::kUpperCaseBody);
    build("keep", "(i32.const -1)");
    build("words", upper_words_body);

    std::printf("%-8s %-8s %10s %10s %10s %12s\n", "filter", "screen", "mean us", "median us", "p99 us", "fuel used");
    std::string reference;
    for (const char* name : {"upper", "words", "keep"}) {
        std::ofstream(dir / "filters.json") << R"({"filters": [{"wasm": ")" << name << R"(.wasm", "commands": ["top"]}]})";
        auto handle = std::make_shared<OutputFilters>();
        auto t0 = Clock::now();
        Watcher(dir / "filters.json", handle).reload();
        double load_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        auto filters = handle->snapshot();
        if (!filters) {
            std::fprintf(stderr, "the %s filter did not load\n", name);
            return 1;
        }
        for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 60}}) {
            auto lines = screen_lines(cols, rows);
            Figures f = measure(*filters, lines, cols, rows, 500);
            // Both upper-casing filters must give the same screen.
            FilterScreen check;
            check.cols = static_cast<uint16_t>(cols);
            check.rows = static_cast<uint16_t>(rows);
            auto out = filters->apply(lines, check, "top");
            if (std::string(name) == "upper" && cols == 200)
                reference = out.value_or("");
            if (std::string(name) == "words" && cols == 200 && out.value_or("") != reference)
                std::printf("words: output differs from upper\n");
            uint64_t used = fuel_per_run - filters->list()[0]->guest->fuel_left();
            char label[16];
            std::snprintf(label, sizeof label, "%dx%d", cols, rows);
            std::printf("%-8s %-8s %10.1f %10.1f %10.1f %12llu\n", name, label, f.mean, f.median, f.p99,
                        static_cast<unsigned long long>(used));
        }
        std::printf("%-8s load (manifest, validation, metering, instantiation): %.0f us\n", name, load_us);
    }
    // The interpreter alone: the same module without the injected fuel
    // checks, run directly.
    for (bool metered : {true, false}) {
        Engine engine;
        engine.fuel_metering = metered;
        std::ifstream in(dir / "upper.wasm", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto guest = Guest::create(engine, bytes);
        auto lines = screen_lines(200, 60);
        std::string input;
        for (size_t i = 0; i < lines.size(); ++i)
            input += (i ? "\n" : "") + lines[i];
        std::vector<double> us;
        for (int i = 0; i < 300; ++i) {
            auto t0 = Clock::now();
            guest->run(input, "top", 200, 60);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("upper 200x60 guest run alone, %s: median %.1f us\n", metered ? "metered" : "without fuel checks",
                    us[us.size() / 2]);
    }
    std::printf("upper: one byte per loop; words: eight bytes per loop where no ESC is among them\n");
    std::printf("target: an upper-casing filter on 200x60 under 5000 us (eight filters in one 16 ms frame)\n");
    fs::remove_all(dir);
    return 0;
}
