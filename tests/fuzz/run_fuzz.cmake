# Runs the reply-check fuzzer for a bounded number of inputs over a fresh copy
# of the seed corpus. Fails when the fuzzer reports a fault; a crashing input
# is left in ARTIFACTS.
foreach(var FUZZER SEEDS WORK ARTIFACTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzz.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(COPY ${SEEDS}/ DESTINATION ${WORK})
file(MAKE_DIRECTORY ${ARTIFACTS})

# -max_total_time only bounds the run: it ends without failing when reached.
execute_process(
  COMMAND ${FUZZER} -runs=200000 -max_total_time=30 -max_len=1024 -timeout=10
    -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/ ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "reply-check fuzzer failed (${result}); see ${ARTIFACTS}")
endif()
