# tolvane_libzip_from_source(<source folder>)
# libzip compiled into this build from its source, as a static library with
# the build's own compile options (the native build's sanitizers and fuzzer
# coverage), reading zlib only: no crypto, no other compression. Defines
# libzip::zip, as find_package(libzip) does.
function(tolvane_libzip_from_source source)
  foreach(feature BZIP2 LZMA ZSTD GNUTLS MBEDTLS OPENSSL WINDOWS_CRYPTO COMMONCRYPTO)
    set(ENABLE_${feature} OFF CACHE BOOL "" FORCE)
  endforeach()
  foreach(part TOOLS REGRESS EXAMPLES DOC)
    set(BUILD_${part} OFF CACHE BOOL "" FORCE)
  endforeach()
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(LIBZIP_DO_INSTALL OFF CACHE BOOL "" FORCE)
  add_subdirectory(${source} ${CMAKE_BINARY_DIR}/libzip EXCLUDE_FROM_ALL SYSTEM)
  # Its own warnings are its maintainers' (Debian's patch leaves a prototype
  # without the nullability that clang wants); the sanitizers still see it all.
  target_compile_options(zip PRIVATE -w)
endfunction()
