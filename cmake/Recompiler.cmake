# Build-time translation of guest programs into native code (tools/recompiler).

# Debian's python3, standard library only.
find_program(QUARRIN_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(QUARRIN_RECOMPILER "${CMAKE_SOURCE_DIR}/tools/recompiler/recompile.py")
file(GLOB QUARRIN_RECOMPILER_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/tools/recompiler/*.py" "${CMAKE_SOURCE_DIR}/tools/recompiler/qrecomp/*.py")

# quarrin_translate_elf(<target> ELF <file.elf> KIND game|bios [TAG <tag>] [PARTS <n>]
#                       [DEPENDS <targets...>] [ARGS <recompiler options...>])
# Translates the ELF when it changes and compiles the result into the object
# library <target>: <target>_0.cpp .. <target>_<n-1>.cpp hold the functions (so a
# large image compiles in parallel), <target>_tables.cpp the tables and glue.
# A program links at most one game image (it defines the game tables) and any
# number of BIOS images with different tags. DEPENDS names the targets that
# build the ELF.
function(quarrin_translate_elf target)
  cmake_parse_arguments(ARG "" "ELF;KIND;TAG;PARTS" "DEPENDS;ARGS" ${ARGN})
  if(NOT ARG_ELF OR NOT ARG_KIND)
    message(FATAL_ERROR "quarrin_translate_elf(${target}): ELF and KIND are required")
  endif()
  if(NOT ARG_KIND MATCHES "^(game|bios)$")
    message(FATAL_ERROR "quarrin_translate_elf(${target}): KIND is game or bios, not ${ARG_KIND}")
  endif()
  if(ARG_KIND STREQUAL "bios" AND NOT ARG_TAG)
    message(FATAL_ERROR "quarrin_translate_elf(${target}): a BIOS image needs a TAG")
  endif()
  if(NOT ARG_PARTS)
    set(ARG_PARTS 1)
  endif()
  set(dir "${CMAKE_BINARY_DIR}/translated/${target}")
  set(srcs "${dir}/${target}_tables.cpp")
  math(EXPR last "${ARG_PARTS} - 1")
  foreach(k RANGE ${last})
    list(APPEND srcs "${dir}/${target}_${k}.cpp")
  endforeach()
  set(cmd ${QUARRIN_PYTHON3} "${QUARRIN_RECOMPILER}" --kind ${ARG_KIND} --elf "${ARG_ELF}"
      --out-dir "${dir}" --name ${target} --parts ${ARG_PARTS})
  if(ARG_TAG)
    list(APPEND cmd --tag ${ARG_TAG})
  endif()
  add_custom_command(OUTPUT "${dir}/${target}.h" ${srcs}
    COMMAND ${cmd} ${ARG_ARGS}
    DEPENDS "${ARG_ELF}" ${QUARRIN_RECOMPILER_SOURCES}
    COMMENT "recompile: ${target}" VERBATIM)
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${dir}")
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # Line tables only: full debug information for generated code costs much
  # compile time and says little more.
  target_compile_options(${target} PRIVATE -g1 -Wno-unused-label)
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()

# quarrin_bios_registry(<target> TAGS <tag...>)
# The list of built-in BIOS back ends (in order: the first bundled one is the
# default) as the object library <target>; link it with the images it names.
function(quarrin_bios_registry target)
  cmake_parse_arguments(ARG "" "" "TAGS" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/translated/${target}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${QUARRIN_PYTHON3} "${QUARRIN_RECOMPILER}" --registry "${out}" ${ARG_TAGS}
    DEPENDS ${QUARRIN_RECOMPILER_SOURCES}
    COMMENT "recompile: ${target}" VERBATIM)
  add_library(${target} OBJECT "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
endfunction()
