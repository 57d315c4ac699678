// Host-channel figures measured against baselines in the same run:
//  - round trips per second of isConnected through the bridge binary, against
//    a program that answers one line per line through the same pipes;
//  - throughput of reading and rejecting 16 MiB + 1 byte lines, against cat
//    of the same bytes into /dev/null;
//  - peak RSS of the bridge while a 16 MiB request line is read and rejected.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/pipe_io.h"

using corvane::host::testing::LineSource;
using corvane::host::testing::Pipe;
using corvane::host::testing::WriteAll;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  Pipe in, out;
};

bool spawn(Child& c, const char* path, const char* arg = nullptr, bool stdout_to_null = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, c.in.read_fd, 0);
  if (stdout_to_null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, c.out.write_fd, 1);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
  char* envp[] = {nullptr};
  int rc = posix_spawn(&c.pid, path, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  c.in.CloseRead();
  c.out.CloseWrite();
  return rc == 0;
}

// Waits for the child; returns the CPU seconds it used.
double finish(Child& c) {
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double roundTrips(const char* path, int count) {
  Child c;
  if (!spawn(c, path)) return 0;
  LineSource lines(c.out.read_fd);
  const std::string req = "{\"id\":1,\"method\":\"isConnected\"}\n";
  // Warm up, then measure.
  for (int i = 0; i < 200; ++i) {
    WriteAll(c.in.write_fd, req);
    lines.Next();
  }
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    WriteAll(c.in.write_fd, req);
    if (!lines.Next()) return 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c.in.CloseWrite();
  lines.Rest();
  finish(c);
  return count / secs;
}

struct Push {
  double wall = 0;  // seconds until the program had taken everything and exited
  double cpu = 0;   // CPU seconds of the program itself
};

// Pushes `input` through the program (its output discarded).
Push pushThrough(const char* path, const std::string& input) {
  Child c;
  Push p;
  if (!spawn(c, path, nullptr, true)) return p;
  auto start = Clock::now();
  WriteAll(c.in.write_fd, input);
  c.in.CloseWrite();
  p.cpu = finish(c);
  p.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return p;
}

// Peak resident memory of a running process, from the kernel's high-water
// mark (rusage of a spawned child would include the parent's pages).
long peakRss(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// Peak RSS of the bridge after it answered `input` (one line) and before it
// exits.
long rssAfterOneLine(const char* path, const std::string& input) {
  Child c;
  if (!spawn(c, path)) return 0;
  LineSource lines(c.out.read_fd);
  std::thread writer([&] { WriteAll(c.in.write_fd, input); });
  lines.Next(std::chrono::seconds(60));
  writer.join();
  long rss = peakRss(c.pid);
  c.in.CloseWrite();
  lines.Rest();
  finish(c);
  return rss;
}

}  // namespace

int main() {
  const char* bridge = CORVANE_BRIDGE_BINARY;
  const char* floor = CORVANE_ECHO_FLOOR_BINARY;

  const int kTrips = 20000;
  double bridge_rps = roundTrips(bridge, kTrips);
  double floor_rps = roundTrips(floor, kTrips);
  std::printf("round trips: bridge %.0f/s, floor %.0f/s, ratio %.2f (target >= 0.5)\n", bridge_rps, floor_rps,
              bridge_rps / floor_rps);

  const size_t kLine = 16 * 1024 * 1024 + 1;
  const int kLines = 8;
  std::string big;
  big.reserve(kLine * kLines);
  for (int i = 0; i < kLines; ++i) {
    big.append(kLine - 1, 'x');
    big += '\n';
  }
  // Best of three of each, interleaved, so that a busy machine hurts both.
  Push best_bridge{1e9, 1e9}, best_cat{1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    Push b = pushThrough(bridge, big);
    Push c = pushThrough("/bin/cat", big);
    best_bridge = {std::min(best_bridge.wall, b.wall), std::min(best_bridge.cpu, b.cpu)};
    best_cat = {std::min(best_cat.wall, c.wall), std::min(best_cat.cpu, c.cpu)};
  }
  double mb = static_cast<double>(big.size()) / (1024 * 1024);
  std::printf("oversized lines, wall time: bridge %.0f MiB/s, cat %.0f MiB/s, ratio %.2f (target >= 0.3)\n",
              mb / best_bridge.wall, mb / best_cat.wall, best_cat.wall / best_bridge.wall);
  std::printf("oversized lines, CPU time of the reader: bridge %.0f MiB/s, cat %.0f MiB/s, ratio %.2f\n",
              mb / best_bridge.cpu, mb / best_cat.cpu, best_cat.cpu / best_bridge.cpu);

  long idle_rss = rssAfterOneLine(bridge, "{\"id\":1,\"method\":\"isConnected\"}\n");
  for (size_t line_size : {size_t{16 * 1024 * 1024}, size_t{16 * 1024 * 1024 + 1}}) {
    std::string head = "{\"id\":7,\"method\":\"isConnected\",\"params\":\"";
    std::string line = head + std::string(line_size - head.size() - 3, 'x') + "\"}\n";
    long rss = rssAfterOneLine(bridge, line);
    std::printf("peak RSS with one %zu-byte request line: %.1f MiB (after a small request %.1f MiB), ratio %.2f of "
                "the line (target <= 3)\n",
                line_size, rss / 1048576.0, idle_rss / 1048576.0, static_cast<double>(rss) / line_size);
  }
  return 0;
}
