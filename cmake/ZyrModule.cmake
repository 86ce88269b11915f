# One static library per module of src/, one test executable per module of tests/.
# Sources are picked up from the module's folders, so adding a file needs no edit here.

# Warnings are errors in every build type. The false positives of g++ 12's
# optimiser (-Wrestrict, -Wmaybe-uninitialized) are avoided where they arise,
# each with a comment naming its GCC bug. One is switched off for every target,
# because it arises in every file that awaits and no form of our code avoids it:
# -Wmismatched-new-delete: g++ 12 pairs the class-specific operator delete of
# Asio's coroutine frames with the global operator new that it inlines into the
# frame allocator, and warns about a mismatch that is not there.
# A warning switched off here, in any CMake file (-Wno-NAME, -w) or by a
# pragma needs such a reason in the comment just above, naming it as the switch
# does (-WNAME, -w; scripts/checks/warning_switches.py).
set(ZYR_WARNINGS -Wall -Wextra -Werror -Wswitch -Wno-mismatched-new-delete)
# The tests' tables build expected values with designated initialisers that
# name only the members a case is about. g++ 12's -Wmissing-field-initializers
# reports each member such an initialiser leaves out that has no default member
# initialiser, a string or a vector as much as an int, although value
# initialisation is what the case means: missing-field-initializers is off for
# the tests' targets (they share one precompiled header, so all of them), and
# stays on for the agent's own code.
set(ZYR_TEST_WARNINGS ${ZYR_WARNINGS} -Wno-missing-field-initializers)

# One precompiled header (cmake/precompiled.hpp) is built for zyr_util and
# reused by every other module library and the binary; with g++ only, whose
# header files need the same flags on every target (clang's fuzz build sets
# flags of its own on some of them). OFF checks that each file still names
# all it includes.
option(ZYR_PRECOMPILED_HEADERS "Share one precompiled header of the standard library and fmt" ON)
set(ZYR_PCH OFF)
if(ZYR_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZYR_PCH ON)
endif()

# zyr_use_precompiled_header(TARGET)
# Gives TARGET a shared precompiled header. zyr_util builds the modules' one;
# zyr_runtime builds one that adds the Asio headers of runtime.hpp
# (cmake/precompiled_runtime.hpp), which every target that links the runtime,
# directly or through a module, reuses: a few hundred Asio headers that each
# of their files would parse again. Call it after the target's links. The tests
# share one of their own (cmake/precompiled_tests.hpp), which zyr_test_support
# builds; zyr_net has one with Beast (cmake/precompiled_net.hpp).
function(zyr_use_precompiled_header target)
  if(NOT ZYR_PCH)
    return()
  endif()
  get_property(runtime_users GLOBAL PROPERTY ZYR_RUNTIME_USERS)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(uses_runtime OFF)
  foreach(link IN LISTS links)
    if(link STREQUAL "zyr_runtime" OR link IN_LIST runtime_users)
      set(uses_runtime ON)
    endif()
  endforeach()
  if(uses_runtime AND NOT target MATCHES "_tests$")
    set_property(GLOBAL APPEND PROPERTY ZYR_RUNTIME_USERS ${target})
  endif()
  if(target STREQUAL "zyr_util")
    target_precompile_headers(zyr_util PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled.hpp")
  elseif(target STREQUAL "zyr_runtime")
    target_precompile_headers(zyr_runtime PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled_runtime.hpp")
  elseif(target STREQUAL "zyr_net")
    target_precompile_headers(zyr_net PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled_net.hpp")
  elseif(target STREQUAL "zyr_test_support")
    target_precompile_headers(zyr_test_support PRIVATE "${PROJECT_SOURCE_DIR}/cmake/precompiled_tests.hpp")
  elseif(target MATCHES "_tests$")
    target_precompile_headers(${target} REUSE_FROM zyr_test_support)
  elseif(uses_runtime)
    target_precompile_headers(${target} REUSE_FROM zyr_runtime)
  else()
    target_precompile_headers(${target} REUSE_FROM zyr_util)
  endif()
endfunction()

# zyr_add_module(NAME DIRS dir... [DEPS target...] [DEFINES def...])
# Builds target zyr_<NAME> from the *.cpp files of each dir below src/.
function(zyr_add_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;DEFINES" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  add_library(zyr_${name} STATIC ${sources})
  target_include_directories(zyr_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(zyr_${name} PRIVATE ${ZYR_WARNINGS})
  target_link_libraries(zyr_${name} PUBLIC ${ARG_DEPS})
  if(ARG_DEFINES)
    target_compile_definitions(zyr_${name} PRIVATE ${ARG_DEFINES})
  endif()
  zyr_use_precompiled_header(zyr_${name})
endfunction()

# zyr_add_tests(NAME DIRS dir... DEPS target...)
# Builds test executable zyr_<NAME>_tests from the *.cpp files of each dir below tests/
# and registers every GoogleTest case with CTest. Tests build at -O1 in every
# optimised build: their speed is not what they measure.
function(zyr_add_tests name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  add_executable(zyr_${name}_tests ${sources})
  target_include_directories(zyr_${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(zyr_${name}_tests PRIVATE ${ZYR_TEST_WARNINGS} $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  target_compile_definitions(zyr_${name}_tests PRIVATE
    ZYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZYR_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZYR_DEFAULT_DASHBOARD_URL="${ZYR_DEFAULT_DASHBOARD_URL}")
  target_link_libraries(zyr_${name}_tests PRIVATE ${ARG_DEPS} zyr_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  zyr_use_precompiled_header(zyr_${name}_tests)
  gtest_discover_tests(zyr_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
