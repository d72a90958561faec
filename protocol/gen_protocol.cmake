cmake_minimum_required(VERSION 3.25)
# Turns the RCX's tables into code:
#   cmake -DDIR=protocol -DLANG=cxx -DOUT=rcx_opcodes.h -P gen_protocol.cmake
#   cmake -DDIR=protocol -DLANG=java -DOUT=Protocol.java -P gen_protocol.cmake
# DIR holds opcodes.tsv, sources.tsv and rcx.tsv. Every name becomes one
# constant of the same upper-case name in both languages; a name used twice
# fails the build.

# NAME from a table's "lower-case-name".
function(constant_name var name)
  string(TOUPPER "${name}" upper)
  string(REPLACE "-" "_" upper "${upper}")
  set(${var} "${upper}" PARENT_SCOPE)
endfunction()

# A table's description as a sentence's start: its first letter capitalised.
function(sentence var text)
  string(SUBSTRING "${text}" 0 1 first)
  string(SUBSTRING "${text}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(${var} "${first}${rest}" PARENT_SCOPE)
endfunction()

# The rows of a table, comments and blank lines left out, each checked
# against the row's pattern.
function(table_rows var file pattern what)
  file(STRINGS "${file}" lines)
  set(rows "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
      continue()
    endif()
    if(NOT line MATCHES "${pattern}")
      message(FATAL_ERROR "${file}: not a row of ${what}: '${line}'")
    endif()
    # A list of rows: the tabs become a separator no row holds.
    string(REPLACE ";" "," line "${line}")
    string(REPLACE "\t" "|" line "${line}")
    list(APPEND rows "${line}")
  endforeach()
  set(${var} "${rows}" PARENT_SCOPE)
endfunction()

set(names "")
macro(claim name file)
  if("${name}" IN_LIST names)
    message(FATAL_ERROR "${file}: ${name} is also the name of another row of the RCX's tables")
  endif()
  list(APPEND names "${name}")
endmacro()

set(cxx_opcodes "")
set(cxx_table "")
set(java_opcodes "")
set(java_table "")
table_rows(rows "${DIR}/opcodes.tsv"
  "^0x[0-9a-f][0-9a-f]\t[a-z][a-z0-9-]*\t([0-9]+|6\\+len)\t([0-9]+|3\\*count|none)$"
  "opcode, name, request and reply")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 opcode)
  list(GET f 1 name)
  list(GET f 2 request)
  list(GET f 3 reply)
  constant_name(constant "${name}")
  claim(${constant} opcodes.tsv)
  set(request_text "${request}")
  set(reply_text "${reply}")
  if(request STREQUAL "6+len")
    set(request "REQUEST_6_PLUS_LEN")
  endif()
  if(reply STREQUAL "3*count")
    set(reply "REPLY_3_TIMES_COUNT")
  elseif(reply STREQUAL "none")
    set(reply "REPLY_NONE")
  endif()
  string(APPEND cxx_opcodes "inline constexpr std::uint8_t ${constant} = ${opcode};\n")
  string(APPEND cxx_table "    {${constant}, \"${name}\", ${request}, ${reply}},\n")
  string(APPEND java_opcodes
    "    /** ${name} (request ${request_text}, reply ${reply_text}). */\n"
    "    public static final int ${constant} = ${opcode};\n")
  string(APPEND java_table "            new Opcode(${constant}, \"${name}\", ${request}, ${reply}),\n")
endforeach()

set(cxx_sources "")
set(cxx_source_table "")
set(java_sources "")
table_rows(rows "${DIR}/sources.tsv"
  "^[0-9]+\t[a-z][a-z0-9-]*\t(-|-?[0-9]+\\.\\.-?[0-9]+)\t[^\t]+$"
  "number, name, arguments and what it is")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 number)
  list(GET f 1 name)
  list(GET f 2 arguments)
  list(GET f 3 what)
  constant_name(constant "${name}")
  claim(SOURCE_${constant} sources.tsv)
  sentence(what_doc "${what}")
  if(arguments STREQUAL "-")
    set(argument false)
    set(first 0)
    set(last 0)
  else()
    set(argument true)
    string(REGEX MATCH "^(-?[0-9]+)\\.\\.(-?[0-9]+)$" _ "${arguments}")
    set(first "${CMAKE_MATCH_1}")
    set(last "${CMAKE_MATCH_2}")
  endif()
  string(APPEND cxx_sources "inline constexpr Source ${constant}{${number}, \"${name}\", ${argument}, ${first}, ${last}};  // ${what}\n")
  string(APPEND cxx_source_table "    source::${constant},\n")
  string(APPEND java_sources "        /** ${what_doc}. */\n        ${constant}(${number}, \"${name}\", ${argument}, ${first}, ${last}),\n")
endforeach()
string(REGEX REPLACE ",\n$" ";\n" java_sources "${java_sources}")
string(REGEX REPLACE ",\n$" "\n" java_table "${java_table}")

