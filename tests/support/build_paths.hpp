#pragma once
// The build's program folder and the source folder, for test programs.
// Every test source sees this header first (the build adds it): only
// build_paths.cpp holds the checkout's paths, so the compiles of the tests
// themselves are the same in every checkout and a shared compiler cache
// serves them all.
namespace ombrel::testing {
const char* buildBinDir();
const char* buildSourceDir();
}  // namespace ombrel::testing

#define OMBREL_BIN_DIR (::ombrel::testing::buildBinDir())
#define OMBREL_SOURCE_DIR (::ombrel::testing::buildSourceDir())
