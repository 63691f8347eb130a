# quillon_add_library(<area> [DEPS <targets>...] [PUBLIC_DEPS <targets>...])
# One static library per area, named quillon_<area>, made of every source below src/<area>, compiled in
# unity batches with QUILLON_SRC_UNITY. A source's file-local names (its error records' source name, its
# file system handle, its helpers) carry the file's name where a batch-mate has the same one, so that
# every source can join a batch; the few that should not are marked SKIP_UNITY_BUILD_INCLUSION in their
# area's CMakeLists.txt.
function(quillon_add_library area)
    cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
        ${CMAKE_SOURCE_DIR}/src/${area}/*.cpp ${CMAKE_SOURCE_DIR}/src/${area}/*.c)
    if(_sources)
        set(_scope PUBLIC)
        add_library(quillon_${area} STATIC ${_sources})
    else()
        # An area that has only headers so far.
        set(_scope INTERFACE)
        add_library(quillon_${area} INTERFACE)
    endif()
    target_include_directories(quillon_${area} ${_scope} ${CMAKE_SOURCE_DIR}/src ${QUILLON_GENERATED_DIR})
    if(_sources AND QUILLON_SRC_UNITY)
        # Small batches: touching one source recompiles its batch.
        set_target_properties(quillon_${area} PROPERTIES
            UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_SRC_UNITY_BATCH})
        target_compile_options(quillon_${area} PRIVATE -Wno-subobject-linkage)
    endif()
    add_dependencies(quillon_${area} quillon_build_info)
    target_link_libraries(quillon_${area} ${_scope} ${ARG_PUBLIC_DEPS} ${ARG_DEPS} Threads::Threads)
    set_property(GLOBAL APPEND PROPERTY QUILLON_LIBRARIES quillon_${area})
endfunction()

# quillon_pch(<name> <headers>... [LINK <targets>...] [OPTIONS <options>...])
# Precompiles the headers once for the sources of executables that name it in quillon_use_pch, in an
# object library with their compile flags (-fPIE, the interface of the LINK targets, the OPTIONS).
# Does nothing with QUILLON_PCH off.
function(quillon_pch name)
    cmake_parse_arguments(ARG "" "" "LINK;OPTIONS" ${ARGN})
    if(NOT QUILLON_PCH)
        return()
    endif()
    set(_anchor ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
    file(CONFIGURE OUTPUT ${_anchor} CONTENT "// The anchor of the ${name} precompiled header.\n")
    add_library(${name} OBJECT ${_anchor})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE ${ARG_OPTIONS})
    target_link_libraries(${name} PRIVATE ${ARG_LINK})
    quillon_target_pch(${name} ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# quillon_target_pch(<target> <headers>...): a precompiled header of the target's own.
function(quillon_target_pch target)
    if(QUILLON_PCH)
        target_precompile_headers(${target} PRIVATE ${ARGN})
        _quillon_pch_launcher(${target})
    endif()
endfunction()

# quillon_use_pch(<target> <name>): compiles the target's sources with the precompiled header <name>.
function(quillon_use_pch target name)
    if(QUILLON_PCH AND TARGET ${name})
        target_precompile_headers(${target} REUSE_FROM ${name})
        _quillon_pch_launcher(${target})
    endif()
endfunction()

function(_quillon_pch_launcher target)
    if(QUILLON_PCH_LAUNCHER)
        set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${QUILLON_PCH_LAUNCHER}")
    endif()
endfunction()

# Test and benchmark programs keep the debug information that backtraces use (functions and line
# tables) but not their local variables: describing those in optimised code costs a quarter of their
# compile time. The libraries they test keep it all.
set(QUILLON_TEST_DEBUG_FLAGS $<$<CONFIG:RelWithDebInfo>:-g1>)
# Test sources themselves need no -O2 (the code they test is in the libraries); benchmarks keep it.
set(QUILLON_TEST_OPT "-O1" CACHE STRING "Optimisation of the test sources")
set(QUILLON_TEST_FLAGS $<$<CONFIG:RelWithDebInfo>:-g1;${QUILLON_TEST_OPT}>)

# GoogleTest and the largest standard headers, which nearly every test source includes.
set(QUILLON_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <random> <set> <string> <thread> <vector>)

# quillon_add_tests(<area> [DEPS <targets>...] [PCH <headers>...] [ALONE <sources>...])
# One GoogleTest executable per area from tests/<area>/*_test.cpp, labelled with the area, compiled with
# the tests' shared precompiled header, or with one of its own that adds the PCH headers. In a unity
# build the ALONE sources stay out of the batches: they share a helper's name with another source.
function(quillon_add_tests area)
    cmake_parse_arguments(ARG "" "" "DEPS;PCH;ALONE" ${ARGN})
    # The helpers every area's tests share (tests/support): headers only, so that a test program takes
    # in just what it includes (the counting allocator above all).
    if(NOT TARGET quillon_test_support)
        add_library(quillon_test_support INTERFACE)
        target_include_directories(quillon_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)
        target_link_libraries(quillon_test_support INTERFACE GTest::gtest)
    endif()
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
    add_executable(quillon_${area}_tests ${_sources})
    target_include_directories(quillon_${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(quillon_${area}_tests PRIVATE quillon_${area} ${ARG_DEPS} quillon_test_support GTest::gmock
        GTest::gtest_main)
    target_compile_options(quillon_${area}_tests PRIVATE ${QUILLON_TEST_FLAGS})
    if(QUILLON_UNITY)
        # A fixture in an anonymous namespace is fine in a source; in a batch it seems to sit in a header.
        set_target_properties(quillon_${area}_tests PROPERTIES
            UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLON_UNITY_BATCH})
        target_compile_options(quillon_${area}_tests PRIVATE -Wno-subobject-linkage)
        if(ARG_ALONE)
            set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endif()
    if(ARG_PCH)
        quillon_target_pch(quillon_${area}_tests ${QUILLON_TEST_PCH_HEADERS} ${ARG_PCH})
    else()
        quillon_use_pch(quillon_${area}_tests quillon_tests_pch)
    endif()
    gtest_discover_tests(quillon_${area}_tests
        # Fixture files are found through the environment, not through __FILE__ (relative under
        # ccache's base folder) nor a compiled-in path (which would keep clones from sharing the cache).
        # A hang fails its test instead of stalling the whole run.
        PROPERTIES LABELS ${area} TIMEOUT 300 ENVIRONMENT "QUILLON_TEST_FIXTURES=${CMAKE_SOURCE_DIR}/tests/${area}/fixtures"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60)
endfunction()

# Tests whose point is timing or memory under a flood run alone, so that the other tests of a parallel
# run do not starve them (names as ctest lists them, a parameter's printed value included).
function(quillon_run_alone)
    set(_names "")
    foreach(_name IN LISTS ARGN)
        string(APPEND _names " [==[${_name}]==]")
    endforeach()
    # One file per call, so a second call in the same folder does not overwrite the first one's names.
    string(MD5 _key "${_names}")
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/run_alone_${_key}.cmake)
    file(WRITE ${_file} "set_tests_properties(${_names} PROPERTIES RUN_SERIAL TRUE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()
