#pragma once
// Fixed facts about the app that every part of it shares.

namespace ombrel_desktop {

inline constexpr const char* kProductName = "Ombrel Desktop";
inline constexpr const char* kExecutableName = "ombrel-desktop";
inline constexpr const char* kVersion = "0.1.32";
// Names the instance lock file and the terminal sync scope.
inline constexpr const char* kIdentifier = "dev.brevant.ombrel.desktop";
// The kind of build: the build tree is the local development build, the one
// that records Ghost Casts; OMBREL_LOCAL_BUILD=OFF makes a live-only build.
#ifdef OMBREL_LOCAL_BUILD
inline constexpr const char* kBuildIdentifier = "dev.brevant.ombrel.desktop.local";
#else
inline constexpr const char* kBuildIdentifier = kIdentifier;
#endif
inline constexpr const char* kServiceProgram = "ombrel-desktop-service";
inline constexpr const char* kMainInstance = "ombrel-desktop-service";
inline constexpr const char* kDisplayInstance = "ombrel-streamer";
inline constexpr const char* kDisplayLegacyName = "ombrel-display";

}  // namespace ombrel_desktop
