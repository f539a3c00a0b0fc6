#include "terminal/service/output_filter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/json_reading.hpp"


namespace pelk_tmux::output_filters {

namespace {

std::mutex sink_mutex;
std::function<void(const std::string&)> sink;

std::string_view trim(std::string_view s)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Plain components only: no root, no "." and no "..", and the extension
// "wasm" exactly.
bool plain_wasm_path(const std::string& text)
{
    std::filesystem::path path(text);
    if (text.empty() || path.has_root_path() || path.extension() != ".wasm")
        return false;
    for (const auto& part : path) {
        if (part == "." || part == ".." || part.empty())
            return false;
    }
    return true;
}

std::optional<size_t> invalid_utf8_at(std::string_view text)
{
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return i;
        i += len;
    }
    return std::nullopt;
}

}  // namespace

// --- Messages ------------------------------------------------------------------

void set_message_sink(std::function<void(const std::string&)> s)
{
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
}

void message(const std::string& line)
{
    std::lock_guard lock(sink_mutex);
    if (sink) {
        sink(line);
        return;
    }
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// --- Manifest ----------------------------------------------------------------

Manifest Manifest::parse(std::string_view text)
{
    nlohmann::json doc;
    try {
        doc = ombrel::readJsonOrThrow(text);
    } catch (const nlohmann::json::exception& e) {
        throw FilterError(e.what());
    }
    if (!doc.is_object())
        throw FilterError("invalid type: expected a manifest object");
    Manifest manifest;
    bool have_filters = false;
    for (auto& [key, value] : doc.items()) {
        if (key != "filters")
            throw FilterError("unknown field `" + key + "`, expected `filters`");
        if (!value.is_array())
            throw FilterError("invalid type for `filters`: expected an array");
        have_filters = true;
        for (auto& entry : value) {
            if (!entry.is_object())
                throw FilterError("invalid type: expected a filter object");
            FilterSpec spec;
            bool have_wasm = false;
            for (auto& [k, v] : entry.items()) {
                if (k == "wasm") {
                    if (!v.is_string())
                        throw FilterError("invalid type for `wasm`: expected a string");
                    spec.wasm = v.get<std::string>();
                    have_wasm = true;
                } else if (k == "commands") {
                    if (!v.is_array())
                        throw FilterError("invalid type for `commands`: expected an array of strings");
                    for (auto& c : v) {
                        if (!c.is_string())
                            throw FilterError("invalid type for `commands`: expected an array of strings");
                        spec.commands.push_back(c.get<std::string>());
                    }
                } else if (k == "output_regex") {
                    if (v.is_null())
                        continue;
                    if (!v.is_string())
                        throw FilterError("invalid type for `output_regex`: expected a string or null");
                    spec.output_regex = v.get<std::string>();
                } else {
                    throw FilterError("unknown field `" + k + "`, expected one of `wasm`, `commands`, `output_regex`");
                }
            }
            if (!have_wasm)
                throw FilterError("missing field `wasm`");
            manifest.filters.push_back(std::move(spec));
        }
    }
    if (!have_filters)
        throw FilterError("missing field `filters`");
    return manifest;
}

std::string read_file(const std::filesystem::path& path, size_t limit)
{
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec)
        throw FilterError(ec.message());
    if (!std::filesystem::is_regular_file(status))
        throw FilterError("expected a regular file of at most " + std::to_string(limit) + " bytes");
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw FilterError(ec.message());
    if (size > limit)
        throw FilterError("expected a regular file of at most " + std::to_string(limit) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FilterError(std::strerror(errno));
    std::string data(limit + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(limit + 1));
    if (in.bad())
        throw FilterError(std::strerror(errno));
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > limit)
        throw FilterError("file grew past the size limit");
    return data;
}

// --- Filters -------------------------------------------------------------------

std::optional<std::string> Filters::apply(const std::vector<std::string>& lines, const FilterScreen& screen,
                                          std::string_view command) const
{
    std::optional<std::string> plain;
    std::optional<std::string> joined;
    std::optional<std::string> pending;  // output of the last filter that changed the screen

    for (const auto& filter : filters_) {
        if (!filter->commands.empty() &&
            std::find(filter->commands.begin(), filter->commands.end(), command) == filter->commands.end())
            continue;
        if (filter->output_regex) {
            if (!plain)
                plain = screen.plain_text ? screen.plain_text() : std::string();
            if (!RE2::PartialMatch(*plain, *filter->output_regex))
                continue;
        }
        std::lock_guard lock(filter->mutex);
        if (!filter->guest)
            continue;

        if (!pending && !joined) {
            joined.emplace();
            for (size_t i = 0; i < screen.rows; ++i) {
                if (i > 0)
                    joined->push_back('\n');
                if (i < lines.size())
                    joined->append(lines[i]);
            }
        }
        const std::string& input = pending ? *pending : *joined;
        if (input.size() > max_input_bytes)
            continue;

        try {
            auto output = filter->guest->run(input, command, screen.cols, screen.rows);
            if (!output || *output == input)
                continue;
            if (auto at = invalid_utf8_at(*output))
                throw FilterError("invalid utf-8 sequence at byte " + std::to_string(*at));
            size_t count = static_cast<size_t>(std::count(output->begin(), output->end(), '\n')) + 1;
            if (count != screen.rows)
                throw FilterError("output changed the number of viewport rows");
            if (screen.widest_row && screen.widest_row(*output) > screen.cols) {
                message("Ombrel terminal filter " + filter->wasm + " disabled: output exceeds the viewport width");
                filter->guest.reset();
                continue;
            }
            pending = std::move(*output);
        } catch (const FilterError& e) {
            message("Ombrel terminal filter " + filter->wasm + " disabled: " + e.what());
            filter->guest.reset();
        } catch (const std::exception& e) {
            message("Ombrel terminal filter " + filter->wasm + " disabled: " + e.what());
            filter->guest.reset();
        }
    }
    return pending;
}

