// Field tables of the record kinds: how the decoder maps stored-procedure
// arguments onto records without knowing each kind.
//
// Every record kind has a RecordDesc (generated from gen_records.py) that
// lists its fields in declaration order with the argument position each
// field takes: a fixed position, or for a conditional field a boolean field
// of the same record (always an earlier one) and two positions "true,false".
// TableLists() describes the 153 lists of LSTable in declaration order with
// the stored procedure that fills each.
//
// Thread-safety: immutable static data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/table/records_gen.h"
#include "corvane/table/value.h"

namespace corvane::table {

enum class FieldKind : uint8_t { kBool, kInt, kInt64, kFloat64, kString, kAny };

struct FieldDesc {
  std::string_view name;
  FieldKind kind;
  int16_t index;            // argument position; -1 for a conditional field
  int16_t condition_slot;   // slot of the boolean field choosing the position, or -1
  std::string_view condition_field;
  std::string_view indexes;  // "<position if true>,<position if false>"
};

struct RecordDesc {
  std::string_view name;
  const FieldDesc* fields;
  size_t field_count;
  bool has_unrecognized;
  // Address of field `slot` of a record of this kind; the FieldDesc says its
  // type (bool, int64_t, double, std::string or Value).
  void* (*field)(void* record, size_t slot);
  // The record's Unrecognized map, or nullptr for kinds without one.
  UnrecognizedArgs* (*unrecognized)(void* record);
};

struct ListDesc {
  std::string_view name;       // LSTable field name
  std::string_view procedure;  // stored procedure filling it; empty for none
  const RecordDesc* record;
  // Appends a new zero record to the list and returns it.
  void* (*append_new)(LSTable& table);
  size_t (*size)(const LSTable& table);
};

// The 153 lists in declaration order.
const std::vector<ListDesc>& TableLists();

// The list named `name`, or nullptr.
const ListDesc* FindTableList(std::string_view name);

}  // namespace corvane::table
