#pragma once
// Where the supervised instances' pid and log files live, and how a pid found
// in one is judged before the app adopts or stops that process.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_desktop::service {

// A helper program next to the app executable; the bare name when the
// executable's folder is unknown.
std::filesystem::path sidecar(const std::string& name);

// FNV-1a 64-bit hash of `bytes` as 16 lowercase hexadecimal digits.
std::string fnv1a64Hex(std::string_view bytes);

// The folder of pid and log files: "dev.brevant.ombrel.mac" in the per-user
// temporary folder, created owner-only on demand. None when there is no
// per-user temporary folder or the folder cannot be made.
std::optional<std::filesystem::path> runFilesDirectory();

// <folder>/<name>-<hash of the program path>.pid (or ".log"); none without the folder.
std::optional<std::filesystem::path> pid_file_for(const std::string& name, const std::filesystem::path& program);
std::optional<std::filesystem::path> log_file_for(const std::string& name, const std::filesystem::path& program);

// A pid as a pid file holds it: decimal, surrounding white space and one
// leading "+" allowed, at most 32 bits; none for anything else.
std::optional<uint32_t> parsePid(std::string_view text);

// The pid in a pid file, or none when it is missing, unreadable or unparsable.
std::optional<uint32_t> readPidFile(const std::filesystem::path& path);

// True when `pid` is a copy of `program` run by this user that no running app
// supervises any more: its executable (read from /proc) is `program` and its
// parent is the init process, or some other process that is not the app
// executable `app`. Anything that cannot be read means no.
bool isOrphanedCopy(uint32_t pid, const std::filesystem::path& program, const std::filesystem::path& app);

// True while the process exists (a liveness signal succeeds or is refused only
// for lack of permission).
bool processExists(uint32_t pid);

}  // namespace ombrel_desktop::service
