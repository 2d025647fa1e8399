# Test helpers shared by tests/ and the site host's own tests.
find_package(GTest REQUIRED)
include(GoogleTest)

# qxr_add_gtest(NAME src1.cpp [src2.cpp ...] [LIBS extra...]): one test binary, one CTest
# entry per test case. Links the library's internal archive, the test kit and the platform
# layer, so tests reach internals without a second copy of the library.
function(qxr_add_gtest name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qxrdevice_testkit_internal qxrdevice_internal
                        ${QXR_PLATFORM_INTERNAL} GTest::gtest GTest::gtest_main GTest::gmock
                        qxr_warnings ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QXR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QXR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
