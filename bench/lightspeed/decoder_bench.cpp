// Decoder and table JSON throughput against plain JSON work on the same
// bytes, measured in the same run:
//   BM_PlainParse_BoostJson   Boost.JSON parse of the payload (the baseline)
//   BM_PlainValidate_JsonReader  core::JsonReader pass over the payload
//   BM_Decode                 envelope + steps into an LSTable
//   BM_DecodeSharedMap        a small payload that copies one shared map
//                             into many records
//   BM_PlainSerialize         the parsed payload written with core::JsonWriter
//   BM_TableJson              the decoded table's JSON form
// Rates are bytes per second: input bytes for parse/decode, output bytes
// for the writers. BM_Decode also reports the heap peak during decoding as
// a multiple of the payload size (counter "peak_x_payload").
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json.h"
#include "corvane/lightspeed/decoder.h"

namespace {

// ---- heap accounting -------------------------------------------------------

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  int64_t live = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void countedFree(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

using namespace corvane;

std::string i64(int64_t v) { return "[19,\"" + std::to_string(v) + "\"]"; }
std::string str(const std::string& s) { return "\"" + s + "\""; }

// A sync payload the way the server sends message batches: per message a
// thread row, the message upsert and a blob attachment, every integer as
// an I64_FROM_STRING step.
std::string BuildPayload(int messages) {
  std::string p = R"({"name":null,"step":[1)";
  const int64_t thread0 = 100000000000000;
  for (int i = 0; i < messages; ++i) {
    int64_t thread = thread0 + i % 50;
    int64_t ts = 1700000000000 + i * 1000;
    std::string mid = "mid.$cAAB" + std::to_string(1000000 + i) + "AbCdEfGhIjKlMnOp";
    // deleteThenInsertThread: 90 arguments.
    p += ",[5,\"deleteThenInsertThread\"," + i64(ts) + "," + i64(ts - 10) + "," + str("Last message snippet " + std::to_string(i)) +
         "," + str("Thread name " + std::to_string(i % 50)) + "," + str("https://scontent.xx.fbcdn.net/v/t1.0-1/p100x100/" + std::to_string(thread) + ".jpg") +
         ",false," + i64(0) + "," + i64(thread) + "," + i64(0) + "," + i64(1) + ",\"inbox\"";
    for (int a = 11; a < 90; ++a) p += (a % 3 == 0) ? "," + i64(a) : (a % 3 == 1 ? ",null" : ",false");
    p += "]";
    // upsertMessage: 82 arguments.
    p += ",[5,\"upsertMessage\"," + str("Hello there, this is message number " + std::to_string(i) + " with a little text") +
         ",null," + i64(1) + "," + i64(thread) + ",null," + i64(ts) + "," + i64(ts) + "," + i64(i) + "," + str(mid) + "," +
         str(std::to_string(7100000000000000000LL + i)) + "," + i64(100000000000 + i % 7) + ",null,false," + i64(0);
    for (int a = 14; a < 82; ++a) {
      if (a == 43 || a == 45 || a == 50 || a == 64 || a == 79 || a == 81) {
        p += ",false";
      } else if (a == 44 || a == 51 || a == 52 || a == 68 || a == 15 || a == 16) {
        p += "," + i64(0);
      } else {
        p += ",null";
      }
    }
    p += "]";
    // insertBlobAttachment: 49 arguments.
    std::string url = "https://scontent.xx.fbcdn.net/v/t1.15752-9/" + std::to_string(400000000 + i) +
                      "_n.jpg?stp=dst-jpg&_nc_cat=1&ccb=1-7&_nc_sid=5f2048&oh=00_AfA&oe=65B2C3D4";
    p += ",[5,\"insertBlobAttachment\"," + str("image-" + std::to_string(i) + ".jpg") + "," + i64(204800 + i) +
         ",true," + str(url) + "," + str(url) + "," + i64(ts + 86400000) + ",\"image/jpeg\",null," + str(url) + "," +
         str(url) + "," + i64(ts + 86400000) + ",\"image/jpeg\"," + i64(0) + ",null," + i64(1280) + "," + i64(720);
    for (int a = 16; a < 27; ++a) p += ",null";
    p += "," + i64(thread) + ",null," + i64(1) + ",\"image/jpeg\"," + i64(ts) + "," + str(mid) + ",null," +
         str(std::to_string(900000000000000 + i)) + ",false," + i64(0) + "," + i64(0);
    for (int a = 38; a < 49; ++a) p += ",null";
    p += "]";
  }
  p += "]}";
  return p;
}

const std::string& Payload() {
  static const std::string p = BuildPayload(2000);
  return p;
}

const table::DependencyMap& Deps() {
  static const table::DependencyMap d =
      table::SPToDepMap({"deleteThenInsertThread", "upsertMessage", "insertBlobAttachment"});
  return d;
}

core::Logger Quiet() { return core::Logger(); }

void BM_PlainParse_BoostJson(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(p);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_PlainParse_BoostJson)->Unit(benchmark::kMillisecond);

void BM_PlainValidate_JsonReader(benchmark::State& state) {
  const std::string& p = Payload();
  for (auto _ : state) {
    core::Error e = core::ValidateJson(p);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_PlainValidate_JsonReader)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string& p = Payload();
  int64_t peak_extra = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    auto t = lightspeed::DecodePayload(p, Deps(), Quiet());
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    if (!t.ok() || (*t)->LSUpsertMessage.size() != 2000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
  state.counters["payload_mb"] = static_cast<double>(p.size()) / 1e6;
  state.counters["peak_x_payload"] = static_cast<double>(peak_extra) / static_cast<double>(p.size());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// A hostile 3 KB payload: a map holding itself under three keys, passed to
// 100 records, each of which gets a copy. Its byte rate should stay within
// a small factor of BM_Decode's; unbounded copies made it thousands of
// times slower.
void BM_DecodeSharedMap(benchmark::State& state) {
  std::string p = R"({"name":null,"step":[1,[3,0,[53]],[55,[2,0],"a",[2,0]],[55,[2,0],"b",[2,0]],[55,[2,0],"c",[2,0]])";
  for (int i = 0; i < 100; ++i) p += R"(,[5,"taskExists",[19,"1"],[2,0]])";
  p += "]}";
  const table::DependencyMap deps = table::SPToDepMap({"taskExists"});
  for (auto _ : state) {
    auto t = lightspeed::DecodePayload(p, deps, Quiet());
    if (!t.ok() || (*t)->LSTaskExists.size() != 100) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_DecodeSharedMap)->Unit(benchmark::kMillisecond);

// Writes a parsed document through the project's writer (what a plain
// serialise of the same data costs with the same escaping rules).
void writeValue(core::JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(m.key());
        writeValue(w, m.value());
      }
      w.EndObject();
      break;
  }
}

void BM_PlainSerialize(benchmark::State& state) {
  boost::json::value doc = boost::json::parse(Payload());
  size_t out_size = 0;
  for (auto _ : state) {
    std::string out;
    core::JsonWriter w(out);
    writeValue(w, doc);
    out_size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out_size));
}
BENCHMARK(BM_PlainSerialize)->Unit(benchmark::kMillisecond);

void BM_PlainSerialize_BoostJson(benchmark::State& state) {
  boost::json::value doc = boost::json::parse(Payload());
  size_t out_size = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(doc);
    out_size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out_size));
}
BENCHMARK(BM_PlainSerialize_BoostJson)->Unit(benchmark::kMillisecond);

void BM_TableJson(benchmark::State& state) {
  auto t = lightspeed::DecodePayload(Payload(), Deps(), Quiet());
  size_t out_size = 0;
  for (auto _ : state) {
    std::string out = table::TableToJson(**t);
    out_size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out_size));
  state.counters["json_mb"] = static_cast<double>(out_size) / 1e6;
}
BENCHMARK(BM_TableJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
