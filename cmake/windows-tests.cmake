# The unit tests of the Windows build, run by ctest through Wine (the toolchain file's emulator).
# GoogleTest is built from Debian's sources with the cross compiler.
if(NOT NV_TESTS)
  return()
endif()

enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE ${NV_TEST_CODE_OPTIMIZATION})
target_compile_options(gtest_main PRIVATE ${NV_TEST_CODE_OPTIMIZATION})
include(GoogleTest)

file(GLOB_RECURSE NV_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_test.cc)
# Tests that need the local servers (cpp-httplib, which Debian has for the host only) run in the
# Linux suite only; the end-to-end tests cover the Windows HTTP client through the program.
set(NV_LINUX_ONLY_TESTS
  src/oauth2/browser_login_test.cc
  src/support/http_client_test.cc
)
foreach(test ${NV_LINUX_ONLY_TESTS})
  list(REMOVE_ITEM NV_UNIT_TESTS ${CMAKE_SOURCE_DIR}/${test})
endforeach()
add_executable(unit_tests ${NV_UNIT_TESTS})
target_compile_options(unit_tests PRIVATE ${NV_TEST_CODE_OPTIONS})
target_link_libraries(unit_tests PRIVATE nv_test_support nvcore GTest::gtest GTest::gtest_main)
target_link_options(unit_tests PRIVATE -static)
set_target_properties(unit_tests PROPERTIES UNITY_BUILD ${NV_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 10)
# internal_token_test copies nv_tool_standin.exe from beside unit_tests.exe.
add_dependencies(unit_tests nv_tool_standin)
# Listed when ctest runs rather than at build time, so that building needs no Wine.
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120)

# Makes the Wine prefix of the end-to-end run trust the test CA (scripts/wine-prefix.sh).
add_executable(nv_trust_ca ${CMAKE_SOURCE_DIR}/tools/trust_ca/main.cc)
target_compile_options(nv_trust_ca PRIVATE ${NV_WARNINGS})
target_link_libraries(nv_trust_ca PRIVATE crypt32)
target_link_options(nv_trust_ca PRIVATE -static)

# Plays "which" and the internal token tool for the Windows program's tests: the unit tests and the
# end-to-end run under Wine (which finds it beside norvane_mcp_cli.exe) copy it as which.exe and
# nvtool.exe beside the Play it acts out (tests/support/tool_standin.h). wmain,
# so that the C runtime splits the command line into UTF-16 arguments.
add_executable(nv_tool_standin ${CMAKE_SOURCE_DIR}/tools/tool_standin/main.cc)
target_compile_options(nv_tool_standin PRIVATE ${NV_WARNINGS} -municode)
target_include_directories(nv_tool_standin PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_options(nv_tool_standin PRIVATE -static -municode)
