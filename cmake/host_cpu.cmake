# The cpu backend compiles for x86-64-v3 (AVX2, FMA, BMI1/2, F16C, LZCNT, MOVBE), so that fmaf is
# one instruction: an older x86-64 host would run its programs into SIGILL, and any other
# architecture rejects the flag. Configuring stops here instead, saying which it is. The probe
# is built without that flag, so that it runs on any x86-64 host to answer.
set(corvane_x86_64 "^(x86_64|AMD64|amd64)$")
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "${corvane_x86_64}")
  message(FATAL_ERROR "corvane: the cpu backend needs an x86-64 host with x86-64-v3 (AVX2 and "
                      "FMA); it compiles with -march=x86-64-v3, and this host is "
                      "${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "corvane: cross-compiling: the target must support x86-64-v3 (AVX2 and FMA)")
else()
  try_run(corvane_host_v3_run corvane_host_v3_compiled
          SOURCE_FROM_CONTENT host_cpu_probe.cpp
          "int main() { __builtin_cpu_init(); return __builtin_cpu_supports(\"x86-64-v3\") ? 0 : 1; }\n"
          COMPILE_OUTPUT_VARIABLE corvane_host_v3_log)
  if(NOT corvane_host_v3_compiled)
    message(FATAL_ERROR "corvane: could not build the probe of the host's CPU:\n"
                        "${corvane_host_v3_log}")
  endif()
  if(NOT corvane_host_v3_run EQUAL 0)
    message(FATAL_ERROR "corvane: this host's CPU lacks x86-64-v3 (AVX2, FMA, BMI1, BMI2, F16C, "
                        "LZCNT, MOVBE), which the cpu backend is compiled for "
                        "(-march=x86-64-v3): its programs would stop with SIGILL here")
  endif()
endif()
