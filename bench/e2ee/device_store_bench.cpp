// One PutSession transaction on a store at the entry cap, against the plain
// encoding of the same state into a reused buffer. The transaction copies
// the committed state, applies the change, encodes it and installs it, so
// the encoding is its floor; the target is at most twice that.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "e2ee/device_store.h"

namespace corvane::e2ee {
namespace {

using core::Context;

// Fills a fresh store with `entries` sessions of `value_bytes` bytes under
// 5-character keys: with 16,384 entries, 60-byte values are the largest the
// size pre-check admits (its estimate allows six bytes per key byte).
std::unique_ptr<DeviceStore> filledStore(size_t entries, size_t value_bytes) {
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  if (!s.ok()) std::abort();
  std::map<std::string, Bytes> sessions;
  for (size_t i = 0; i < entries; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%05zu", i);
    Bytes v(value_bytes);
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<uint8_t>(i * 131 + j);
    sessions.emplace(key, std::move(v));
  }
  if (core::Error e = (*s)->PutManySessions(Context::Background(), sessions)) {
    std::fprintf(stderr, "fill: %s\n", e.Text().c_str());
    std::abort();
  }
  return std::move(*s);
}

struct Fixture {
  std::unique_ptr<DeviceStore> store;
  DeviceDocument doc;  // the same state, for the baseline encoding
  size_t bytes = 0;
};

Fixture& fixture(size_t entries, size_t value_bytes) {
  static std::map<std::pair<size_t, size_t>, Fixture> cache;
  auto [it, fresh] = cache.try_emplace({entries, value_bytes});
  if (fresh) {
    it->second.store = filledStore(entries, value_bytes);
    auto text = it->second.store->EncodeCommitted();
    auto doc = readDeviceDocument(*text, "bad");
    if (!doc.ok()) std::abort();
    it->second.doc = std::move(*doc);
    it->second.bytes = text->size();
  }
  return it->second;
}

void BM_EncodeSnapshot(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  DeviceStoreState snap(&f.doc.tables);
  snap.device = f.doc.device;
  snap.next_pre_key_id = f.doc.next_pre_key_id;
  std::string buf;
  for (auto _ : state) {
    if (AppendDeviceData(snap, buf)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["device_data_bytes"] = static_cast<double>(buf.size());
  state.counters["entries"] = static_cast<double>(snap.Entries());
}

void BM_PutSessionTransaction(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  Bytes value(state.range(1), 0x5a);
  uint8_t n = 0;
  for (auto _ : state) {
    value[0] = n++;
    if (f.store->PutSession(Context::Background(), "00042", value)) state.SkipWithError("transaction failed");
  }
  state.counters["transactions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}

// The same with a host callback that takes the text and drops it.
void BM_PutSessionTransactionHost(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  size_t seen = 0;
  f.store->SetDataChangedCallback([&](const Context&, std::string data, uint64_t) {
    seen += data.size();
    return core::Error();
  });
  Bytes value(state.range(1), 0x5a);
  uint8_t n = 0;
  for (auto _ : state) {
    value[0] = n++;
    if (f.store->PutSession(Context::Background(), "00042", value)) state.SkipWithError("transaction failed");
  }
  f.store->SetDataChangedCallback(nullptr);
  benchmark::DoNotOptimize(seen);
  state.counters["transactions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}

double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Both measured in the same loop, alternating, so that the load of a shared
// machine weighs on both alike: the ratio is the figure to watch.
void BM_TransactionOverEncode(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), state.range(1));
  const bool host = state.range(2) != 0;
  if (host) {
    f.store->SetDataChangedCallback([](const Context&, std::string data, uint64_t) {
      benchmark::DoNotOptimize(data.data());
      return core::Error();
    });
  }
  // The baseline: the same state encoded into a reused buffer (the
  // transaction changes one value to one of the same size).
  DeviceStoreState snap(&f.doc.tables);
  snap.device = f.doc.device;
  snap.next_pre_key_id = f.doc.next_pre_key_id;
  std::string buf;
  Bytes value(state.range(1), 0x5a);
  uint8_t n = 0;
  double txn_us = 0, enc_us = 0;
  for (auto _ : state) {
    double t0 = threadCpuMicros();
    if (AppendDeviceData(snap, buf)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
    double t1 = threadCpuMicros();
    value[0] = n++;
    if (f.store->PutSession(Context::Background(), "00042", value)) state.SkipWithError("transaction failed");
    double t2 = threadCpuMicros();
    enc_us += t1 - t0;
    txn_us += t2 - t1;
  }
  if (host) f.store->SetDataChangedCallback(nullptr);
  const double iters = static_cast<double>(state.iterations());
  state.counters["encode_us"] = enc_us / iters;
  state.counters["txn_us"] = txn_us / iters;
  state.counters["ratio"] = txn_us / enc_us;
  state.counters["txn_per_s_cpu"] = iters / (txn_us / 1e6);
}

// The device copy every transaction starts from, and a transaction on a
// small store, where that copy weighs most.
void BM_CloneDevice(benchmark::State& state) {
  auto s = newFreshInMemoryDeviceStore(SystemRandom());
  if (!s.ok()) std::abort();
  const Device d = (*s)->LiveDeviceCopy();
  for (auto _ : state) {
    Device c = CloneDevice(d);
    benchmark::DoNotOptimize(c.identity_key.pub.data());
  }
  state.counters["clones_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloneDevice)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PutSessionTransaction)->Args({16, 60})->Unit(benchmark::kMicrosecond);

// 16,384 entries of 60 bytes (the entry cap), and 4,096 entries of 348
// bytes (device data closest to 2 MiB that the pre-check admits).
#define STORE_SHAPES ->Args({16384, 60})->Args({4096, 348})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_EncodeSnapshot) STORE_SHAPES;
BENCHMARK(BM_PutSessionTransaction) STORE_SHAPES;
BENCHMARK(BM_PutSessionTransactionHost) STORE_SHAPES;
BENCHMARK(BM_TransactionOverEncode)
    ->Args({16384, 60, 0})->Args({4096, 348, 0})->Args({16384, 60, 1})->Args({4096, 348, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::e2ee

BENCHMARK_MAIN();
