# tolvane_isal_from_source(<source folder>)
# ISA-L's inflate and CRC units compiled into this build from Debian's source
# (the one the installer's MinGW build is made from), as a static library:
# the C with the build's own compile options (the native build's sanitizers
# and fuzzer coverage), the assembly with nasm as it is. The file lists are
# ISA-L's own makefiles' (igzip/ and crc/ Makefile.am), so that another
# version of the source builds as its makefiles say. Defines:
#   ISAL::isal          the library, its code chosen by the CPU at run time
#   isal_base_aliases   an object library of ISA-L's C-only entry points
#                       (its build for CPUs it has no assembly for): linked
#                       as objects before the library, they stand in for the
#                       CPU dispatch, so a program runs the base code path on
#                       any CPU.
# Headers are included as <isa-l/NAME.h>, as an installed ISA-L lays them out.
include_guard(GLOBAL)
enable_language(ASM_NASM)

# The files that UNIT's Makefile.am adds to VARIABLE, as full paths.
function(_tolvane_isal_sources out source unit variable)
  file(READ ${source}/${unit}/Makefile.am text)
  string(REPLACE "\\\n" " " text "${text}")  # continued lines
  string(REGEX MATCHALL "(^|\n)${variable}[ \t]*\\+=[^\n]*" lines "${text}")
  set(files)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n?${variable}[ \t]*\\+=" "" line "${line}")
    separate_arguments(names UNIX_COMMAND "${line}")
    list(TRANSFORM names PREPEND ${source}/)
    list(APPEND files ${names})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(tolvane_isal_from_source source)
  set(sources)
  foreach(unit igzip crc)
    foreach(variable lsrc lsrc_x86_64)
      _tolvane_isal_sources(found ${source} ${unit} ${variable})
      list(APPEND sources ${found})
    endforeach()
    _tolvane_isal_sources(found ${source} ${unit} lsrc_base_aliases)
    list(APPEND base_aliases ${found})
  endforeach()
  # proc_heap_base.c is the C form of proc_heap.asm, which the library has.
  list(FILTER base_aliases INCLUDE REGEX "_base_aliases\\.c$")
  if(NOT sources OR NOT base_aliases)
    message(FATAL_ERROR "no ISA-L sources found in ${source}")
  endif()

  # The public headers below an isa-l/ folder of their own.
  set(headers ${CMAKE_BINARY_DIR}/isal-include)
  foreach(header igzip_lib.h crc.h types.h)
    configure_file(${source}/include/${header} ${headers}/isa-l/${header} COPYONLY)
  endforeach()

  # nasm 2.16 (Debian's) knows every instruction ISA-L writes: its makefile
  # would find the same by trying.
  set(definitions AS_FEATURE_LEVEL=10 HAVE_AS_KNOWS_AVX512)
  set(private_includes ${source}/include ${source}/igzip ${source}/crc)
  add_library(isal STATIC EXCLUDE_FROM_ALL ${sources})
  target_compile_definitions(isal PRIVATE ${definitions})
  target_include_directories(isal PRIVATE ${private_includes})
  target_include_directories(isal SYSTEM INTERFACE ${headers})
  # Its own warnings are its maintainers'; the sanitizers still see its C.
  target_compile_options(isal PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
  add_library(ISAL::isal ALIAS isal)

  add_library(isal_base_aliases OBJECT EXCLUDE_FROM_ALL ${base_aliases})
  target_compile_definitions(isal_base_aliases PRIVATE ${definitions})
  target_include_directories(isal_base_aliases PRIVATE ${private_includes})
  target_compile_options(isal_base_aliases PRIVATE -w)
endfunction()
