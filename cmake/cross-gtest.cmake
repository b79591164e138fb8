# GoogleTest for a cross target. Debian's libgtest-dev holds host objects
# only, so build the sources from the googletest package with the target's
# compiler. Provides GTest::gtest and GTest::gtest_main like find_package.
set(CROSS_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
  "GoogleTest sources built for the cross target")
if(NOT EXISTS ${CROSS_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${CROSS_GTEST_SOURCE_DIR}; install the googletest package")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)

# Our -Werror is for our code; gtest's own warnings on a new target are not
# ours to fix.
get_directory_property(_gtest_saved_options COMPILE_OPTIONS)
set(_gtest_options ${_gtest_saved_options})
list(REMOVE_ITEM _gtest_options -Werror)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_gtest_options}")
add_subdirectory(${CROSS_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_gtest_saved_options}")

# Only the code under test needs the release flags; gtest itself builds in
# half the time unoptimised, and it is the longest file of the cross build.
target_compile_options(gtest PRIVATE -O0)
target_compile_options(gtest_main PRIVATE -O0)
