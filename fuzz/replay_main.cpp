// A stand-in for libFuzzer's driver in builds without it: feeds every file
// named on the command line, or found directly inside a folder named there,
// to the target's LLVMFuzzerTestOneInput, once each, in name order
// (arguments starting with '-' are libFuzzer flags and are skipped; with
// none left, only the empty input runs). ctest
// runs it over each target's corpus and reproducers, so a fault fuzzing once
// found stays found and a target that stops compiling breaks the build.
//
// Each input is copied into a heap buffer of exactly its size, so sanitizer
// builds catch reads past its end as the fuzzer would. An empty input runs
// first, as libFuzzer runs it too. Like libFuzzer, a watchdog thread fails
// the run when one input takes too long or the process grows past a memory
// bound (CORVANE_REPLAY_TIMEOUT seconds, default 120; CORVANE_REPLAY_RSS_MB,
// default 1024), so a runaway input ends with its name instead of taking a
// shared machine's memory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target; null when the target does not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Files are fed whole; a corpus file this large is a mistake, not an input.
constexpr std::uintmax_t kMaxInputBytes = 64u << 20;

// What the watchdog reads: the input running now and since when.
std::atomic<const char*> g_current{"(empty input)"};
std::atomic<int64_t> g_started_ms{0};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

long residentMb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

[[noreturn]] void watchdog(long timeout_s, long rss_mb) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long rss = residentMb();
    int64_t ran_ms = nowMs() - g_started_ms.load();
    if (rss > rss_mb) {
      std::fprintf(stderr, "replay: %s: out of memory (%ld MB resident, limit %ld MB)\n", g_current.load(), rss, rss_mb);
      std::_Exit(1);
    }
    if (ran_ms > timeout_s * 1000) {
      std::fprintf(stderr, "replay: %s: timeout (ran %lld s, limit %ld s)\n", g_current.load(),
                   static_cast<long long>(ran_ms / 1000), timeout_s);
      std::_Exit(1);
    }
  }
}

bool runOne(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  if (size > kMaxInputBytes) {
    std::fprintf(stderr, "replay: %s: %ju bytes, over the %ju-byte limit\n", path.c_str(), size, kMaxInputBytes);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "replay: %s: read failed\n", path.c_str());
    return false;
  }
  std::fprintf(stderr, "Running: %s\n", path.c_str());
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  g_current = path.c_str();
  g_started_ms = nowMs();
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  return true;
}

// The files directly inside dir (not below), sorted, so runs are repeatable.
bool listFolder(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    std::fprintf(stderr, "replay: %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::vector<fs::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "replay: %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  out.insert(out.end(), files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;  // a libFuzzer flag: same command lines work here
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      if (!listFolder(p, inputs)) return 1;
    } else if (fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "replay: %s: no such file or folder\n", p.c_str());
      return 1;
    }
  }
  g_started_ms = nowMs();
  std::thread(watchdog, envNumber("CORVANE_REPLAY_TIMEOUT", 120), envNumber("CORVANE_REPLAY_RSS_MB", 1024)).detach();
  uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  size_t ran = 0;
  for (const auto& p : inputs) {
    if (!runOne(p)) return 1;
    ++ran;
  }
  std::fprintf(stderr, "replay: %zu inputs ran clean\n", ran);
  return 0;
}
