# Tests of the product information, the archive writer, signatures and the
# patch generator.
project_gtest(packages_archive_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packages_version_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/packages_writer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/packages_signature_test.cpp
  LIBRARIES upk_archive)

project_gtest(packages_patch_test LABEL updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packages_patch_test.cpp
  LIBRARIES upk_diff BZip2::BZip2)
