# Product information, the archive writer and signatures.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(upk_archive PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/product_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp)
target_link_libraries(upk_archive PUBLIC PkgConfig::SODIUM)
