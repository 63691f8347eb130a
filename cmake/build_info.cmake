# Writes the build-constants header; rewrites it only when its text changes.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR _commit STREQUAL "")
    set(_commit "unknown")
endif()
string(TIMESTAMP _date "%Y-%m-%d" UTC)
set(_text "// Generated at build time; do not edit.
#pragma once

namespace build {

inline constexpr const char* kVersion = \"${VERSION}\";
inline constexpr const char* kBuildDate = \"${_date}\";
inline constexpr const char* kCommit = \"${_commit}\";

}  // namespace build
")
if(EXISTS ${OUT})
    file(READ ${OUT} _old)
else()
    set(_old "")
endif()
if(NOT _old STREQUAL _text)
    file(WRITE ${OUT} "${_text}")
endif()
