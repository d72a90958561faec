// The RCX's opcode table (protocol/opcodes.tsv) as the link asks it.
#ifndef RCXCOMM_LINK_RCX_OPCODE_TABLE_H
#define RCXCOMM_LINK_RCX_OPCODE_TABLE_H

#include <string_view>

#include "rcx_opcodes.h"

// Not constexpr: reaching it makes a constant evaluation fail.
void rcx_no_such_opcode_in_opcodes_tsv();

// The opcode of a name in the table; a name it lacks does not compile.
consteval const rcxproto::Opcode &rcx_opcode_named(std::string_view name) {
  for (const rcxproto::Opcode &op : rcxproto::OPCODES)
    if (name == op.name) return op;
  rcx_no_such_opcode_in_opcodes_tsv();
  return rcxproto::OPCODES[0];
}

// The table's entry of an opcode (toggle bit ignored), or null.
inline const rcxproto::Opcode *rcx_opcode_of(unsigned char opcode) {
  for (const rcxproto::Opcode &op : rcxproto::OPCODES)
    if (op.code == (opcode & ~rcxproto::TOGGLE)) return &op;
  return nullptr;
}

#endif
