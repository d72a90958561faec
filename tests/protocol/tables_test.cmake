cmake_minimum_required(VERSION 3.25)
# Runs gen_protocol.cmake on one-row opcode tables (beside the real sources.tsv
# and rcx.tsv): each case either makes a header holding the given text or
# fails with a message holding it.

set(failures 0)

# case NAME ROWS EXPECT ("ok" or "fail") TEXT
function(case name rows expect text)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${PROTOCOL}/sources.tsv" "${PROTOCOL}/rcx.tsv" DESTINATION "${dir}")
  string(REPLACE "\\t" "\t" rows "${rows}")
  string(REPLACE "\\n" "\n" rows "${rows}")
  file(WRITE "${dir}/opcodes.tsv" "# opcode\tname\trequest\treply\n${rows}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DLANG=cxx -DOUT=${dir}/rcx_opcodes.h -P ${PROTOCOL}/gen_protocol.cmake
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  # CMake wraps a message's lines.
  string(REGEX REPLACE "[ \n]+" " " got "${err}")
  if(rc EQUAL 0)
    file(READ "${dir}/rcx_opcodes.h" got)
  endif()
  string(FIND "${got}" "${text}" at)
  if((expect STREQUAL "ok") EQUAL (rc EQUAL 0) AND NOT at EQUAL -1)
    message(STATUS "ok: ${name}")
  else()
    message(SEND_ERROR "${name}: expected ${expect} with '${text}', got status ${rc}:\n${got}")
  endif()
endfunction()

case(fixed "0x01\\tone\\t3\\t2" ok [[{ONE, "one", {3, 0, 0, "3"}, true, {2, 0, 0, "2"}}]])
case(base_plus_units "0x01\\tone\\t3+4*n@1\\t0" ok [[{3, 4, 1, "3+4*n@1"}]])
case(units_only "0x01\\tone\\t5\\t3*n@3" ok [[{0, 3, 3, "3*n@3"}]])
case(number_only "0x01\\tone\\t5\\tn@1" ok [[{0, 1, 1, "n@1"}]])
case(never_answered "0x01\\tone\\t2\\tnone" ok [[false, {0, 0, 0, "none"}]])
case(old_words "0x01\\tone\\t6+len\\t0" fail "not a row of")
case(no_byte "0x01\\tone\\t6+n\\t0" fail "not a row of")
case(request_length_in_its_opcode "0x01\\tone\\t1+n@0\\t0" fail "request length is read from its own opcode")
case(number_past_the_request "0x01\\tone\\t4+n@3\\t0" fail "read bytes 3 and 3+1 of a request 4 bytes long")
case(reply_number_past_the_request "0x01\\tone\\t3\\t3*n@2" fail "read bytes 2 and 2+1 of a request 3 bytes long")
case(name_twice "0x01\\tone\\t1\\t0\\n0x02\\tone\\t1\\t0" fail "ONE is also the name of another row")
case(name_of_a_fact "0x01\\ttoggle\\t1\\t0" fail "TOGGLE is also the name of another row")
