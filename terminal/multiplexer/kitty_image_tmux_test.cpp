// Kitty images from a real ombrel-tmux pane: a program prints a chunked PNG
// transfer, a placement at the cursor and Unicode placeholders; a control
// client's output and "%ombrel-kitty" lines fill the pane's image store, and
// the captured screen gives the image layer.
#include "terminal/multiplexer/kitty_image.hpp"
#include "terminal/multiplexer/pane_scanners.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelk_tmux;
namespace fs = std::filesystem;

namespace {

const std::string tmux_binary = std::string(OMBREL_BIN_DIR) + "/ombrel-tmux";

std::string run(const std::vector<std::string>& argv)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    // Built before forking: the child of a threaded process only execs.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// A control-mode client whose output lines are read on a thread.
class ControlClient {
public:
    ControlClient(const std::string& socket, const std::string& session)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(tmux_binary.c_str(), tmux_binary.c_str(), "-u", "-S", socket.c_str(), "-C", "attach", "-t",
                  session.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    cv_.notify_all();
                }
            }
            close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~ControlClient()
    {
        close(stdin_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
    }

    std::optional<std::string> next(std::chrono::seconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !lines_.empty() || ended_; }) || lines_.empty())
            return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

struct CapturedRun {
    std::string text;
    std::optional<uint32_t> fg;
    std::optional<uint8_t> fg_palette;
};

// Just enough of the captured line format for this test: text and the
// foreground colours set by 38;5;n, 38;2;r;g;b, 39 and 0.
std::vector<CapturedRun> parse_capture_line(const std::string& line)
{
    std::vector<CapturedRun> runs(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\033' || i + 1 >= line.size() || line[i + 1] != '[') {
            runs.back().text.push_back(line[i]);
            continue;
        }
        size_t end = line.find('m', i);
        std::string params = line.substr(i + 2, end - i - 2);
        i = end;
        std::vector<int> v;
        size_t at = 0;
        while (at <= params.size()) {
            size_t semi = params.find(';', at);
            std::string f = params.substr(at, semi - at);
            v.push_back(f.empty() ? 0 : std::stoi(f));
            if (semi == std::string::npos)
                break;
            at = semi + 1;
        }
        CapturedRun next;
        next.fg = runs.back().fg;
        next.fg_palette = runs.back().fg_palette;
        for (size_t k = 0; k < v.size(); ++k) {
            if (v[k] == 0 || v[k] == 39) {
                next.fg.reset();
                next.fg_palette.reset();
            } else if (v[k] == 38 && k + 2 < v.size() && v[k + 1] == 5) {
                next.fg_palette = static_cast<uint8_t>(v[k + 2]);
                next.fg = 1;  // some colour; the palette index names the image
                k += 2;
            } else if (v[k] == 38 && k + 4 < v.size() && v[k + 1] == 2) {
                next.fg = static_cast<uint32_t>(v[k + 2] << 16 | v[k + 3] << 8 | v[k + 4]);
                next.fg_palette.reset();
                k += 4;
            }
        }
        runs.push_back(next);
    }
    return runs;
}

std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

}  // namespace

