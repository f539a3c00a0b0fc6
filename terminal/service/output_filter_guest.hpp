// One filter module instantiated in wabt's interpreter, with the fuel
// counter injected into its code. Kept free of C++20 so that it can be built
// against wabt's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelk_tmux::output_filters {

// Limits of the manifest, the modules and one run.
inline constexpr size_t max_filters = 8;
inline constexpr size_t max_manifest_bytes = 32768;
inline constexpr size_t max_module_bytes = 2097152;
inline constexpr size_t max_input_bytes = 524288;
inline constexpr size_t buffer_headroom = 65536;
inline constexpr uint64_t fuel_per_run = 2000000;
inline constexpr uint64_t max_memory_bytes = 0x800000;
inline constexpr uint64_t max_table_elements = 4096;

// A failure with the text that goes into the filter's message.
class FilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of "filters.json".
struct FilterSpec {
    std::string wasm;
    std::vector<std::string> commands;
    std::optional<std::string> output_regex;
};

// The content of "filters.json".
struct Manifest {
    std::vector<FilterSpec> filters;

    // Decodes the manifest's JSON text; throws FilterError.
    static Manifest parse(std::string_view text);
};

// Settings of the interpreter, chosen once per load.
struct Engine {
    size_t max_globals = 1000;
    size_t max_functions = 10000;
    size_t max_tables = 100;
    size_t max_element_segments = 1000;
    size_t max_memories = 1;
    size_t max_data_segments = 1000;
    size_t max_params = 32;
    size_t max_results = 32;
    size_t min_code_section_for_average = 1000;
    size_t min_average_body = 40;
    // Charge fuel at function entries and loop heads. Only measurements
    // turn it off; a filter always runs metered.
    bool fuel_metering = true;
};

// One instance of a filter module with its own store; memory and globals
// keep their contents from one run to the next.
class Guest {
public:
    // Checks and instantiates a module; throws FilterError.
    static std::unique_ptr<Guest> create(const Engine& engine, std::string_view module_bytes);
    ~Guest();

    // Runs the module on one screen's input. Nothing when it leaves the
    // screen as it is (-1); otherwise its output. Throws FilterError.
    std::optional<std::string> run(std::string_view input, std::string_view command, uint16_t columns,
                                   uint16_t rows);

    // Fuel left after the last run.
    uint64_t fuel_left() const;

    struct State;

private:
    explicit Guest(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace pelk_tmux::output_filters
