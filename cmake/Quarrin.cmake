# Build helpers shared by every folder.

set_property(GLOBAL PROPERTY QUARRIN_SUBSYSTEM_TARGETS "")

# quarrin_subsystem(<folder> [LIBS <libs...>] [EXCLUDE <file names...>])
# Builds every .c/.cpp file below the folder into the static library
# quarrin_<folder>. Headers are included from the repository root.
function(quarrin_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/quarrin_${name}_empty.cpp")
    if(NOT EXISTS "${stub}")
      file(WRITE "${stub}" "// This folder has no sources yet.\n")
    endif()
    set(srcs "${stub}")
  endif()
  add_library(quarrin_${name} STATIC ${srcs})
  target_include_directories(quarrin_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(quarrin_${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUARRIN_SUBSYSTEM_TARGETS quarrin_${name})
endfunction()

# quarrin_core: every subsystem library as one group, so that the subsystems
# may call each other in any direction.
function(quarrin_finish_core)
  get_property(targets GLOBAL PROPERTY QUARRIN_SUBSYSTEM_TARGETS)
  list(JOIN targets "," joined)
  add_library(quarrin_core INTERFACE)
  target_link_libraries(quarrin_core INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
  foreach(t IN LISTS targets)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      target_link_libraries(quarrin_core INTERFACE ${libs})
    endif()
  endforeach()
  target_include_directories(quarrin_core INTERFACE "${CMAKE_SOURCE_DIR}")
endfunction()

# Subsystem libraries whose headers generated module code includes
# (runtime/recompiled.h and overlay/overlay_module_abi.h reach into these
# folders): a program that loads modules links them whole, so every function
# and global a module may call is there, whether or not the program itself
# uses it.
set(QUARRIN_MODULE_HOST_LIBS runtime cpu overlay devices debug)

# quarrin_export_host_symbols(<executable>)
# Makes the executable a host of native modules (overlay and BIOS modules):
# its symbols go into the dynamic symbol table (ENABLE_EXPORTS) except the
# translated code's (cmake/host_exports.map), and the libraries generated
# code reaches are linked whole.
function(quarrin_export_host_symbols exe)
  set(map "${CMAKE_SOURCE_DIR}/cmake/host_exports.map")
  set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS "${map}")
  set(whole "")
  foreach(lib IN LISTS QUARRIN_MODULE_HOST_LIBS)
    string(APPEND whole " $<TARGET_FILE:quarrin_${lib}>")
  endforeach()
  target_link_options(${exe} PRIVATE "LINKER:--version-script=${map}"
    "SHELL:-Wl,--whole-archive${whole} -Wl,--no-whole-archive")
endfunction()

# Plug-in units linked into the program beside its built-in plug-ins (each
# registers from a static initialiser). The shipped program carries none; a
# test build names its test plug-ins, the way QUARRIN_GAME_ELF chooses the
# game image. No plug-in code is ever loaded from a file.
set(QUARRIN_PLUGIN_UNITS "" CACHE STRING "Extra plug-in sources linked into the program (test builds only)")

# quarrin_plugin_units(<executable> UNITS <sources...>)
function(quarrin_plugin_units exe)
  cmake_parse_arguments(ARG "" "" "UNITS" ${ARGN})
  if(ARG_UNITS)
    target_sources(${exe} PRIVATE ${ARG_UNITS})
    target_include_directories(${exe} PRIVATE "${CMAKE_BINARY_DIR}/generated")
  endif()
endfunction()

# quarrin_count_allocations(<executable>)
# Sends the malloc, calloc and realloc calls of the statically linked code
# through the test kit's counter (tests/kit/alloc_count.h).
function(quarrin_count_allocations exe)
  target_link_options(${exe} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
endfunction()
