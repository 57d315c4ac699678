// Fuzzes the DGW frame decoder: the input is one websocket message, decoded
// frame by frame. Every frame that decodes re-encodes to the bytes it came
// from (unsupported frames keep theirs; data frames only in length, as a
// reserved ack bit does not travel back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "corvane/dgw/frame.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dgw::ByteSlice rest = dgw::ByteSlice::FromVector(std::vector<uint8_t>(data, data + size));
  while (!rest.empty()) {
    size_t before = rest.size();
    const uint8_t* start = rest.data();
    auto f = dgw::DecodeFrame(rest);
    if (!f.ok()) break;
    size_t used = before - rest.size();
    const dgw::Frame& frame = dgw::AsFrame(*f);
    (void)frame.String();
    std::vector<uint8_t> again;
    frame.MarshalAppend(again);
    if (again.size() != frame.Length()) __builtin_trap();
    if (again.size() != used) __builtin_trap();
    if (!std::holds_alternative<dgw::DataFrame>(*f) && !std::equal(again.begin(), again.end(), start)) {
      __builtin_trap();
    }
  }
  return 0;
}
