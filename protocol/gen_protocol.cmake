cmake_minimum_required(VERSION 3.25)
# Turns the RCX's tables into code:
#   cmake -DDIR=protocol -DLANG=cxx -DOUT=rcx_opcodes.h -P gen_protocol.cmake
#   cmake -DDIR=protocol -DLANG=java -DOUT=Protocol.java -P gen_protocol.cmake
#   cmake -DDIR=protocol -DLANG=python -DOUT=protocol.py -P gen_protocol.cmake
# DIR holds opcodes.tsv, sources.tsv and rcx.tsv. Every name becomes one
# constant of the same upper-case name in each language; a name used twice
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

# A Python string literal of text.
function(python_string var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${var} "\"${text}\"" PARENT_SCOPE)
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

# A length of opcodes.tsv ("6", "6+n@3", "3*n@3") as its base, its bytes per
# unit of the 16-bit number and the data byte that number is read at; a fixed
# length has no per-unit bytes, and "at" 0.
function(length_parts base per at text)
  if(text MATCHES "^[0-9]+$")
    set(${base} ${text} PARENT_SCOPE)
    set(${per} 0 PARENT_SCOPE)
    set(${at} 0 PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^(([0-9]+)\\+)?(([0-9]+)\\*)?n@([0-9]+)$" _ "${text}")
  set(b "${CMAKE_MATCH_2}")
  set(p "${CMAKE_MATCH_4}")
  if(b STREQUAL "")
    set(b 0)
  endif()
  if(p STREQUAL "")
    set(p 1)
  endif()
  set(${base} ${b} PARENT_SCOPE)
  set(${per} ${p} PARENT_SCOPE)
  set(${at} ${CMAKE_MATCH_5} PARENT_SCOPE)
endfunction()

set(cxx_opcodes "")
set(cxx_table "")
set(java_opcodes "")
set(java_table "")
set(py_opcodes "")
set(py_table "")
set(length "([0-9]+|([0-9]+\\+)?([0-9]+\\*)?n@[0-9]+)")
table_rows(rows "${DIR}/opcodes.tsv"
  "^0x[0-9a-f][0-9a-f]\t[a-z][a-z0-9-]*\t${length}\t(${length}|none)$"
  "opcode, name, request and reply")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 opcode)
  list(GET f 1 name)
  list(GET f 2 request)
  list(GET f 3 reply)
  constant_name(constant "${name}")
  claim(${constant} opcodes.tsv)
  length_parts(q_base q_per q_at "${request}")
  if(q_per AND q_at LESS 1)
    message(FATAL_ERROR "opcodes.tsv: ${name}'s request length is read from its own opcode")
  endif()
  if(reply STREQUAL "none")
    set(answered false)
    set(r_base 0)
    set(r_per 0)
    set(r_at 0)
  else()
    set(answered true)
    length_parts(r_base r_per r_at "${reply}")
  endif()
  # A number is read from the request's own bytes, which even its shortest
  # form must hold.
  foreach(read IN ITEMS q r)
    math(EXPR end "${${read}_at} + 2")
    if(${read}_per AND q_base LESS end)
      message(FATAL_ERROR "opcodes.tsv: ${name}'s lengths read bytes ${${read}_at} and ${${read}_at}+1 of a request ${q_base} bytes long")
    endif()
  endforeach()
  string(APPEND cxx_opcodes "inline constexpr std::uint8_t ${constant} = ${opcode};\n")
  string(APPEND cxx_table
    "    {${constant}, \"${name}\", {${q_base}, ${q_per}, ${q_at}, \"${request}\"}, ${answered}, "
    "{${r_base}, ${r_per}, ${r_at}, \"${reply}\"}},\n")
  string(APPEND java_opcodes
    "    /** ${name} (request ${request}, reply ${reply}). */\n"
    "    public static final int ${constant} = ${opcode};\n")
  string(APPEND java_table
    "            new Opcode(${constant}, \"${name}\", new Length(${q_base}, ${q_per}, ${q_at}, \"${request}\"), "
    "${answered},\n                    new Length(${r_base}, ${r_per}, ${r_at}, \"${reply}\")),\n")
  if(answered)
    set(py_answered True)
  else()
    set(py_answered False)
  endif()
  string(APPEND py_opcodes "${constant} = ${opcode}  # request ${request}, reply ${reply}\n")
  string(APPEND py_table
    "    Opcode(${constant}, \"${name}\", Length(${q_base}, ${q_per}, ${q_at}, \"${request}\"), ${py_answered},\n"
    "           Length(${r_base}, ${r_per}, ${r_at}, \"${reply}\")),\n")
endforeach()

set(cxx_sources "")
set(cxx_source_table "")
set(java_sources "")
set(py_sources "")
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
  if(argument)
    set(py_argument True)
  else()
    set(py_argument False)
  endif()
  python_string(py_what "${what}")
  string(APPEND py_sources "    Source(${number}, \"${name}\", ${py_argument}, ${first}, ${last}, ${py_what}),\n")
endforeach()
string(REGEX REPLACE ",\n$" ";\n" java_sources "${java_sources}")
string(REGEX REPLACE ",\n$" "\n" java_table "${java_table}")

set(cxx_facts "")
set(java_facts "")
set(py_facts "")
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
    string(APPEND py_facts "# ${what_doc}.\n${constant} = ${value}\n")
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
    string(APPEND py_facts "# ${what_doc}.\n${constant} = bytes((${cxx_bytes}))\n")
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

#include <cstddef>
#include <cstdint>

