# cmake -DOUTPUT=... -DVERSION=... -DURL=... (-DDIGEST=... | -DARCHIVE=...) -DTEST_BUILD=0|1 -P WriteBuildSettings.cmake
# Writes the header that carries the build settings into the program.
include(${CMAKE_CURRENT_LIST_DIR}/ValidateBuildSettings.cmake)

if(NOT DIGEST)
  file(SHA256 "${ARCHIVE}" DIGEST)
endif()
tolvane_validate_url("${URL}")
tolvane_validate_digest("${DIGEST}" "The archive digest")
string(TOLOWER "${DIGEST}" DIGEST)
if(NOT TEST_BUILD)
  set(TEST_BUILD 0)
endif()
string(REPLACE "." "," VERSION_COMMAS "${VERSION}")
string(REGEX MATCHALL "[0-9]+" version_numbers "${VERSION}")
list(APPEND version_numbers 0 0 0 0)
list(SUBLIST version_numbers 0 4 version_numbers)
string(JOIN "," VERSION_NUMBERS ${version_numbers})

set(content "// Generated at build time; do not edit.
#pragma once

#define TOLVANE_TEST_BUILD ${TEST_BUILD}
#define TOLVANE_VERSION_TEXT \"${VERSION}\"
#define TOLVANE_VERSION_NUMBERS ${VERSION_NUMBERS}

#ifndef RC_INVOKED
namespace tolvane::settings {
inline constexpr char version[] = \"${VERSION}\";
inline constexpr char downloadURL[] = \"${URL}\";
inline constexpr char expectedArchiveDigest[] = \"${DIGEST}\";
}  // namespace tolvane::settings
#endif
")
# Rewritten only when it changes, so that an unchanged package builds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
