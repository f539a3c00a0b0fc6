# Libraries of the multiplexer driver beyond the project-wide ones.
# Sets OMBREL_MUX_LIBS; other areas of this folder append to it.
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(wabt REQUIRED)
pkg_check_modules(OMBREL_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(OMBREL_RE2 REQUIRED IMPORTED_TARGET re2)

# kitty images, placements and output filters
list(APPEND OMBREL_MUX_LIBS PNG::PNG ZLIB::ZLIB wabt::wabt PkgConfig::OMBREL_UTF8PROC PkgConfig::OMBREL_RE2)

# wabt's interpreter headers do not build as C++20; the one file that uses
# them is built as C++17.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/output_filter_guest.cpp PROPERTIES COMPILE_OPTIONS -std=gnu++17)
