# Checks shared by configuring, by the build-time settings writer, and by the
# release, which asks this file before it builds anything:
#   TOLVANE_VERSION=V cmake -P cmake/ValidateBuildSettings.cmake
# (from the environment: a -D value loses its trailing blanks on the way in,
# and the version would be checked as other than given)

# An address goes into the program and its version resource as it is, and
# through CMake, where ";" separates list items: only the characters an
# address may hold unescaped (RFC 3986) are accepted, so that nothing is cut
# short or read as something else on the way.
function(tolvane_validate_url url)
  if(NOT url MATCHES "^[][A-Za-z0-9._~:/?#@!$&'()*+,=%-]*$")
    message(FATAL_ERROR "The download address '${url}' holds a character that an address may not "
                        "hold as it is (only ASCII letters, digits and -._~:/?#[]@!$&'()*+,=% are accepted)")
  endif()
  if(NOT url MATCHES "^https://[^/?#@]+(/.*)?$")
    message(FATAL_ERROR "The download address '${url}' is not an https address (https://host/path)")
  endif()
endfunction()

function(tolvane_validate_digest digest what)
  if(NOT digest MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${what} '${digest}' is not hexadecimal: a SHA-256 digest is 64 hexadecimal digits")
  endif()
  string(LENGTH "${digest}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${what} '${digest}' has ${length} digits: a SHA-256 digest is 64 hexadecimal digits")
  endif()
endfunction()

# A version goes into file names, the User-Agent and the download site's
# server configuration as it is.
function(tolvane_validate_version version)
  string(LENGTH "${version}" length)
  if(NOT version MATCHES "^[0-9A-Za-z][0-9A-Za-z.+-]*$" OR length GREATER 64)
    message(FATAL_ERROR "The version '${version}' must be 1 to 64 letters, digits, '.', '+' and '-', "
                        "starting with a letter or digit")
  endif()
endfunction()

# Run as a script of its own (not included): checks the settings given.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED ENV{TOLVANE_VERSION})
  tolvane_validate_version("$ENV{TOLVANE_VERSION}")
endif()
