// corvane-metasim: a local Meta simulator for host developers.
//
//   corvane-metasim [--port N] [--platform facebook|messenger] [--pages DIR]
//                   [--page-size N] [--initial-sync page|graphql]
//                   [--own-device on|off]
//
// Prints one line with the params of the `newClient` request that points the
// bridge at it, then reads commands from standard input, one a line
// (commands.h; "help" lists them), and answers each with one or more lines.
// "quit" or the end of input stops it.
#include <csignal>
#include <cstdio>
#include <string>

#include "metasim/commands.h"
#include "metasim/simulator.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: corvane-metasim [--port N] [--platform facebook|messenger] [--pages DIR] [--page-size N]\n"
               "                       [--initial-sync page|graphql] [--own-device on|off]\n");
  return 2;
}

bool parseInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used != s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Lines longer than this are skipped: no command needs more.
constexpr size_t kMaxLine = 1 << 20;

// The next line of standard input without its newline; false at the end of
// input. `too_long` tells a line cut at kMaxLine (the rest is skipped).
bool readLine(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c;
  while ((c = std::getchar()) != EOF) {
    if (c == '\n') return true;
    if (line.size() < kMaxLine) {
      line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  return !line.empty() || too_long;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must not kill us in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::metasim::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    int64_t n = 0;
    if (a == "--port") {
      if (!parseInt(v, 0, 65535, n)) return usage();
      opts.port = static_cast<uint16_t>(n);
    } else if (a == "--platform") {
      opts.platform = v;
    } else if (a == "--pages") {
      opts.page_dir = v;
    } else if (a == "--initial-sync") {
      if (v != "page" && v != "graphql") return usage();
      opts.initial_sync_in_page = v == "page";
    } else if (a == "--own-device") {
      if (v != "on" && v != "off") return usage();
      opts.own_second_device = v == "on";
    } else if (a == "--page-size") {
      if (!parseInt(v, 1, 100, n)) return usage();
      opts.page_size = static_cast<size_t>(n);
    } else {
      return usage();
    }
  }
  auto sim = corvane::metasim::Simulator::Start(opts);
  if (!sim.ok()) {
    std::fprintf(stderr, "corvane-metasim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  // Violations of the protocol go to standard error as they are found;
  // `violations` lists them again.
  (*sim)->OnViolation([](const std::string& v) { std::fprintf(stderr, "corvane-metasim: violation: %s\n", v.c_str()); });
  std::printf("%s\n", (*sim)->NewClientParams().c_str());
  std::fflush(stdout);
  std::string line;
  bool too_long = false;
  while (readLine(line, too_long)) {
    if (too_long) {
      std::printf("error: line too long\n");
    } else if (line == "quit") {
      break;
    } else {
      for (const auto& out : corvane::metasim::RunCommand(**sim, line)) std::printf("%s\n", out.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
