// The page bootstrap parser on a realistic messages page (about 1.5 MB:
// many script and link tags, module JSON, a large preloaded LightSpeed
// payload) against gumbo parsing the same bytes alone, in the same run.
//
// Reported: each side's rate, the ratio parser/gumbo (target >= 0.4), and
// the peak memory the parser allocates beyond what was live before, as a
// multiple of the page size (target <= 6). Memory is counted by wrapping
// the process's malloc family.
#include <gumbo.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/log.h"
#include "corvane/httpclient/module_parser.h"

// ---- allocation accounting ----

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void noteAlloc(void* p) {
  if (!p) return;
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
void noteFree(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  noteAlloc(p);
  return p;
}
void free(void* p) {
  noteFree(p);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  noteAlloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  noteFree(old);
  void* p = __libc_realloc(old, n);
  noteAlloc(p ? p : (n == 0 ? nullptr : old));
  return p;
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  noteAlloc(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {

using namespace corvane;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string quoted(std::string_view s) {
  std::string out;
  core::JsonWriter::AppendString(out, s);
  return out;
}

// A LightSpeed program with `threads` threads, each with its row, a contact
// and a few messages, every call carrying its full argument list.
std::string lightspeedPayload(int threads) {
  std::string steps = "[1";
  auto i64 = [](int64_t v) { return "[19,\"" + std::to_string(v) + "\"]"; };
  auto nulls = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ",null";
    return s;
  };
  steps += ",[5,\"executeFirstBlockForSyncTransaction\"," + i64(1) + "," + i64(7) +
           ",\"c1\",\"c2\"," + i64(1) + ",true," + i64(0) + ",false," + i64(1) + "]";
  for (int t = 0; t < threads; ++t) {
    int64_t key = 200000000000000 + t;
    int64_t ts = 1765789000000 - t * 1000;
    steps += ",[5,\"deleteThenInsertThread\"," + i64(ts) + "," + i64(ts) + ",\"snippet of thread " + std::to_string(t) +
             "\",\"Thread " + std::to_string(t) + "\",\"https://scontent.example/p/" + std::to_string(t) +
             ".jpg\",false," + i64(80) + "," + i64(key) + "," + i64(0) + "," + i64(1) + ",\"inbox\"" + nulls(79) + "]";
    steps += ",[5,\"verifyContactRowExists\"," + i64(key) + ",null,null,\"Contact " + std::to_string(t) + "\"" +
             nulls(16) + ",\"C" + std::to_string(t) + "\"]";
    for (int m = 0; m < 3; ++m) {
      steps += ",[5,\"upsertMessage\",\"message text " + std::to_string(m) + " in thread " + std::to_string(t) +
               " with some words to make it realistic\",null," + i64(80) + "," + i64(key) + ",null," + i64(ts - m) +
               "," + i64(ts - m) + "," + i64(0) + ",\"mid.$" + std::to_string(key) + "_" + std::to_string(m) +
               "\",\"" + std::to_string(ts * 1000 + m) + "\"," + i64(key) + nulls(71) + "]";
    }
  }
  steps += ",[5,\"executeFinallyBlockForSyncTransaction\",false," + i64(1) + "," + i64(7) + "]]";
  std::string deps = "[";
  const char* procs[] = {"executeFirstBlockForSyncTransaction", "deleteThenInsertThread", "verifyContactRowExists",
                         "upsertMessage", "executeFinallyBlockForSyncTransaction"};
  for (const char* p : procs) {
    std::string field = std::string("LS") + static_cast<char>(p[0] - 32) + (p + 1);
    if (deps.size() > 1) deps += ",";
    deps += "{\"name\":\"" + std::string(p) + "\",\"value\":{\"__dr\":\"" + field + "\"}}";
  }
  deps += "]";
  std::string envelope = "{\"name\":null,\"step\":" + steps + "}";
  std::string result = "{\"data\":{\"viewer\":{\"lightspeed_web_request\":{\"dependencies\":" + deps +
                       ",\"experiments\":null,\"payload\":" + quoted(envelope) + ",\"target\":\"1\"}}}}";
  return "<script type=\"application/json\" data-sjs>{\"require\":[[\"ScheduledServerJS\",\"handle\",null,[{\"__bbox\":"
         "{\"require\":[[\"RelayPrefetchedStreamCache\",\"next\",[],[\"adp_LSPlatformGraphQLLightspeedRequestQuery"
         "RelayPreloader_1\",{\"__bbox\":{\"complete\":true,\"result\":" +
         result + "}}]]]}}]]]}</script>\n";
}

std::string realisticPage() {
  std::string fixture = readFile(std::string(CORVANE_FIXTURES_DIR) + "/pages/facebook_messages.html");
  size_t head_end = fixture.find("</head>");
  if (head_end == std::string::npos) std::abort();
  std::string page = fixture.substr(0, head_end);
  for (int i = 0; i < 120; ++i)
    page += "<link rel=\"preload\" href=\"https://static.xx.fbcdn.net/rsrc.php/v4/y" + std::to_string(i) +
            "/r/abcdefgh.js\" as=\"script\" crossorigin=\"anonymous\" nonce=\"n0nce\" />\n";
  for (int i = 0; i < 120; ++i) {
    page += "<script nonce=\"n0nce\">";
    for (int j = 0; j < 25; ++j)
      page += "__d(\"Module" + std::to_string(i * 100 + j) +
              "\",[\"React\",\"useState\"],(function(a,b,c,d,e,f,g){\"use strict\";var h=b(\"React\");function i(j){"
              "return j!=null&&j.length>0?j:null}g[\"default\"]=i}),98);\n";
    page += "</script>\n";
  }
  for (int i = 0; i < 60; ++i) {
    page += "<script type=\"application/json\" data-sjs>{\"require\":[[\"ScheduledServerJS\",\"handle\",null,[{\"__bbox\":"
            "{\"define\":[";
    for (int j = 0; j < 40; ++j) {
      if (j) page += ",";
      page += "[\"CometConfig" + std::to_string(i * 100 + j) + "\",[],{\"enabled\":true,\"value\":" + std::to_string(j) +
              ",\"name\":\"gk_" + std::to_string(j) + "\"}," + std::to_string(10000 + i * 100 + j) + "]";
    }
    page += "],\"require\":[[\"Unknown\",\"run\",[],[]]]}}]]]}</script>\n";
  }
  page += lightspeedPayload(300);
  page += fixture.substr(head_end);
  return page;
}

const std::string& page() {
  static const std::string p = realisticPage();
  return p;
}

class NullOwner : public httpclient::Client {
 public:
  cookies::Cookies* GetCookies() const override { return nullptr; }
  core::Result<std::string> GetEndpoint(std::string_view) const override { return core::Error::New("none"); }
  core::Logger GetLogger() const override { return core::Logger(); }
  types::Platform GetPlatform() const override { return types::Platform::Facebook; }
  bool IsAuthenticated() const override { return true; }
};

void gumboOnce(const std::string& p) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, p.data(), p.size());
  benchmark::DoNotOptimize(out);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
}

size_t parserOnce(const std::string& p) {
  NullOwner owner;
  httpclient::Configs configs(&owner);
  table::LSTable table;
  httpclient::ModuleParser parser(&owner, &configs, nullptr, &table);
  core::Error err = parser.ParsePage(core::Context::Background(), "https://www.facebook.com/messages/", p);
  if (err || configs.VersionID == 0 || table.LSUpsertMessage.empty()) {
    std::fprintf(stderr, "page did not parse: %s\n", err.Text().c_str());
    std::abort();
  }
  return table.LSUpsertMessage.size();
}

void BM_GumboAlone(benchmark::State& state) {
  const std::string& p = page();
  for (auto _ : state) gumboOnce(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
  state.counters["page_bytes"] = static_cast<double>(p.size());
}

void BM_ModuleParser(benchmark::State& state) {
  const std::string& p = page();
  for (auto _ : state) benchmark::DoNotOptimize(parserOnce(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

// Both sides alternately in one loop: the ratio of their rates, and the
// parser's peak extra memory as a multiple of the page.
void BM_ParserVersusGumbo(benchmark::State& state) {
  const std::string& p = page();
  // CPU time of this thread, so that other load on the machine does not
  // tilt the ratio.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::chrono::nanoseconds gumbo{}, parser{};
  double peak_ratio = 0;
  for (auto _ : state) {
    auto t0 = cpuNow();
    gumboOnce(p);
    auto t1 = cpuNow();
    int64_t before = g_live.load();
    g_peak.store(before);
    benchmark::DoNotOptimize(parserOnce(p));
    auto t2 = cpuNow();
    peak_ratio = std::max(peak_ratio, static_cast<double>(g_peak.load() - before) / static_cast<double>(p.size()));
    gumbo += t1 - t0;
    parser += t2 - t1;
  }
  state.counters["rate_ratio"] = std::chrono::duration<double>(gumbo) / std::chrono::duration<double>(parser);
  state.counters["peak_extra_x_page"] = peak_ratio;
  state.counters["page_bytes"] = static_cast<double>(p.size());
}

BENCHMARK(BM_GumboAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserVersusGumbo)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The decoder logs through the process-wide logger; keep it quiet.
  core::SetDefaultLogger(core::Logger());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
