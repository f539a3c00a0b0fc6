#pragma once
// The build's program folder and the source folder, for test programs.
// Every test source sees this header first (the build adds it): only
// build_paths.cpp holds the checkout's paths, so the compiles of the tests
// themselves are the same in every checkout and a shared compiler cache
// serves them all. (Global names: this header must add no namespace that a
// test's own `using` could make ambiguous.)
const char* ombrel_test_build_bin_dir();
const char* ombrel_test_build_source_dir();

#define OMBREL_BIN_DIR (::ombrel_test_build_bin_dir())
#define OMBREL_SOURCE_DIR (::ombrel_test_build_source_dir())