set(cxx_facts "")
set(java_facts "")
table_rows(rows "${DIR}/rcx.tsv"
  "^[a-z][a-z0-9-]*\t(number\t(0x[0-9a-f]+|[0-9]+)|bytes\t[0-9a-f][0-9a-f]( [0-9a-f][0-9a-f])*)\t[^\t]+$"
  "name, kind, value and what it is")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 kind)
  list(GET f 2 value)
  list(GET f 3 what)
  constant_name(constant "${name}")
  claim(${constant} rcx.tsv)
  sentence(what_doc "${what}")
  if(kind STREQUAL "number")
    string(APPEND cxx_facts "// ${what}\ninline constexpr int ${constant} = ${value};\n")
    string(APPEND java_facts "\n    /** ${what_doc}. */\n    public static final int ${constant} = ${value};\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1" hex "${value}")
    string(REPLACE " " ", " cxx_bytes "${hex}")
    string(REPLACE " " ", (byte) " java_bytes "${hex}")
    set(java_bytes "(byte) ${java_bytes}")
    string(REGEX MATCHALL "-[a-z]" humps "${name}")
    set(method "${name}")
    foreach(hump IN LISTS humps)
      string(SUBSTRING "${hump}" 1 1 letter)
      string(TOUPPER "${letter}" letter)
      string(REPLACE "${hump}" "${letter}" method "${method}")
    endforeach()
    string(APPEND cxx_facts "// ${what}\ninline constexpr std::uint8_t ${constant}[] = {${cxx_bytes}};\n")
    string(APPEND java_facts
      "\n    private static final byte[] ${constant} = {${java_bytes}};\n\n"
      "    /** @return a copy of ${what} */\n"
      "    public static byte[] ${method}() {\n        return ${constant}.clone();\n    }\n")
  endif()
endforeach()

if(LANG STREQUAL "cxx")
  set(text "// Generated from opcodes.tsv, sources.tsv and rcx.tsv by gen_protocol.cmake;
// edit the tables, not this file.
#ifndef RCXCOMM_RCX_OPCODES_H
#define RCXCOMM_RCX_OPCODES_H

#include <cstdint>

namespace rcxproto {

// --- the opcodes, toggle bit clear ---

${cxx_opcodes}
// Request length \"6+len\": 6 plus the 16-bit length at data bytes 3 and 4.
inline constexpr int REQUEST_6_PLUS_LEN = -1;
// Reply length \"3*count\": 3 times the 16-bit count at data bytes 3 and 4.
inline constexpr int REPLY_3_TIMES_COUNT = -1;
// The RCX never answers.
inline constexpr int REPLY_NONE = -2;

struct Opcode {
  std::uint8_t code;  // toggle bit clear
  const char *name;
  int request;  // data bytes, opcode included, or REQUEST_6_PLUS_LEN
  int reply;    // data bytes after the reply's opcode, or a sentinel above
};

inline constexpr Opcode OPCODES[] = {
${cxx_table}};

// --- the value sources ---

struct Source {
  int number;
  const char *name;
  bool argument;  // false: the source takes none, and its argument is 0
  int first;      // the argument's range
  int last;
};

namespace source {
${cxx_sources}}  // namespace source

inline constexpr Source SOURCES[] = {
${cxx_source_table}};

// --- the rest ---

${cxx_facts}
}  // namespace rcxproto

#endif
")
elseif(LANG STREQUAL "java")
  set(text "// Generated from opcodes.tsv, sources.tsv and rcx.tsv by gen_protocol.cmake;
// edit the tables, not this file.
package vorn.rcxcomm.internal;

import java.util.List;

/**
 * The RCX's protocol facts: its opcodes (toggle bit clear), value sources and the rest, for the layer and
 * the tool.
 */
public final class Protocol {
${java_opcodes}
    /** Request length \"6+len\": 6 plus the 16-bit length at data bytes 3 and 4. */
    public static final int REQUEST_6_PLUS_LEN = -1;
    /** Reply length \"3*count\": 3 times the 16-bit count at data bytes 3 and 4. */
    public static final int REPLY_3_TIMES_COUNT = -1;
    /** Reply length of a request the RCX never answers. */
    public static final int REPLY_NONE = -2;

    /**
     * One row of the opcode table.
     *
     * @param code the opcode, toggle bit clear
     * @param name its name, such as \"battery\"
     * @param request data bytes of a request, opcode included, or {@link #REQUEST_6_PLUS_LEN}
     * @param reply data bytes of the reply after its opcode, or {@link #REPLY_3_TIMES_COUNT} or
     *     {@link #REPLY_NONE}
     */
    public record Opcode(int code, String name, int request, int reply) {}

    /** The opcode table. */
    public static final List<Opcode> OPCODES = List.of(
${java_table}    );

    /** The value sources that get-value reads and set-variable copies from. */
    public enum Source {
${java_sources}
        /** The source's number on the line. */
        public final int number;
        /** Its name, such as \"sensor-raw\". */
        public final String label;
        /** Whether it takes an argument; its argument is 0 when not. */
        public final boolean argument;
        /** The lowest argument. */
        public final int first;
        /** The highest argument. */
        public final int last;

        Source(int number, String label, boolean argument, int first, int last) {
            this.number = number;
            this.label = label;
            this.argument = argument;
            this.first = first;
            this.last = last;
        }
    }
${java_facts}
    private Protocol() {}
}
")
else()
  message(FATAL_ERROR "LANG must be cxx or java, not '${LANG}'")
endif()

file(WRITE "${OUT}.tmp" "${text}")
# Rewritten only when it changed, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
