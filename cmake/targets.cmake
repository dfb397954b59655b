# The libraries and the five programs. Each program links the shared pieces once plus the one
# variant of each replaceable kernel group that it selects. The table of programs is the
# corvane_program calls below; configuring writes it into the build tree for the scripts:
#
#   programs.tsv      program, matmul, layernorm, attention: the libraries each one links
#   kernel_units.tsv  library, source, definitions: every kernel file as its library compiles it
#
# Both are tab-separated with a header line; definitions are space-separated -D flags.

corvane_library(corvane_utils utils/utils.cpp utils/cuda_utils.cpp)
# No program calls the tokenizer, yet every program carries it: linked whole, below.
corvane_library(corvane_tokenizer utils/tokenizer.cpp)
target_link_libraries(corvane_tokenizer PUBLIC corvane_utils)

# Kernels every build shares.
corvane_library(corvane_kernels kernels/encoder.cu kernels/residual.cu kernels/gelu.cu
                kernels/permute.cu)

# Replaceable groups: one launcher each, under the same name.
corvane_library(corvane_matmul kernels/matmul.cu)
corvane_library(corvane_matmul_tiled kernels/matmul_tiled.cu)
corvane_library(corvane_layernorm kernels/layernorm.cu)
corvane_library(corvane_layernorm_constmem kernels/layernorm_constmem.cu)
corvane_library(corvane_attention kernels/attention.cu kernels/softmax.cu)
corvane_library(corvane_attention_flash kernels/attention_flash.cu)
corvane_library(corvane_attention_flash2 kernels/attention_flash.cu)
target_compile_definitions(corvane_attention_flash2 PRIVATE CORVANE_FLASH_SWIZZLE=1)

corvane_library(corvane_model gpt2.cu)
target_link_libraries(corvane_model PUBLIC corvane_utils corvane_kernels)

# corvane_driver_for(<target> DATA_DIR <dir>): the driver object with <dir> compiled in as the
# place of its two data files.
function(corvane_driver_for target)
  cmake_parse_arguments(ARG "" "DATA_DIR" "" ${ARGN})
  add_library(${target} OBJECT)
  corvane_sources(${target} ${CMAKE_SOURCE_DIR}/corvane.cu)
  target_compile_definitions(${target} PRIVATE CORVANE_DATA_DIR="${ARG_DATA_DIR}")
  target_link_libraries(${target} PUBLIC corvane_model)
endfunction()

corvane_driver_for(corvane_driver DATA_DIR "${CORVANE_DATA_DIR}")

set(corvane_group_kinds MATMUL LAYERNORM ATTENTION)

# corvane_program(<name> MATMUL <library> LAYERNORM <library> ATTENTION <library>): one program
# of the table. The first one is the baseline the benchmarks compare the others with.
function(corvane_program name)
  cmake_parse_arguments(ARG "" "${corvane_group_kinds}" "" ${ARGN})
  set(groups)
  foreach(kind IN LISTS corvane_group_kinds)
    if(NOT ARG_${kind})
      message(FATAL_ERROR "corvane_program(${name}): no ${kind} library")
    endif()
    list(APPEND groups ${ARG_${kind}})
  endforeach()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvane_program(${name}): unexpected ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name})
  target_link_libraries(${name} PRIVATE corvane_driver corvane_model ${groups}
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_tokenizer>")
  set_property(TARGET ${name} PROPERTY CORVANE_GROUPS ${groups})
  set_property(GLOBAL APPEND PROPERTY CORVANE_PROGRAMS ${name})
endfunction()

# corvane_program_copies(<prefix> DATA_DIR <dir> PROGRAMS <program>...): the same programs
# reading their data from <dir>, named <prefix>_<program>: the driver object built again with
# that directory and linked with the rest of what the real program links.
function(corvane_program_copies prefix)
  cmake_parse_arguments(ARG "" "DATA_DIR" "PROGRAMS" ${ARGN})
  corvane_driver_for(${prefix}_driver DATA_DIR "${ARG_DATA_DIR}")
  foreach(program IN LISTS ARG_PROGRAMS)
    get_target_property(libs ${program} LINK_LIBRARIES)
    list(TRANSFORM libs REPLACE "^corvane_driver$" ${prefix}_driver)
    add_executable(${prefix}_${program})
    target_link_libraries(${prefix}_${program} PRIVATE ${libs})
  endforeach()
endfunction()

#               program          matmul                      layernorm                               attention
corvane_program(corvane_grid3d   MATMUL corvane_matmul       LAYERNORM corvane_layernorm           ATTENTION corvane_attention)
corvane_program(corvane_tiled    MATMUL corvane_matmul_tiled LAYERNORM corvane_layernorm           ATTENTION corvane_attention)
corvane_program(corvane_constln  MATMUL corvane_matmul       LAYERNORM corvane_layernorm_constmem  ATTENTION corvane_attention)
corvane_program(corvane_flash    MATMUL corvane_matmul       LAYERNORM corvane_layernorm           ATTENTION corvane_attention_flash)
corvane_program(corvane_flash2   MATMUL corvane_matmul       LAYERNORM corvane_layernorm           ATTENTION corvane_attention_flash2)

# The manifests, rewritten only when their content changes.
get_property(corvane_programs GLOBAL PROPERTY CORVANE_PROGRAMS)
set(rows "program\tmatmul\tlayernorm\tattention\n")
foreach(program IN LISTS corvane_programs)
  get_target_property(groups ${program} CORVANE_GROUPS)
  list(JOIN groups "\t" groups)
  string(APPEND rows "${program}\t${groups}\n")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/programs.tsv" CONTENT "${rows}" @ONLY)

get_property(libraries DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
set(rows "library\tsource\tdefinitions\n")
foreach(library IN LISTS libraries)
  get_target_property(type ${library} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    continue()
  endif()
  get_target_property(definitions ${library} COMPILE_DEFINITIONS)
  if(definitions)
    list(TRANSFORM definitions PREPEND "-D")
    list(JOIN definitions " " definitions)
  else()
    set(definitions "")
  endif()
  get_target_property(sources ${library} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(src "${src}" ABSOLUTE)
    file(RELATIVE_PATH src "${CMAKE_SOURCE_DIR}" "${src}")
    if(src MATCHES "^kernels/.*\\.cu$")
      string(APPEND rows "${library}\t${src}\t${definitions}\n")
    endif()
  endforeach()
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/kernel_units.tsv" CONTENT "${rows}" @ONLY)