TEST(KittyImagesFromTmux, ChunkedPngPlacementAndPlaceholders)
{
    if (access(tmux_binary.c_str(), X_OK) != 0)
        GTEST_SKIP() << "ombrel-tmux is not built";
    char tmpl[] = "/tmp/ombrel-kitty-tmux-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::string socket = (dir / "sock").string();
    setenv("LC_ALL", "C.UTF-8", 1);

    // What the pane's program prints: image 7 in three chunks, shown with
    // placeholders (U=1, 4 x 2 cells); image 8 placed at the cursor.
    std::string pixels(40 * 20 * 3, '\x33');
    std::string png = kitty::encode_base64(*kitty::encode_png(pixels, 40, 20, 3));
    size_t third = png.size() / 3 / 4 * 4;
    std::string out;
    auto apc = [&](const std::string& body) { out += "\033_G" + body + "\033\\"; };
    apc("a=T,U=1,c=4,r=2,f=100,i=7,q=2,m=1;" + png.substr(0, third));
    apc("m=1;" + png.substr(third, third));
    apc("m=0;" + png.substr(2 * third));
    out += "\033[3;6H\033[38;5;7m";
    for (int col = 0; col < 4; ++col)
        out += utf8(kitty::placeholder_char) + utf8(kitty::diacritic(1)) + utf8(kitty::diacritic(col));
    out += "\033[39m\033[10;20H";
    apc("a=T,f=100,i=8,q=2;" + png);
    out += "\033[20;1Hdone";
    std::ofstream(dir / "out.bin", std::ios::binary) << out;
    std::ofstream(dir / "pane.sh") << "while [ ! -f " << (dir / "go").string() << " ]; do sleep 0.05; done\n"
                                   << "cat " << (dir / "out.bin").string() << "\nexec sleep 60\n";

    std::string pane = run({tmux_binary, "-u", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-P", "-F",
                            "#{pane_id}", "-s", "k", "-x", "80", "-y", "24", "sh " + (dir / "pane.sh").string()});
    ASSERT_FALSE(pane.empty());
    pane.pop_back();
    {
        ControlClient client(socket, "k");
        // The program prints once the client is attached: its attach
        // command has been answered.
        std::optional<std::string> line;
        while ((line = client.next()) && line->rfind("%end", 0) != 0) {
        }
        ASSERT_TRUE(line) << "the control client did not attach";
        std::ofstream(dir / "go") << "";

        kitty::Images images;
        kitty::Parser parser;
        const std::string prefix = "%output " + pane + " ";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while ((images.bitmaps().size() < 2 || images.placements().empty()) && std::chrono::steady_clock::now() < deadline) {
            auto line = client.next();
            if (!line)
                break;
            if (line->rfind(prefix, 0) == 0) {
                for (const auto& packet : parser.feed(std::string_view(*line).substr(prefix.size())))
                    images.apply(packet);
            } else if (auto placement = control::kitty_placement(*line)) {
                EXPECT_EQ("%" + std::to_string(placement->pane), pane);
                images.apply_placement(*placement);
            }
        }
        ASSERT_EQ(images.bitmaps().size(), 2u);
        EXPECT_EQ(images.bitmaps().at(7).virtual_placement, (kitty::VirtualSize{4, 2}));
        EXPECT_EQ(*images.bitmaps().at(8).png_base64, png);
        ASSERT_EQ(images.placements().size(), 1u);
        // 40 x 20 pixels in 16 x 32 pixel cells, at the cursor (column 19, row 9).
        EXPECT_EQ(images.placements()[0], (kitty::Placement{8, 19, 9, 3, 1, false}));

        std::string captured;
        ombrel::testing::eventually([&] {
            captured = run({tmux_binary, "-u", "-S", socket, "capture-pane", "-p", "-e", "-t", pane});
            return captured.find("done") != std::string::npos;
        });
        std::vector<std::vector<CapturedRun>> rows;
        size_t start = 0;
        while (rows.size() < 24) {
            size_t nl = captured.find('\n', start);
            rows.push_back(parse_capture_line(captured.substr(start, nl - start)));
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
        kitty::Layer layer = images.visible(rows, 24, 80, kitty::ScreenMode::Main);
        auto json = kitty::to_json_value(layer);
        ASSERT_EQ(layer.images.size(), 2u) << json.dump().substr(0, 300);
        EXPECT_EQ(layer.images[0].id, 7u);
        EXPECT_EQ(layer.images[1].id, 8u);
        ASSERT_EQ(layer.spans.size(), 2u) << json["spans"].dump();
        EXPECT_EQ(layer.spans[0], (kitty::Span{7, 2, 5, 1, 0, 4}));
        EXPECT_EQ(layer.spans[1], (kitty::Span{8, 9, 19, 0, 0, 3}));
        EXPECT_EQ(json["spans"][0].dump(), R"({"col":5,"count":4,"image":7,"image_col":0,"image_row":1,"row":2})");
    }
    run({tmux_binary, "-S", socket, "kill-server"});
    fs::remove_all(dir);
}
