# Helpers shared by every component.

set(MVK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# mvk_component(NAME SOURCES ... [DEPS ...])
# A static library mvk_NAME whose headers are included as "NAME/header.hpp" from src/. The
# application links the static libraries; its objects also make up the one shared library
# mvk_components (see mvk_link_components), so they are position-independent. Calls between
# them stay direct: no program replaces one of our functions at run time.
function(mvk_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mvk_${name} STATIC ${A_SOURCES})
  set_target_properties(mvk_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(mvk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(mvk_${name} PRIVATE ${MVK_WARNINGS} -fno-semantic-interposition)
  target_link_libraries(mvk_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY MVK_COMPONENTS mvk_${name})
endfunction()

# mvk_components: every component's objects in one shared library, linked once per tree. A test
# or benchmark program that links the whole application as static libraries spent seconds of
# processor time in its own link (some forty programs per tree, each with the application's
# debug information); linking this library instead costs it a fraction of a second. Called once,
# after the last component.
function(mvk_add_components_library)
  get_property(components GLOBAL PROPERTY MVK_COMPONENTS)
  set(objects)
  foreach(component ${components})
    list(APPEND objects $<TARGET_OBJECTS:${component}>)
  endforeach()
  add_library(mvk_components SHARED ${objects})
  # The static libraries after the objects bring in the libraries the components use; every one
  # of their symbols is already defined by the objects, so no member of theirs is taken (one that
  # were would be a duplicate definition, an error).
  target_link_libraries(mvk_components PRIVATE ${components})
endfunction()

# mvk_link_components(TARGET DEPS...): links a test or benchmark program with DEPS, taking every
# component among them from mvk_components. The static libraries stay in the list for their
# headers, compile definitions and the libraries they use; mvk_components comes before them on
# the link line, so the linker finds each of their symbols already defined by it and takes no
# member of theirs (so a program never has a second copy of a component's state).
function(mvk_link_components target)
  get_property(components GLOBAL PROPERTY MVK_COMPONENTS)
  set(shared)
  foreach(dep ${ARGN})
    if(dep IN_LIST components)
      set(shared mvk_components)
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${shared} ${ARGN})
endfunction()

# Linked into every test and benchmark program (see the file), compiled once.
add_library(mvk_test_signals OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_signals.cpp)
target_compile_options(mvk_test_signals PRIVATE ${MVK_WARNINGS})

# The paths of this checkout and build tree for the tests, in one generated object of their own.
configure_file(${PROJECT_SOURCE_DIR}/cmake/test_paths.cpp.in ${PROJECT_BINARY_DIR}/test_paths.cpp @ONLY)
add_library(mvk_test_paths STATIC ${PROJECT_BINARY_DIR}/test_paths.cpp)
target_include_directories(mvk_test_paths PUBLIC ${PROJECT_SOURCE_DIR}/src)

# The bound of a live suite (one that starts real peers). Some take several minutes on two loaded
# cores; the bound only stops a hang.
set(MVK_LIVE_TIMEOUT 900)

# Instrumented code runs several times slower than the optimised tree (an allocation-heavy race
# test takes over ten times as long under AddressSanitizer), so a sanitized tree scales every
# test's time limit. The scaling runs once at the end of each folder that registers tests, after
# any set_tests_properties of its own.
if(MVK_SANITIZE)
  set(MVK_TEST_TIMEOUT_SCALE 3)
else()
  set(MVK_TEST_TIMEOUT_SCALE 1)
endif()
function(_mvk_scale_test_timeouts)
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT seconds)
    if(seconds)
      math(EXPR seconds "${seconds} * ${MVK_TEST_TIMEOUT_SCALE}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
    endif()
  endforeach()
endfunction()

# mvk_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered as one ctest entry; LABELS "live" marks tests that start
# real peers through tests/peers/.
function(mvk_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAP" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MVK_WARNINGS})
  # A test program's own code mostly waits for the code under test and its peers, so it is
  # compiled unoptimised (under the sanitizers still instrumented): a third of its -O2 compile
  # time, half of its -O1 one. The components it tests, Asio's run loop (mvk_asio_impl) and the
  # test support libraries keep the tree's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  mvk_link_components(${name} ${A_DEPS} mvk_test_paths mvk_test_signals GTest::gtest GTest::gtest_main GTest::gmock)
  # WRAP: a command the test program runs under (such as a script that sets up its network).
  add_test(NAME ${name} COMMAND ${A_WRAP} $<TARGET_FILE:${name}>)
  if(NOT A_TIMEOUT)
    if("live" IN_LIST A_LABELS)
      set(A_TIMEOUT ${MVK_LIVE_TIMEOUT})
    else()
      set(A_TIMEOUT 300)
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "MVK_SOURCE_DIR=${PROJECT_SOURCE_DIR};MVK_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  # A fresh build tree has no record of how long each test took: the live suites, the long ones,
  # start first, so that the unit tests fill the gaps instead of a live suite running on alone at
  # the end. ctest's own record takes over after the first run.
  if("live" IN_LIST A_LABELS)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
  get_directory_property(scheduled MVK_TIMEOUTS_SCALED)
  if(NOT MVK_TEST_TIMEOUT_SCALE EQUAL 1 AND NOT scheduled)
    set_directory_properties(PROPERTIES MVK_TIMEOUTS_SCALED ON)
    cmake_language(DEFER CALL _mvk_scale_test_timeouts)
  endif()
endfunction()

# mvk_bench(NAME SOURCES ... [DEPS ...]): a benchmark program run by bench/run NAME.
function(mvk_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # Benchmarks that host the core in their own process ignore SIGPIPE as the application does.
  add_executable(bench_${name} ${A_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${MVK_WARNINGS})
  mvk_link_components(bench_${name} ${A_DEPS} mvk_test_signals)
  # bench/run finds every benchmark program in build/bench.
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
