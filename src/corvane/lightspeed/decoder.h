// LightSpeed decoder: runs the step programs Meta sends into an LSTable.
//
// A payload is a JSON tree of steps ([code, operands...]). Most steps
// compute values; CALL_STORED_PROCEDURE steps whose procedure the
// dependency map knows become records of the table, each argument placed
// in the field whose position names it. Nothing in a payload makes
// decoding fail as a whole: malformed steps, unknown procedures and values
// of the wrong kind are logged and skipped, and the rest is decoded.
//
// The decoder evaluates the JSON text directly (no document tree): the step
// text is validated first, then read once from left to right, and a branch
// or argument list that is not needed is skipped. Nesting of steps is
// bounded (kMaxStepDepth); a step nested deeper yields nothing.
//
// Values computed while decoding (lists, maps) may refer to each other; the
// decoder owns them and breaks every link when it is destroyed. Values that
// go into the table, and Decode's result, are copies that refer to nothing
// the decoder owns. A few hundred bytes of program can build a map shared
// thousands of times over (or held inside itself), whose copy is
// exponentially large; so each Decode may copy only in proportion to the
// length of its text (CopyBudgetFor), after which copies are dropped with
// one warning. In the same way a log budget bounds what warnings may
// serialise of such values, and no single logged value exceeds
// kMaxLoggedValueBytes.
//
// Thread-safety: a decoder and its table belong to one thread for the
// duration of one payload; the logger is the only shared thing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_record.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/table/table.h"
#include "corvane/table/value.h"

namespace corvane::lightspeed {

using table::DependencyMap;
using table::Value;

// The JSON envelope of a payload.
struct LightSpeedData {
  std::string name;
  core::RawJson step;  // the root step, kept as text

  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("name", &LightSpeedData::name),
                           core::JsonField("step", &LightSpeedData::step));
  }
};

// One entry of the dependency list beside GraphQL and page payloads.
struct DependencyValue {
  std::string dr;  // LSTable field name receiving the procedure's records
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("__dr", &DependencyValue::dr, core::kOmitEmpty));
  }
};
struct Dependency {
  std::string name;  // stored procedure name
  DependencyValue value;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("name", &Dependency::name, core::kOmitEmpty),
                           core::JsonField("value", &Dependency::value));
  }
};
using DependencyList = std::vector<Dependency>;

// Procedure name -> table field name of every entry (a later entry for the
// same name wins).
DependencyMap ToDependencyMap(const DependencyList& list);

// Step codes.
enum StepCode : int64_t {
  kBlock = 1,
  kLoad = 2,
  kStore = 3,
  kStoreArray = 4,
  kCallStoredProcedure = 5,
  kCallNativeOperation = 7,
  kIgnored9 = 9,
  kToBlob = 16,
  kI64FromString = 19,
  kIf = 23,
  kNot = 26,
  kI64Equal = 30,
  kLog = 49,
  kNativeOpArrayCreate = 50,
  kNativeOpArrayAppend = 51,
  kNativeOpArrayGetSize = 52,
  kNativeOpMapCreate = 53,
  kNativeOpMapSet = 55,
  kNativeOpCurrentTime = 60,
  kI64Add = 69,
};

// Steps nested deeper than this yield nothing.
inline constexpr int kMaxStepDepth = 200;
// Bytes one Decode may spend copying values it already holds (loads of
// texts, list copies, values stored into records): a floor plus so much per
// byte of step text, never more than kCopyBudgetBytes. Copying a value the
// text spells out literally costs well under kCopyBudgetPerInputByte per
// byte of its text, so only programs that copy shared values over and over
// reach the limit.
inline constexpr int64_t kCopyBudgetBytes = 64 << 20;
inline constexpr int64_t kCopyBudgetFloorBytes = 1 << 20;
inline constexpr int64_t kCopyBudgetPerInputByte = 64;
// The copy budget of a step text of `size` bytes.
constexpr int64_t CopyBudgetFor(size_t size) {
  return size >= static_cast<size_t>(kCopyBudgetBytes / kCopyBudgetPerInputByte)
             ? kCopyBudgetBytes
             : std::min(kCopyBudgetBytes,
                        kCopyBudgetFloorBytes + static_cast<int64_t>(size) * kCopyBudgetPerInputByte);
}
// Longest serialised value (val, item) in one warning, and the bytes all
// warnings of one decoder may serialise of computed values together.
inline constexpr size_t kMaxLoggedValueBytes = 4 << 10;
inline constexpr int64_t kLogBudgetBytes = 1 << 20;

