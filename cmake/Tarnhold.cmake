# Sources are always named one by one in the directory's CMakeLists.txt;
# directories (modules, test, fuzz and bench areas) are found by their
# CMakeLists.txt. A listed file that does not exist stops the configure step.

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

# tarnhold_fuzzer(<name> SOURCES <files...> [DEPS <targets...>] [SEEDS <dir>])
# A fuzz target defining LLVMFuzzerTestOneInput. With clang and TARNHOLD_FUZZ it
# is a libFuzzer binary; otherwise it links fuzz/driver.cpp (seed replay plus
# random and mutated inputs) and runs as a short CTest smoke test.
function(tarnhold_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(TARNHOLD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    # -fno-sanitize=function: clang cannot instrument coroutine frames with it.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/driver.cpp)
    if(TARNHOLD_TESTS)
      set(seed_args)
      if(F_SEEDS)
        set(seed_args ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
      endif()
      add_test(NAME ${name}_smoke COMMAND ${name} -runs=20000 ${seed_args})
      set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
endfunction()
