# quillon_add_library(<area> [DEPS <targets>...] [PUBLIC_DEPS <targets>...])
# One static library per area, named quillon_<area>, made of every source below src/<area>.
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
    add_dependencies(quillon_${area} quillon_build_info)
    target_link_libraries(quillon_${area} ${_scope} ${ARG_PUBLIC_DEPS} ${ARG_DEPS} Threads::Threads)
    set_property(GLOBAL APPEND PROPERTY QUILLON_LIBRARIES quillon_${area})
endfunction()

# quillon_add_tests(<area> [DEPS <targets>...])
# One GoogleTest executable per area from tests/<area>/*_test.cpp, labelled with the area.
function(quillon_add_tests area)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
    add_executable(quillon_${area}_tests ${_sources})
    target_include_directories(quillon_${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(quillon_${area}_tests PRIVATE quillon_${area} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(quillon_${area}_tests
        # Fixture files are found through the environment, not through __FILE__ (relative under
        # ccache's base folder) nor a compiled-in path (which would keep clones from sharing the cache).
        # A hang fails its test instead of stalling the whole run.
        PROPERTIES LABELS ${area} TIMEOUT 300 ENVIRONMENT "QUILLON_TEST_FIXTURES=${CMAKE_SOURCE_DIR}/tests/${area}/fixtures"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_TIMEOUT 60)
endfunction()
