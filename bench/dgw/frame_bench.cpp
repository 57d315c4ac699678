// Data frame encode and decode throughput against memcpy of the same bytes.
//
// Decoding must not copy payloads, so for large payloads it should run far
// faster than copying them; encoding copies once into the outgoing buffer,
// so it should stay close to memcpy. Compare bytes_per_second of the three
// benchmarks at the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "corvane/dgw/frame.h"

namespace {

using corvane::dgw::ByteSlice;
using corvane::dgw::DataFrame;

void BM_Memcpy(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n + 8, 0x5A), dst(n + 8);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n + 8);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n + 8));
}

void BM_EncodeData(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  DataFrame f(7, ByteSlice::FromVector(std::vector<uint8_t>(n, 0x5A)), true, 3);
  std::vector<uint8_t> buf;
  buf.reserve(f.Length());
  for (auto _ : state) {
    buf.clear();
    f.MarshalAppend(buf);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.Length()));
}

void BM_DecodeData(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  DataFrame f(7, ByteSlice::FromVector(std::vector<uint8_t>(n, 0x5A)), true, 3);
  std::vector<uint8_t> wire;
  f.MarshalAppend(wire);
  ByteSlice msg = ByteSlice::FromVector(std::move(wire));
  for (auto _ : state) {
    ByteSlice rest = msg;
    auto r = corvane::dgw::DecodeFrame(rest);
    benchmark::DoNotOptimize(r);
    if (!r.ok() || std::get<DataFrame>(*r).payload.size() != n) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n + 8));
}

BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_EncodeData)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecodeData)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
