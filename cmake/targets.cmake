# The libraries and the five programs. Each program links the shared pieces once plus the one
# variant of each replaceable kernel group that it selects.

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


# program            matmul                 layernorm                   attention
set(CORVANE_PROGRAMS
    "corvane_grid3d   corvane_matmul        corvane_layernorm           corvane_attention"
    "corvane_tiled    corvane_matmul_tiled  corvane_layernorm           corvane_attention"
    "corvane_constln  corvane_matmul        corvane_layernorm_constmem  corvane_attention"
    "corvane_flash    corvane_matmul        corvane_layernorm           corvane_attention_flash"
    "corvane_flash2   corvane_matmul        corvane_layernorm           corvane_attention_flash2")

corvane_library(corvane_model gpt2.cu)
target_link_libraries(corvane_model PUBLIC corvane_utils corvane_kernels)

add_library(corvane_driver OBJECT)
corvane_sources(corvane_driver corvane.cu)
target_compile_definitions(corvane_driver PRIVATE CORVANE_DATA_DIR="${CORVANE_DATA_DIR}")
target_link_libraries(corvane_driver PUBLIC corvane_model)

foreach(row IN LISTS CORVANE_PROGRAMS)
  string(REGEX REPLACE " +" ";" row "${row}")
  list(GET row 0 program)
  list(SUBLIST row 1 3 groups)
  add_executable(${program})
  target_link_libraries(${program} PRIVATE corvane_driver corvane_model ${groups}
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_tokenizer>")
endforeach()
