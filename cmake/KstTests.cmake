# kst_test(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest program linked with JUCE (zv_juce), registered with CTest.
if(KST_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kst_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kst_test_support zv_juce GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${name} PRIVATE KST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
