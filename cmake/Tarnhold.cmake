# tarnhold_module(<name> SOURCES <files...> [DEPS <targets...>])
# Declares the static library th_<name>; headers are included as "<name>/file.hpp".
function(tarnhold_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(th_${name} STATIC ${M_SOURCES})
  target_include_directories(th_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(th_${name} PUBLIC ${M_DEPS})
endfunction()

# tarnhold_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable registered as one CTest test. Tests labelled
# "integration" need the servers of scripts/services (TARNHOLD_TEST_* variables).
function(tarnhold_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# tarnhold_fuzzer(<name> SOURCES <files...> [DEPS <targets...>])
# A libFuzzer target (configure with CC=clang CXX=clang++ -DTARNHOLD_FUZZ=ON).
function(tarnhold_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
endfunction()
