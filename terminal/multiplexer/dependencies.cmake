# Libraries of the multiplexer driver beyond the project-wide ones.
# Sets OMBREL_MUX_LIBS.
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(OMBREL_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# kitty images and placements, key names, rendered rows
list(APPEND OMBREL_MUX_LIBS PNG::PNG ZLIB::ZLIB PkgConfig::OMBREL_UTF8PROC)
