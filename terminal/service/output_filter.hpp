// Output filters: the user's WebAssembly modules, listed in "filters.json",
// that may rewrite a pane's visible rows before a viewer sees them. Modules
// run in wabt's interpreter with a fuel counter we inject into their code,
// capped memory, no imports and no start function.
#pragma once

#include <boost/asio.hpp>

#include "terminal/service/output_filter_guest.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pelk_tmux::output_filters {

namespace asio = boost::asio;

// What a capture gives the filters besides its lines.
struct FilterScreen {
    uint16_t cols = 0;
    uint16_t rows = 0;
    // The captured screen's plain text (asked at most once per apply).
    std::function<std::string()> plain_text;
    // Parses a filter's output with the pane's styles into rows and gives
    // the widest row's display width.
    std::function<size_t(std::string_view output)> widest_row;
};

struct Filter {
    std::string wasm;  // as written in the manifest; names the filter
    std::vector<std::string> commands;
    std::shared_ptr<re2::RE2> output_regex;
    mutable std::mutex mutex;
    mutable std::unique_ptr<Guest> guest;  // empty once switched off
};

class Filters {
public:
    explicit Filters(std::vector<std::unique_ptr<Filter>> filters) : filters_(std::move(filters)) {}

    // Passes a capture through the matching filters in order. `lines` are the
    // capture's raw lines (SGR sequences included), `command` the pane's
    // foreground command (empty when tmux reports none). Returns the text
    // whose rows replace the screen's rows, or nothing when no filter
    // changed the screen. Failing filters are switched off and named on
    // standard error; they never fail the capture.
    std::optional<std::string> apply(const std::vector<std::string>& lines, const FilterScreen& screen,
                                     std::string_view command) const;

    const std::vector<std::unique_ptr<Filter>>& list() const { return filters_; }
    bool empty() const { return filters_.empty(); }

private:
    std::vector<std::unique_ptr<Filter>> filters_;
};

// The current filter list, replaced whole by each reload.
class OutputFilters {
public:
    // Loads the manifest once on the blocking executor, then checks it every
    // second from a task on the caller's executor for as long as the handle
    // lives.
    static asio::awaitable<std::shared_ptr<OutputFilters>> watch(std::filesystem::path manifest,
                                                                 asio::any_io_executor blocking);

    // The current list, or nothing when no filter is loaded.
    std::shared_ptr<const Filters> snapshot() const;

    void install(std::shared_ptr<const Filters> filters);

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Filters> filters_;
};

// Checks the manifest and reloads it when its time or size changed.
class Watcher {
public:
    Watcher(std::filesystem::path manifest, std::shared_ptr<OutputFilters> filters)
        : manifest_(std::move(manifest)), filters_(std::move(filters))
    {
    }

    void reload();

private:
    std::shared_ptr<const Filters> load(const Manifest& manifest) const;

    std::filesystem::path manifest_;
    std::optional<std::filesystem::file_time_type> seen_time_;
    std::optional<uintmax_t> seen_size_;
    std::shared_ptr<OutputFilters> filters_;
};

// Reads a regular file of at most limit bytes; throws FilterError.
std::string read_file(const std::filesystem::path& path, size_t limit);

// Where the filters' messages go: a line on standard error unless a test
// replaces it.
void set_message_sink(std::function<void(const std::string&)> sink);
void message(const std::string& line);

}  // namespace pelk_tmux::output_filters
