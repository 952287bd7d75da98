# Patch generator: suffix sorting of the old file through libdivsufsort
# (the 64-bit variant for old files of 2 GiB and more).
pkg_check_modules(DIVSUFSORT REQUIRED IMPORTED_TARGET libdivsufsort libdivsufsort64)
add_library(upk_diff STATIC make_patch.cpp)
target_include_directories(upk_diff PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
find_package(BZip2 REQUIRED)
target_link_libraries(upk_diff PUBLIC upk_patch PkgConfig::DIVSUFSORT BZip2::BZip2)
