# Build-time translation of guest programs into native code (tools/recompiler).

# Debian's python3, standard library only.
find_program(QUARRIN_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(QUARRIN_RECOMPILER "${CMAKE_SOURCE_DIR}/tools/recompiler/recompile.py")
file(GLOB QUARRIN_RECOMPILER_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/tools/recompiler/*.py" "${CMAKE_SOURCE_DIR}/tools/recompiler/qrecomp/*.py")

# quarrin_translate_elf(<target> ELF <file.elf> KIND game|bios [TAG <tag>] [PARTS <n>]
#                       [DEPENDS <targets...>] [ARGS <recompiler options...>])
# In place of ELF: PSX_EXE <file.exe>, or RAW <file> BASE <addr> ENTRIES <addr...>
# (without symbols, functions are found from the entries, the calls and jumps,
# and the code addresses in the data).
# Translates the input when it changes and compiles the result into the object
# library <target>: <target>_0.cpp .. <target>_<n-1>.cpp hold the functions (so a
# large image compiles in parallel), <target>_tables.cpp the tables and glue.
# COUNT_INSNS makes the code count the guest instructions it runs; LOCKSTEP
# hands every block start to the lockstep checker (ls_at_leader).
# A program links at most one game image (it defines the game tables) and any
# number of BIOS images with different tags. DEPENDS names the targets that
# build the ELF.
function(quarrin_translate_elf target)
  cmake_parse_arguments(ARG "COUNT_INSNS;LOCKSTEP" "ELF;PSX_EXE;RAW;BASE;KIND;TAG;PARTS" "DEPENDS;ARGS;ENTRIES" ${ARGN})
  if(ARG_ELF)
    set(input "${ARG_ELF}")
    set(input_args --elf "${ARG_ELF}")
  elseif(ARG_PSX_EXE)
    set(input "${ARG_PSX_EXE}")
    set(input_args --psx-exe "${ARG_PSX_EXE}")
  elseif(ARG_RAW AND ARG_BASE AND ARG_ENTRIES)
    set(input "${ARG_RAW}")
    set(input_args --raw "${ARG_RAW}" --base ${ARG_BASE})
    foreach(e IN LISTS ARG_ENTRIES)
      list(APPEND input_args --entry ${e})
    endforeach()
  else()
    message(FATAL_ERROR "quarrin_translate_elf(${target}): ELF, PSX_EXE or RAW with BASE and ENTRIES is required")
  endif()
  if(NOT ARG_KIND)
    message(FATAL_ERROR "quarrin_translate_elf(${target}): KIND is required")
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
  set(cmd ${QUARRIN_PYTHON3} -B "${QUARRIN_RECOMPILER}" --kind ${ARG_KIND} ${input_args}
      --out-dir "${dir}" --name ${target} --parts ${ARG_PARTS})
  if(ARG_TAG)
    list(APPEND cmd --tag ${ARG_TAG})
  endif()
  add_custom_command(OUTPUT "${dir}/${target}.h" ${srcs}
    COMMAND ${cmd} ${ARG_ARGS}
    DEPENDS "${input}" ${QUARRIN_RECOMPILER_SOURCES}
    COMMENT "recompile: ${target}" VERBATIM)
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${dir}")
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # Line tables only: full debug information for generated code costs much
  # compile time and says little more.
  target_compile_options(${target} PRIVATE -g1 -Wno-unused-label)
  # COUNT_INSNS: blocks add their lengths to g_psx_recomp_insns (measurements).
  if(ARG_COUNT_INSNS)
    target_compile_definitions(${target} PRIVATE PSX_RECOMP_COUNT_INSNS)
  endif()
  if(ARG_LOCKSTEP)
    target_compile_definitions(${target} PRIVATE PSX_RECOMP_LOCKSTEP)
  endif()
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
    COMMAND ${QUARRIN_PYTHON3} -B "${QUARRIN_RECOMPILER}" --registry "${out}" ${ARG_TAGS}
    DEPENDS ${QUARRIN_RECOMPILER_SOURCES}
    COMMENT "recompile: ${target}" VERBATIM)
  add_library(${target} OBJECT "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
endfunction()

# The game image translated into the program: the demo (guest/demo) unless
# QUARRIN_GAME_ELF names another game's ELF, built by QUARRIN_GAME_DEPENDS.
# (The bundled BIOS image is guest/bios's.)
set(QUARRIN_GAME_ELF "" CACHE FILEPATH "Guest ELF of the game translated into the program (empty: the demo)")
set(QUARRIN_GAME_DEPENDS "" CACHE STRING "Target that builds QUARRIN_GAME_ELF")

function(quarrin_translated_images exe)
  if(QUARRIN_GAME_ELF)
    quarrin_translate_elf(quarrin_game_image ELF "${QUARRIN_GAME_ELF}" KIND game PARTS 8
      DEPENDS ${QUARRIN_GAME_DEPENDS})
    target_link_libraries(${exe} PRIVATE quarrin_game_image)
  endif()
endfunction()

# --- Native overlay modules ---

# overlay/overlay_runtime_id.h: the hash of the headers module code includes,
# shared by the loader and the module toolchain. Computed on every build (it
# only reads headers) and rewritten only when it changes.
set(QUARRIN_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated")
set(QUARRIN_RUNTIME_ID_HEADER "${QUARRIN_GENERATED_INCLUDE}/overlay/overlay_runtime_id.h")
add_custom_target(quarrin_runtime_id
  COMMAND ${QUARRIN_PYTHON3} -B "${CMAKE_SOURCE_DIR}/tools/recompiler/runtime_id.py"
          --include "${CMAKE_SOURCE_DIR}" --out "${QUARRIN_RUNTIME_ID_HEADER}"
  BYPRODUCTS "${QUARRIN_RUNTIME_ID_HEADER}"
  COMMENT "overlay runtime id" VERBATIM)
set(QUARRIN_OVERLAY_BUILDER "${CMAKE_SOURCE_DIR}/tools/recompiler/build_overlay_module.py")
# The include folders generated module code is compiled with.
set(QUARRIN_MODULE_INCLUDES "${CMAKE_SOURCE_DIR}" "${QUARRIN_GENERATED_INCLUDE}")
# Every module the build makes: quarrin_overlay_modules depends on them all,
# and overlay_modules.list (in the build folder) names the file that holds
# each one's path.
add_custom_target(quarrin_overlay_modules)
set(QUARRIN_OVERLAY_MODULE_LIST "${CMAKE_BINARY_DIR}/overlay_modules.list")
file(GENERATE OUTPUT "${QUARRIN_OVERLAY_MODULE_LIST}"
  CONTENT "$<JOIN:$<TARGET_PROPERTY:quarrin_overlay_modules,QUARRIN_MODULE_PATH_FILES>,\n>\n")

# quarrin_overlay_module(<target> RAW <file> BASE <addr> ENTRIES <addr...> | ELF <file> [ENTRIES <addr...>]
#                        CACHE_ROOT <dir> GAME_ID <id> CODEGEN_HASH <hex>
#                        [SEGMENT kuseg|kseg0|kseg1] [TIER gcc|tcc] [GAME_EXE <exe>] [CPS]
#                        [EXECUTED <pc...>] [ARGS <options...>] [DEPENDS <targets or files...>])
# Builds one overlay module from a block of guest code and publishes it into
# the cache folder of its tier below CACHE_ROOT, with the same script the
# autocompiler runs (tools/recompiler/build_overlay_module.py); ARGS are
# more of its options (@FILE reads them from a file). The file
# <target>.module in the current binary folder (the target property
# QUARRIN_MODULE_PATH_FILE) holds the library's path.
function(quarrin_overlay_module target)
  cmake_parse_arguments(ARG "CPS" "ELF;RAW;BASE;CACHE_ROOT;GAME_ID;CODEGEN_HASH;SEGMENT;TIER;GAME_EXE"
    "ENTRIES;EXECUTED;ARGS;DEPENDS" ${ARGN})
  if(ARG_ELF)
    set(input "${ARG_ELF}")
    set(args --elf "${ARG_ELF}")
  elseif(ARG_RAW AND ARG_BASE AND ARG_ENTRIES)
    set(input "${ARG_RAW}")
    set(args --raw "${ARG_RAW}" --base ${ARG_BASE})
  else()
    message(FATAL_ERROR "quarrin_overlay_module(${target}): ELF, or RAW with BASE and ENTRIES, is required")
  endif()
  foreach(req CACHE_ROOT GAME_ID CODEGEN_HASH)
    if(NOT DEFINED ARG_${req})
      message(FATAL_ERROR "quarrin_overlay_module(${target}): ${req} is required")
    endif()
  endforeach()
  foreach(e IN LISTS ARG_ENTRIES)
    list(APPEND args --entry ${e})
  endforeach()
  foreach(e IN LISTS ARG_EXECUTED)
    list(APPEND args --executed ${e})
  endforeach()
  if(ARG_SEGMENT)
    list(APPEND args --segment ${ARG_SEGMENT})
  endif()
  if(ARG_TIER)
    list(APPEND args --tier ${ARG_TIER})
  endif()
  set(exe_dep "")
  if(ARG_GAME_EXE)
    list(APPEND args --game-exe "${ARG_GAME_EXE}")
    set(exe_dep "${ARG_GAME_EXE}")
  endif()
  if(ARG_CPS)
    list(APPEND args --cps)
  endif()
  foreach(inc IN LISTS QUARRIN_MODULE_INCLUDES)
    list(APPEND args --runtime-include "${inc}")
  endforeach()
  set(path_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.module")
  add_custom_command(OUTPUT "${path_file}"
    COMMAND ${QUARRIN_PYTHON3} -B "${QUARRIN_OVERLAY_BUILDER}" ${args} ${ARG_ARGS}
            --cache-root "${ARG_CACHE_ROOT}" --game-id "${ARG_GAME_ID}" --codegen-hash ${ARG_CODEGEN_HASH}
            --cxx "${CMAKE_CXX_COMPILER}" --path-file "${path_file}"
    DEPENDS "${input}" ${exe_dep} ${QUARRIN_RECOMPILER_SOURCES} "${QUARRIN_RUNTIME_ID_HEADER}" quarrin_runtime_id
            ${ARG_DEPENDS}
    COMMENT "overlay module: ${target}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${path_file}")
  set_target_properties(${target} PROPERTIES QUARRIN_MODULE_PATH_FILE "${path_file}")
  add_dependencies(quarrin_overlay_modules ${target})
  set_property(TARGET quarrin_overlay_modules APPEND PROPERTY QUARRIN_MODULE_PATH_FILES "${path_file}")
endfunction()

# --- The overlay toolchain beside the program ---

# overlay_toolchain/ in the build folder (beside the program): the module
# builders with their interpreter, the translator, and the headers and the
# exported-symbol list generated code is compiled against
# (tools/recompiler/make_toolchain.py). It ships no BIOS layout profiles.
set(QUARRIN_TOOLCHAIN_DIR "${CMAKE_BINARY_DIR}/overlay_toolchain")
set(QUARRIN_TOOLCHAIN_MAKER "${CMAKE_SOURCE_DIR}/tools/recompiler/make_toolchain.py")
function(quarrin_overlay_toolchain exe)
  add_custom_target(overlay_toolchain ALL
    COMMAND ${QUARRIN_PYTHON3} -B "${QUARRIN_TOOLCHAIN_MAKER}" --out "${QUARRIN_TOOLCHAIN_DIR}"
            --python "${QUARRIN_PYTHON3}" --program "$<TARGET_FILE:${exe}>"
            --include "${CMAKE_SOURCE_DIR}" --include "${QUARRIN_GENERATED_INCLUDE}"
    COMMENT "overlay toolchain" VERBATIM)
  add_dependencies(overlay_toolchain ${exe} quarrin_runtime_id)
endfunction()
