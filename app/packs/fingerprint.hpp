#pragma once
// A cheap fingerprint of a folder's visible files: names, sizes and
// modification times (no contents), hashed with SipHash-1-3.
#include <cstdint>
#include <filesystem>

namespace ombrel_desktop::packs {

// Walks at most 4096 entries; hidden entries (names starting with ".") are skipped.
uint64_t fingerprint(const std::filesystem::path& folder);

}  // namespace ombrel_desktop::packs