namespace rcxproto {

// --- the opcodes, toggle bit clear ---

${cxx_opcodes}
// A length in data bytes: base, plus per_unit bytes for each unit of the
// 16-bit number (low byte first) at data bytes at and at + 1. A fixed length
// has per_unit 0.
struct Length {
  int base;
  int per_unit;
  int at;
  const char *text;  // as opcodes.tsv writes it, such as \"6+n@3\"

  // The length for a request whose first have data bytes are these, or -1
  // while they do not reach the number yet.
  constexpr int of(const std::uint8_t *data, std::size_t have) const {
    if (per_unit == 0) return base;
    if (have < static_cast<std::size_t>(at) + 2) return -1;
    return base + per_unit * (data[at] | data[at + 1] << 8);
  }
};

struct Opcode {
  std::uint8_t code;  // toggle bit clear
  const char *name;
  Length request;  // data bytes, opcode included
  bool answered;   // false: the RCX never answers, and reply is 0
  Length reply;    // data bytes after the reply's opcode, read from the request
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
// The row of an opcode, toggle bit ignored, or null when the table lacks it.
constexpr const Opcode *opcode_of(unsigned opcode) {
  for (const Opcode &op : OPCODES)
    if (op.code == (opcode & ~static_cast<unsigned>(TOGGLE) & 0xffu)) return &op;
  return nullptr;
}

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
    /**
     * A length in data bytes: {@code base}, plus {@code perUnit} bytes for each unit of the 16-bit number (low
     * byte first) at data bytes {@code at} and {@code at + 1}. A fixed length has {@code perUnit} 0.
     *
     * @param base the bytes without the number
     * @param perUnit the bytes for each unit of the number, 0 for a fixed length
     * @param at the data byte the number starts at
     * @param text the length as opcodes.tsv writes it, such as \"6+n@3\"
     */
    public record Length(int base, int perUnit, int at, String text) {
        /**
         * The length for a request.
         *
         * @param request the request's data bytes, its opcode first
         * @return the length, or -1 when the request is too short to hold the number
         */
        public int of(byte[] request) {
            if (perUnit == 0) {
                return base;
            }
            if (request.length < at + 2) {
                return -1;
            }
            return base + perUnit * ((request[at] & 0xff) | (request[at + 1] & 0xff) << 8);
        }
    }

    /**
     * One row of the opcode table.
     *
     * @param code the opcode, toggle bit clear
     * @param name its name, such as \"battery\"
     * @param request data bytes of a request, opcode included
     * @param answered whether the RCX answers it at all
     * @param reply data bytes of the reply after its opcode (0 when it is not answered)
     */
    public record Opcode(int code, String name, Length request, boolean answered, Length reply) {}

    /** The opcode table. */
    public static final List<Opcode> OPCODES = List.of(
${java_table}    );

    private static final Opcode[] BY_CODE = new Opcode[256];

    static {
        for (Opcode op : OPCODES) {
            BY_CODE[op.code()] = op;
        }
    }

    /**
     * The row of an opcode.
     *
     * @param opcode the opcode; the toggle bit is ignored
     * @return its row, or null when the table lacks it
     */
    public static Opcode opcode(int opcode) {
        return BY_CODE[opcode & ~TOGGLE & 0xff];
    }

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
elseif(LANG STREQUAL "python")
  set(text "# Generated from opcodes.tsv, sources.tsv and rcx.tsv by gen_protocol.cmake;
# edit the tables, not this file.
\"\"\"The RCX's protocol facts: its opcodes (toggle bit clear), value sources and the rest.\"\"\"

from typing import NamedTuple


class Length(NamedTuple):
    \"\"\"A length in data bytes: base, plus per_unit bytes for each unit of the
    16-bit number (low byte first) at data bytes at and at + 1 of the request.
    A fixed length has per_unit 0.\"\"\"

    base: int
    per_unit: int
    at: int
    text: str
    \"\"\"As opcodes.tsv writes it, such as \"6+n@3\".\"\"\"

    def of(self, request: bytes) -> int:
        \"\"\"The length for a request (its opcode first); -1 when it is too short to hold the number.\"\"\"
        if self.per_unit == 0:
            return self.base
        if len(request) < self.at + 2:
            return -1
        return self.base + self.per_unit * (request[self.at] | request[self.at + 1] << 8)


class Opcode(NamedTuple):
    \"\"\"One row of the opcode table.\"\"\"

    code: int
    \"\"\"The opcode, toggle bit clear.\"\"\"
    name: str
    \"\"\"Its name, such as \"battery\".\"\"\"
    request: Length
    \"\"\"Data bytes of a request, opcode included.\"\"\"
    answered: bool
    \"\"\"Whether the RCX answers it at all.\"\"\"
    reply: Length
    \"\"\"Data bytes of the reply after its opcode (0 when it is not answered).\"\"\"


class Source(NamedTuple):
    \"\"\"A value source that get-value reads and set-variable copies from.\"\"\"

    number: int
    \"\"\"The source's number on the line.\"\"\"
    name: str
    \"\"\"Its name, such as \"sensor-raw\".\"\"\"
    argument: bool
    \"\"\"Whether it takes an argument; its argument is 0 when not.\"\"\"
    first: int
    \"\"\"The lowest argument.\"\"\"
    last: int
    \"\"\"The highest argument.\"\"\"
    what: str
    \"\"\"What it is.\"\"\"


${py_opcodes}
OPCODES = (
${py_table})
\"\"\"The opcode table.\"\"\"

BY_CODE = {opcode.code: opcode for opcode in OPCODES}
\"\"\"Each row by its opcode, toggle bit clear.\"\"\"

SOURCES = (
${py_sources})

${py_facts}")
else()
  message(FATAL_ERROR "LANG must be cxx, java or python, not '${LANG}'")
endif()

file(WRITE "${OUT}.tmp" "${text}")
# Rewritten only when it changed, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
