# Turns opcodes.tsv into a C++ header: cmake -DIN=opcodes.tsv -DOUT=header -P gen_opcodes.cmake
# Each row becomes {opcode, name, request, reply}; the special lengths become
# the sentinels the header names. The jar reads the table itself.
file(STRINGS "${IN}" lines)
set(rows "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^(0x[0-9a-fA-F][0-9a-fA-F])\t([a-z0-9-]+)\t([0-9]+|6\\+len)\t([0-9]+|3\\*count|none)$")
    message(FATAL_ERROR "${IN}: not a row of opcode, name, request and reply: '${line}'")
  endif()
  set(opcode "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(request "${CMAKE_MATCH_3}")
  set(reply "${CMAKE_MATCH_4}")
  if(request STREQUAL "6+len")
    set(request "REQUEST_6_PLUS_LEN")
  endif()
  if(reply STREQUAL "3*count")
    set(reply "REPLY_3_TIMES_COUNT")
  elseif(reply STREQUAL "none")
    set(reply "REPLY_NONE")
  endif()
  string(APPEND rows "    {${opcode}, \"${name}\", ${request}, ${reply}},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from opcodes.tsv by gen_opcodes.cmake; edit the table, not this file.
#ifndef RCXCOMM_RCX_OPCODES_H
#define RCXCOMM_RCX_OPCODES_H

#include <cstdint>

namespace rcxproto {

// The bit the RCX uses to tell a new message from a repeat; clear in the table.
inline constexpr std::uint8_t TOGGLE = 0x08;

// Request length \"6+len\": 6 plus the 16-bit length at data bytes 3 and 4.
inline constexpr int REQUEST_6_PLUS_LEN = -1;
// Reply length \"3*count\": 3 times the 16-bit count at data bytes 3 and 4.
inline constexpr int REPLY_3_TIMES_COUNT = -1;
// The RCX never answers.
inline constexpr int REPLY_NONE = -2;

struct Opcode {
  std::uint8_t code;  // toggle bit 0x08 clear
  const char *name;
  int request;  // data bytes, opcode included, or REQUEST_6_PLUS_LEN
  int reply;    // data bytes after the reply's opcode, or a sentinel above
};

inline constexpr Opcode OPCODES[] = {
${rows}};

}  // namespace rcxproto

#endif
")
# Rewritten only when it changed, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
