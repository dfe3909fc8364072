# Helpers that keep every subsystem's target built the same way.
#
# tarv_library(NAME DIR [DEPS ...]) makes the static library tarv_NAME from every .cpp
# below src/DIR (recursively), with src/ on the include path, so headers are included as
# "platform/json/json.h", "workspace/manifest.h" and so on.
function(tarv_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.c)
  if(srcs)
    add_library(tarv_${name} STATIC ${srcs})
    target_include_directories(tarv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(tarv_${name} INTERFACE)
    target_include_directories(tarv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarv_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tarv_unity_batches(TARGET SOURCES OUT_VAR): the test files in batches of
# TARV_TEST_UNITY_BATCH, one generated unit per batch that includes its files by their path
# below tests/ (which is on the include path); files marked SKIP_UNITY_BUILD_INCLUSION are
# compiled alone. CMake's own unity build names the files by absolute path, so that the
# units of two clones of the tree never shared a cache entry.
function(tarv_unity_batches target srcs out)
  set(units)
  set(batch "")
  set(count 0)
  set(index 0)
  set(alone)
  foreach(src IN LISTS srcs)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${src})
      list(REMOVE_ITEM srcs ${src})
    endif()
  endforeach()
  list(LENGTH srcs total)
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${src})
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL TARV_TEST_UNITY_BATCH OR total EQUAL 0)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${batch}")
      list(APPEND units ${unit})
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${units} ${alone} PARENT_SCOPE)
endfunction()

# tarv_test(NAME DIR [DEPS ...]) makes the test executable test_NAME from every *_test.cpp
# below tests/DIR (not recursively, so nested folders get their own executables) and
# registers each case with CTest.
function(tarv_test name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  # Alone the slowest case takes about 12 s here under the sanitizers; a hung one should
  # not hold a core of the suite for longer than this.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  if(TARV_TEST_UNITY)
    tarv_unity_batches(test_${name} "${srcs}" units)
    add_executable(test_${name} ${units})
  else()
    add_executable(test_${name} ${srcs})
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # No path of the tree is compiled in (see the ccache set-up): the tests look them up as
  # they run (tests/test_support/build_paths.h).
  # Test files compiled a few to a unit: each file alone repeats the code generation of the
  # same GoogleTest, Asio and coroutine templates, most of its CPU time under the
  # sanitizers at -O0. A file's helpers therefore share the unit with its neighbours' and
  # keep names of their own (or live in test_support).
  # GCC takes a unit's included files for headers, so a coroutine frame holding a lambda of
  # a test body (in the file's anonymous namespace) is reported as "uses the anonymous
  # namespace": true of one file compiled alone, harmless in a unit.
  if(TARV_TEST_UNITY)
    target_compile_options(test_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
endfunction()

# tarv_bench(NAME FILE [DEPS ...]) makes the benchmark executable bench_NAME.
function(tarv_bench name file)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${file})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE
    TARV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARV_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
endfunction()
