#pragma once
// Running extension code: always in a child process of this executable in
// extension-host mode, in its own process group, killed with the group at
// the time limit.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

// One extension command at a time per app process.
extern std::mutex RUNNING;

namespace runner {

struct RunResult {
  bool ok = false;
  std::string status;
  std::string output;
};

nlohmann::ordered_json to_json(const RunResult& result);

inline constexpr size_t kOutputLimit = 65'536;
inline constexpr int kCommandSeconds = 30;
inline constexpr int kProviderSeconds = 3;
// The memory an extension host may hold before it is stopped.
inline constexpr uint64_t kMemoryLimit = 512ull << 20;
// The levels a window drop invocation adds around the provider's input
// ({"provider": {"input": ...}}), which may itself nest as deeply as any JSON
// the app reads.
inline constexpr size_t kInvocationLevels = 2;

// The executable started in host mode: this process's own, unless a test
// program names the desktop executable instead.
std::filesystem::path host_executable();
void set_host_executable(std::filesystem::path path);

// Starts the host child on `entry` in `folder` and waits for it, at most `timeout_seconds`.
Result<RunResult> launch(const std::filesystem::path& folder, const std::filesystem::path& entry,
                         std::optional<uint16_t> port, const std::optional<nlohmann::json>& invocation,
                         int timeout_seconds);

Result<RunResult> run_command(const std::filesystem::path& folder, const std::filesystem::path& entry,
                              std::optional<uint16_t> port, std::string_view command);

// The provider's JSON answer; `provider` is {"id", "input"}.
Result<nlohmann::json> run_provider(const std::filesystem::path& folder, const std::filesystem::path& entry,
                                    const nlohmann::json& provider);

// Removes the transpile cache's temporaries ("<key>.tmp-<pid>") that a host
// killed in the middle of a write left behind.
void remove_stale_cache_temporaries();

// The host mode: runs the extension and exits the process.
[[noreturn]] void run_host(int argc, char** argv);

}  // namespace runner

// Runs command `command` of the enabled extension `id`.
Result<runner::RunResult> run(const std::filesystem::path& extensions, std::string_view id, std::string_view command,
                              std::optional<uint16_t> port);

}  // namespace ombrel_desktop::extensions
