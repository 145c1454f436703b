# The three build settings of the installer: version, download address and the
# SHA-256 digest of the archive behind that address.
#
#   TOLVANE_VERSION        default 0.1.0-alpha
#   TOLVANE_DOWNLOAD_URL   an https address; default: the sandbox's test host
#   TOLVANE_ARCHIVE_SHA256 the archive's digest, used as given
#   TOLVANE_ARCHIVE        or an archive file whose digest is taken at configure time
# Without a digest or an archive, the sample package built in this tree is used.
#
# And what the installer says of its sources, for whoever checks it (the
# release sets them; no effect on what the installer does):
#   TOLVANE_SOURCE_COMMIT  the full git commit it is built from; default none
#   TOLVANE_SOURCE_DIRTY   ON when the tree had uncommitted changes

set(TOLVANE_VERSION "0.1.0-alpha" CACHE STRING "Version shown by the installer and sent in its User-Agent")
set(TOLVANE_DOWNLOAD_URL "https://download.tolvane.test/download/tolvane-windows-latest.zip"
    CACHE STRING "Address of the package the installer downloads (https)")
set(TOLVANE_ARCHIVE_SHA256 "" CACHE STRING "SHA-256 of the package (64 hexadecimal digits)")
set(TOLVANE_ARCHIVE "" CACHE FILEPATH "Package file whose SHA-256 the installer expects")
set(TOLVANE_SOURCE_COMMIT "" CACHE STRING "The git commit the installer is built from (40 hexadecimal digits)")
option(TOLVANE_SOURCE_DIRTY "The sources had uncommitted changes" OFF)

include(${CMAKE_CURRENT_LIST_DIR}/ValidateBuildSettings.cmake)

tolvane_validate_url("${TOLVANE_DOWNLOAD_URL}")
tolvane_validate_version("${TOLVANE_VERSION}")
if(NOT TOLVANE_SOURCE_COMMIT MATCHES "^([0-9a-f]+)?$")
  message(FATAL_ERROR "TOLVANE_SOURCE_COMMIT '${TOLVANE_SOURCE_COMMIT}' is not a git commit in lower-case hexadecimal")
endif()

if(TOLVANE_ARCHIVE_SHA256)
  tolvane_validate_digest("${TOLVANE_ARCHIVE_SHA256}" "TOLVANE_ARCHIVE_SHA256")
  set(TOLVANE_DIGEST_SOURCE "DIGEST=${TOLVANE_ARCHIVE_SHA256}")
elseif(TOLVANE_ARCHIVE)
  if(NOT EXISTS "${TOLVANE_ARCHIVE}")
    message(FATAL_ERROR "TOLVANE_ARCHIVE '${TOLVANE_ARCHIVE}' does not exist")
  endif()
  file(SHA256 "${TOLVANE_ARCHIVE}" digest)
  set(TOLVANE_DIGEST_SOURCE "DIGEST=${digest}")
  message(STATUS "Tolvane package ${TOLVANE_ARCHIVE}: SHA-256 ${digest}")
else()
  set(TOLVANE_DIGEST_SOURCE "SAMPLE")  # the sample package, digest taken at build time
endif()