// --- Loading and watching ----------------------------------------------------------

std::shared_ptr<const Filters> OutputFilters::snapshot() const
{
    std::shared_lock lock(mutex_);
    if (!filters_ || filters_->empty())
        return nullptr;
    return filters_;
}

void OutputFilters::install(std::shared_ptr<const Filters> filters)
{
    std::unique_lock lock(mutex_);
    filters_ = std::move(filters);
}

std::shared_ptr<const Filters> Watcher::load(const Manifest& manifest) const
{
    Engine engine;
    std::vector<std::unique_ptr<Filter>> loaded;
    auto folder = manifest_.parent_path();
    for (const auto& spec : manifest.filters) {
        try {
            bool blank = std::any_of(spec.commands.begin(), spec.commands.end(),
                                     [](const std::string& c) { return trim(c).empty(); });
            if (blank || (spec.commands.empty() && !spec.output_regex) || (spec.output_regex && spec.output_regex->empty()))
                throw FilterError("provide a foreground command name or a nonempty output_regex");
            if (!plain_wasm_path(spec.wasm))
                throw FilterError("wasm must be a relative .wasm path inside the manifest directory");
            auto filter = std::make_unique<Filter>();
            filter->wasm = spec.wasm;
            filter->commands = spec.commands;
            if (spec.output_regex) {
                RE2::Options options;
                options.set_log_errors(false);
                auto re = std::make_shared<re2::RE2>(*spec.output_regex, options);
                if (!re->ok())
                    throw FilterError(re->error());
                filter->output_regex = std::move(re);
            }
            std::string bytes = read_file(folder / spec.wasm, max_module_bytes);
            filter->guest = Guest::create(engine, bytes);
            loaded.push_back(std::move(filter));
        } catch (const std::exception& e) {
            message("Ombrel terminal filter " + spec.wasm + ": " + e.what());
        }
    }
    return std::make_shared<const Filters>(std::move(loaded));
}

void Watcher::reload()
{
    std::error_code ec;
    auto status = std::filesystem::status(manifest_, ec);
    if (ec || !std::filesystem::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            message("Ombrel terminal filters " + manifest_.string() + ": " + ec.message());
            return;
        }
        if (seen_time_) {
            seen_time_.reset();
            seen_size_.reset();
            filters_->install(std::make_shared<const Filters>(std::vector<std::unique_ptr<Filter>>{}));
        }
        return;
    }
    auto time = std::filesystem::last_write_time(manifest_, ec);
    if (ec) {
        message("Ombrel terminal filters " + manifest_.string() + ": " + ec.message());
        return;
    }
    uintmax_t size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(manifest_, ec) : 0;
    if (ec) {
        message("Ombrel terminal filters " + manifest_.string() + ": " + ec.message());
        return;
    }
    if (seen_time_ == time && seen_size_ == size)
        return;
    seen_time_ = time;
    seen_size_ = size;

    Manifest manifest;
    try {
        manifest = Manifest::parse(read_file(manifest_, max_manifest_bytes));
        if (manifest.filters.size() > max_filters)
            throw FilterError("the manifest supports at most " + std::to_string(max_filters) + " filters");
    } catch (const std::exception& e) {
        message("Ombrel terminal filters " + manifest_.string() + ": " + e.what());
        return;
    }
    filters_->install(load(manifest));
}

namespace {

// Coroutines take their state as parameters (kept in their own frames), never
// through lambda captures.
asio::awaitable<void> reload_now(std::shared_ptr<Watcher> watcher)
{
    watcher->reload();
    co_return;
}

// One reload on the blocking executor, awaited from the caller's context.
asio::awaitable<void> reload_on(std::shared_ptr<Watcher> watcher, asio::any_io_executor blocking)
{
    // The caller's context may have nothing else to do while the reload runs
    // elsewhere; keep it from running out of work meanwhile.
    auto guard = asio::make_work_guard(co_await asio::this_coro::executor);
    co_await asio::co_spawn(blocking, reload_now(std::move(watcher)), asio::use_awaitable);
}

asio::awaitable<void> watch_task(std::weak_ptr<OutputFilters> handle, std::shared_ptr<Watcher> watcher,
                                 asio::any_io_executor blocking)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // Only the watcher itself still holds the handle: nobody uses it.
        if (handle.use_count() <= 1)
            co_return;
        try {
            co_await reload_on(watcher, blocking);
        } catch (const std::exception& e) {
            message(std::string("Ombrel terminal filters: ") + e.what());
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<OutputFilters>> OutputFilters::watch(std::filesystem::path manifest,
                                                                     asio::any_io_executor blocking)
{
    auto filters = std::make_shared<OutputFilters>();
    auto watcher = std::make_shared<Watcher>(std::move(manifest), filters);
    try {
        co_await reload_on(watcher, blocking);
    } catch (const std::exception& e) {
        message(std::string("Ombrel terminal filters: ") + e.what());
        co_return filters;
    }
    asio::co_spawn(co_await asio::this_coro::executor, watch_task(filters, watcher, blocking), asio::detached);
    co_return filters;
}

}  // namespace pelk_tmux::output_filters
