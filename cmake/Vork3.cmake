# Shared build settings of every vork3 target.

# Results are defined bit for bit by the order of operations and by each rounding to
# 32 bits, so the compiler may neither contract a*b+c into one rounding nor reassociate.
set(VORK3_WARNINGS -Wall -Wextra -Wpedantic -Werror)
set(VORK3_FP_FLAGS -ffp-contract=off -fno-fast-math)

# Every header is included by its path from the repository's root ("decoder/Decoder.h"); this
# is the one target that carries that include path. Which folder may include which is not up to
# the include path but to ARCHITECTURE.md's table, which scripts/layers.sh checks; each target
# links the targets whose headers it includes (PUBLIC when its own headers include them).
add_library(vork3_include_root INTERFACE)
target_include_directories(vork3_include_root INTERFACE ${PROJECT_SOURCE_DIR})

function(vork3_target_defaults target)
  target_compile_options(${target} PRIVATE ${VORK3_WARNINGS} ${VORK3_FP_FLAGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC vork3_include_root)
endfunction()

# vork3_add_test(NAME src... [LIBS lib...] [TIMEOUT s] [LABELS label...]): one GoogleTest
# executable whose tests become separate CTest entries, each with its own timeout. The label
# "threads" marks the tests that the ThreadSanitizer build runs.
function(vork3_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  vork3_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       LABELS "${ARG_LABELS}")
endfunction()
