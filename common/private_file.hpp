#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel {

// Writes a file readable by its owner only (0600): a temporary file in the same
// folder, fsync, then a rename over the target. Creates missing parent folders
// (0700). Returns the error, or an empty error_code on success.
std::error_code writePrivate(const std::filesystem::path& path, std::span<const unsigned char> bytes);
std::error_code writePrivate(const std::filesystem::path& path, std::string_view text);

// Writes a file atomically (temporary file and rename) with the given mode.
std::error_code writeAtomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

// Removes the temporary files that writes of `path` left behind in its folder
// ("<name>.tmp-<pid>-<n>") when the process that wrote them no longer runs,
// as after a crash in the middle of a write. Returns how many were removed.
size_t removeStaleTemporaries(const std::filesystem::path& path);

// The same for temporaries named another way: removes each regular file of
// this user in `folder` whose name `writerOf` gives a writer's pid for (0 for
// a name that is no temporary) when that process no longer runs.
size_t removeStaleTemporaries(const std::filesystem::path& folder,
                              const std::function<pid_t(std::string_view name)>& writerOf);

// The pid that `digits` spells (decimal digits only), or 0.
pid_t pidFromDigits(std::string_view digits);

// Reads a whole file; an error leaves `out` empty.
std::error_code readFile(const std::filesystem::path& path, std::string& out);

}  // namespace ombrel
