# One static library per module: include/<module>/ is public, src/ is private, tests/ holds the
# module's unit tests. Test folders named after a CTest label (gui, keyring, openstack, s3) build a
# separate executable carrying that label, so the fast set can run alone.
set(NALVO_TEST_LABELS gui keyring openstack s3)

function(nalvo_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  nalvo_module_tests(${name} TEST_DEPS ${M_TEST_DEPS})
endfunction()

# Adds <name>_tests (unlabelled) and <name>_<label>_tests for each label folder that exists.
function(nalvo_module_tests name)
  cmake_parse_arguments(T "" "" "TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB unit_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(unit_sources)
    nalvo_test_executable(${name}_tests "" ${name} "${T_TEST_DEPS}" ${unit_sources})
  endif()
  foreach(label ${NALVO_TEST_LABELS})
    file(GLOB labelled CONFIGURE_DEPENDS ${dir}/${label}/*.cpp)
    if(labelled)
      nalvo_test_executable(${name}_${label}_tests ${label} ${name} "${T_TEST_DEPS}" ${labelled})
    endif()
  endforeach()
endfunction()

function(nalvo_test_executable target label lib deps)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${lib} ${deps} nalvo_testing GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    NALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NALVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(label)
    set(props LABELS ${label})
    # A label whose tests need running services names the CTest fixture that starts them once
    # per run (NALVO_FIXTURE_<label>, set by the module); its tests then run one at a time.
    if(NALVO_FIXTURE_${label})
      list(APPEND props FIXTURES_REQUIRED ${NALVO_FIXTURE_${label}} RESOURCE_LOCK ${NALVO_FIXTURE_${label}})
    endif()
  else()
    set(props LABELS unit)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props} TIMEOUT 300)
endfunction()
