# Helpers shared by the subsystem folders.
#
# omb_component(NAME FLOOR n SOURCES src... [DEPS dep...])
#   The object files `NAME_objects` of one subsystem of libombrix.so, on floor n
#   of the floor table (src/CMakeLists.txt).  A component names as DEPS only
#   components of lower floors, which must be defined before it (configuring
#   fails otherwise), and outside libraries.  Every component's objects go
#   into the shared library and into one static archive, omb_core, which also
#   resolves the calls that a floor makes by name upward (declared in the
#   higher floor's interface headers); `NAME` is the name tests and host
#   libraries link, an alias of that archive (src/CMakeLists.txt).
#
# The standard headers of src/libpch.h are precompiled once and reused by every
# component (their compile flags are the same); a file compiled with flags of
# its own parses them as usual.
# With OMBRIX_PCH off every file parses its headers itself.
option(OMBRIX_PCH "Precompile the standard and test-framework headers once for all files" ON)
if(OMBRIX_PCH)
  add_library(omb_libpch OBJECT ${PROJECT_SOURCE_DIR}/src/libpch.cpp)
  target_precompile_headers(omb_libpch PRIVATE ${PROJECT_SOURCE_DIR}/src/libpch.h)
  target_compile_options(omb_libpch PRIVATE -fno-semantic-interposition)
endif()
function(omb_component name)
  cmake_parse_arguments(ARG "" "FLOOR" "SOURCES;DEPS" ${ARGN})
  if(ARG_FLOOR STREQUAL "")
    message(FATAL_ERROR "component ${name} has no floor")
  endif()
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  if(OMBRIX_PCH)
    target_precompile_headers(${name}_objects REUSE_FROM omb_libpch)
  endif()
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/src/include ${PROJECT_SOURCE_DIR}/src)
  # The routines libombrix.so exports for the host (OMB_HOSTCALL) are bound
  # inside the library as the hidden ones are: called directly and inlined.
  target_compile_options(${name}_objects PRIVATE -fno-semantic-interposition)
  add_dependencies(${name}_objects omb_floorcheck)
  foreach(dep IN LISTS ARG_DEPS)
    get_property(depfloor GLOBAL PROPERTY OMBRIX_FLOOR_${dep})
    if(dep MATCHES "^omb_")
      if(depfloor STREQUAL "" OR NOT depfloor LESS ARG_FLOOR)
        message(FATAL_ERROR "component ${name} (floor ${ARG_FLOOR}) names ${dep}, which is not a component of a lower floor")
      endif()
      target_link_libraries(${name}_objects PRIVATE ${dep}_objects)
    else()
      target_link_libraries(${name}_objects PUBLIC ${dep})
      set_property(GLOBAL APPEND PROPERTY OMBRIX_COMPONENT_LIBS ${dep})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY OMBRIX_FLOOR_${name} ${ARG_FLOOR})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_COMPONENT_NAMES ${name})
endfunction()

# omb_test(NAME src... LIBS lib...)
#   A GoogleTest executable registered with CTest.
set(OMBRIX_TEST_OPT "-O0" CACHE STRING "Optimization of the tests' own code (the library keeps the build type's)")
include(GoogleTest)
find_package(GTest REQUIRED)
# The test framework and the standard headers, precompiled once (tests/testpch.h)
# and reused by every test program: the compile flags of the tests are the same
# everywhere, so one precompiled header serves them all.  It is built by a
# program of its own because the compiler takes a precompiled header only for
# code built as the tests are (position-independent executable code).
if(OMBRIX_PCH)
  add_executable(omb_testpch ${PROJECT_SOURCE_DIR}/tests/testpch.cpp)
  target_link_libraries(omb_testpch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(omb_testpch PRIVATE ${OMBRIX_TEST_OPT})
  target_precompile_headers(omb_testpch PRIVATE ${PROJECT_SOURCE_DIR}/tests/testpch.h)
endif()
function(omb_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A test program's files are compiled eight to a compiler run (a unity
  # build): the framework's assertion code and the inline functions the files
  # share are generated once a batch instead of once a file, and the
  # precompiled header is loaded once a batch.  The files of one program
  # therefore give their file-local helpers names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The test code itself (not the library it checks) is compiled at
  # OMBRIX_TEST_OPT: most of a test file's compile time is spent generating
  # the framework's assertion code, which needs no optimizing.
  target_compile_options(${name} PRIVATE ${OMBRIX_TEST_OPT})
  if(OMBRIX_PCH)
    target_precompile_headers(${name} REUSE_FROM omb_testpch)
  endif()
  # The paths the tests open (see tests/buildpaths.h), in an object of their own.
  set(built "")
  foreach(pair IN ITEMS "clipath:ombrix_cli" "librarypath:ombrix" "fakelibrarypath:ombhost_fakelibrary")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 fn)
    list(GET pair 1 target)
    string(APPEND built "const char* ${fn}() { return \"$<$<TARGET_EXISTS:${target}>:$<TARGET_FILE:${target}>>\"; }\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_buildpaths.cpp CONTENT
"#include \"buildpaths.h\"
namespace ombtest {
const char* sourcedir() { return \"${PROJECT_SOURCE_DIR}\"; }
const char* fixturesdir() { return \"${PROJECT_SOURCE_DIR}/tests/fixtures\"; }
const char* examplesdir() { return \"${PROJECT_SOURCE_DIR}/examples\"; }
const char* messagesdir() { return \"${PROJECT_SOURCE_DIR}/host/messages\"; }
const char* manpage() { return \"${PROJECT_SOURCE_DIR}/host/ombrix/ombrix.1\"; }
${built}}  // namespace ombtest
")
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_buildpaths.cpp)
  # The BLAS starts a team of threads, one a core, in every process that loads
  # it, which costs a tenth of a second a process on a small machine; the
  # library runs every BLAS call on its caller all the same, so the tests (each
  # a process of its own) start the BLAS with one thread.
  # Each test carries its program's name as its label (ctest -L e2e_test).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT OPENBLAS_NUM_THREADS=1
    LABELS ${name})
endfunction()
