# The fuzz targets (fuzz/), built with clang's libFuzzer as a project of their own, and a
# short bounded run of each as a test. Longer runs: fuzz/run-fuzzer.sh TARGET CORPUS SECONDS.
find_program(DORVA_CLANGXX NAMES clang++-14 clang++)
find_program(DORVA_CLANG NAMES clang-14 clang)
if(NOT DORVA_CLANGXX OR NOT DORVA_CLANG)
  message(WARNING "clang++ not found: the fuzz targets are not built")
  return()
endif()

set(DORVA_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(uefi_fuzzers
  SOURCE_DIR ${DORVA_ROOT}/fuzz
  BINARY_DIR ${DORVA_FUZZ_BUILD_DIR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${DORVA_CLANGXX} -DCMAKE_C_COMPILER=${DORVA_CLANG}
             -DDORVA_ROOT=${DORVA_ROOT} -DDORVA_DEPS_DIR=${DORVA_DEPS_DIR}
             -DLIBFDT_DIR=${LIBFDT_DIR}
             -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

set(DORVA_FUZZ_SECONDS 5 CACHE STRING "Length of the fuzzing run of each target in the test suite")
foreach(target format console cmdline options files video_request tpm_log handover)
  add_test(NAME fuzz_${target}
    COMMAND ${DORVA_ROOT}/fuzz/run-fuzzer.sh ${DORVA_FUZZ_BUILD_DIR}/${target}_fuzz
            ${DORVA_ROOT}/fuzz/corpus/${target} ${DORVA_FUZZ_SECONDS}
    WORKING_DIRECTORY ${DORVA_FUZZ_BUILD_DIR})
  set_tests_properties(fuzz_${target} PROPERTIES LABELS "uefi;fuzz" TIMEOUT 120
    ENVIRONMENT "FUZZ_ARTIFACTS=${DORVA_FUZZ_BUILD_DIR}/artifacts")
endforeach()

# Our patches to the XZ decoder against the decoder as released (fuzz/xz_differential_fuzz.cpp).
add_test(NAME fuzz_xz_differential
  COMMAND ${DORVA_ROOT}/fuzz/run-fuzzer.sh ${DORVA_FUZZ_BUILD_DIR}/xz_differential_fuzz
          ${DORVA_ROOT}/fuzz/corpus/xz_differential ${DORVA_FUZZ_SECONDS}
  WORKING_DIRECTORY ${DORVA_FUZZ_BUILD_DIR})
set_tests_properties(fuzz_xz_differential PROPERTIES LABELS fuzz TIMEOUT 120
  ENVIRONMENT "FUZZ_ARTIFACTS=${DORVA_FUZZ_BUILD_DIR}/artifacts")
