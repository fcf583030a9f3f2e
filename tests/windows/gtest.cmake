# GoogleTest for the cross build, from the sources Debian's libgtest-dev puts in
# /usr/src/googletest; its own CMake file gives the names (GTest::gtest, GTest::gtest_main)
# the Linux build gets from find_package.
set(CORVELL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${CORVELL_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${CORVELL_GTEST_SOURCE} "
                      "(script/bootstrap installs libgtest-dev)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CORVELL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