// Splits "a,b" and parses the part `flag` selects (true: the first, false:
// the second) as a decimal integer.
core::Result<int> ParseConditionIndex(bool flag, std::string_view indexes);

class LightSpeedDecoder {
 public:
  // Returns nullptr when there is no table to fill.
  static std::unique_ptr<LightSpeedDecoder> New(DependencyMap dependencies, table::LSTable* table,
                                                core::Logger logger = core::DefaultLogger());
  ~LightSpeedDecoder();
  LightSpeedDecoder(const LightSpeedDecoder&) = delete;
  LightSpeedDecoder& operator=(const LightSpeedDecoder&) = delete;

  // Evaluates the step in `step_json` (a non-list value evaluates to
  // itself) and returns the result, which may be nothing. Text that is not
  // one valid JSON value yields nothing, with a warning.
  Value Decode(std::string_view step_json);

  // Source of NATIVE_OP_CURRENT_TIME (Unix milliseconds); the system clock
  // by default.
  void SetNowMillis(std::function<int64_t()> now) { now_ms_ = std::move(now); }

  table::LSTable* Table;
  DependencyMap Dependencies;
  // The program's variables; empty at the start of each payload.
  std::unordered_map<int64_t, Value> StatementReferences;

 private:
  LightSpeedDecoder(DependencyMap deps, table::LSTable* table, core::Logger logger);
  // A decoder that reads `deps` in place (it must outlive the decoder)
  // instead of a copy: DecodePayload's, which lives for one call.
  LightSpeedDecoder(const DependencyMap* deps, table::LSTable* table, core::Logger logger);
  // Decode for text already known to be one valid JSON value.
  Value decodeValidated(std::string_view step_json);
  class Evaluator;
  friend class Evaluator;
  friend core::Result<std::unique_ptr<table::LSTable>> DecodePayload(std::string_view, const DependencyMap&,
                                                                     core::Logger);

  core::Logger log_;
  std::function<int64_t()> now_ms_;
  // Dependencies, or the caller's map it stands for.
  const DependencyMap* deps_ = &Dependencies;
  // What this Decode may still copy, and what it could at its start.
  int64_t copy_budget_ = kCopyBudgetFloorBytes;
  int64_t copy_budget_limit_ = kCopyBudgetFloorBytes;
  int64_t log_budget_ = kLogBudgetBytes;
  bool budget_warned_ = false;
  // Every list buffer and map the program created; cleared on destruction
  // so that values referring to each other are freed.
  std::vector<std::shared_ptr<std::vector<Value>>> owned_lists_;
  std::vector<table::ValueMapRef> owned_maps_;
  // Procedure name -> list, for names already resolved through Dependencies.
  std::unordered_map<std::string, const table::ListDesc*> list_cache_;
};

// The decoder for one payload: nullptr when there is no table to fill.
inline std::unique_ptr<LightSpeedDecoder> NewLightSpeedDecoder(DependencyMap dependencies, table::LSTable* table,
                                                               core::Logger logger = core::DefaultLogger()) {
  return LightSpeedDecoder::New(std::move(dependencies), table, std::move(logger));
}

// Decodes a whole payload text (a LightSpeedData envelope) into a new
// table. Fails only when the text is not a valid envelope.
core::Result<std::unique_ptr<table::LSTable>> DecodePayload(std::string_view payload_json,
                                                            const DependencyMap& dependencies,
                                                            core::Logger logger = core::DefaultLogger());

}  // namespace corvane::lightspeed
