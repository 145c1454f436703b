# Checks shared by configuring and by the build-time settings writer.

function(tolvane_validate_url url)
  if(NOT url MATCHES "^https://[^/?#@ \"\\]+(/[^ \"\\]*)?$")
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
