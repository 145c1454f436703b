# cmake -DOUTPUT=... -DVERSION=... -DURL=... (-DDIGEST=... | -DARCHIVE=...) -DTEST_BUILD=0|1
#       [-DCOMMIT=... -DDIRTY=ON|OFF] -P WriteBuildSettings.cmake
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
# What the version resource says of the sources: the version with the short
# commit (and whether the tree was changed) where the commit is known.
set(SOURCE_TREE "")
set(PRODUCT_VERSION "${VERSION}")
if(COMMIT)
  string(SUBSTRING "${COMMIT}" 0 12 short_commit)
  if(DIRTY)
    set(SOURCE_TREE "uncommitted changes")
    set(PRODUCT_VERSION "${VERSION} (${short_commit}, uncommitted changes)")
  else()
    set(SOURCE_TREE "clean")
    set(PRODUCT_VERSION "${VERSION} (${short_commit})")
  endif()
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
#define TOLVANE_PRODUCT_VERSION_TEXT \"${PRODUCT_VERSION}\"
#define TOLVANE_DOWNLOAD_URL_TEXT \"${URL}\"
#define TOLVANE_ARCHIVE_SHA256_TEXT \"${DIGEST}\"
#define TOLVANE_SOURCE_COMMIT_TEXT \"${COMMIT}\"
#define TOLVANE_SOURCE_TREE_TEXT \"${SOURCE_TREE}\"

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
