// corvane-metasim: a local Meta simulator for host developers.
//
//   corvane-metasim [--port N] [--platform facebook|messenger] [--pages DIR]
//
// Prints one line with the params of the `newClient` request that points the
// bridge at it, then reads commands from standard input, one a line:
//   message THREAD TEXT...   a message from another user in THREAD
//   close CODE               closes the websocket with CODE
//   threads                  lists the world's threads and message counts
//   quit                     stops (so does the end of input)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "metasim/simulator.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: corvane-metasim [--port N] [--platform facebook|messenger] [--pages DIR]\n");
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

void runCommand(corvane::metasim::Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "message") {
    std::string thread_text, text;
    in >> thread_text;
    std::getline(in >> std::ws, text);
    int64_t thread = 0;
    if (!parseInt(thread_text, 1, INT64_MAX, thread) || text.empty()) {
      std::printf("error: message THREAD TEXT\n");
      return;
    }
    auto m = sim.InjectMessage(thread, corvane::metasim::kFriendID, text);
    if (!m.ok()) {
      std::printf("error: %s\n", m.error().Text().c_str());
      return;
    }
    std::printf("pushed %s\n", m->id.c_str());
  } else if (cmd == "close") {
    std::string code_text;
    in >> code_text;
    int64_t code = 0;
    if (!parseInt(code_text, 1000, 4999, code)) {
      std::printf("error: close CODE (1000-4999)\n");
      return;
    }
    sim.CloseWebsocket(static_cast<uint16_t>(code));
    std::printf("closed %lld\n", static_cast<long long>(code));
  } else if (cmd == "threads") {
    for (const auto& t : sim.Threads()) {
      std::printf("thread %lld %s: %zu messages\n", static_cast<long long>(t.key), t.name.c_str(), t.messages.size());
    }
  } else if (!cmd.empty()) {
    std::printf("error: unknown command %s (message, close, threads, quit)\n", cmd.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  corvane::metasim::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port") {
      int64_t port = 0;
      if (!parseInt(v, 0, 65535, port)) return usage();
      opts.port = static_cast<uint16_t>(port);
    } else if (a == "--platform") {
      opts.platform = v;
    } else if (a == "--pages") {
      opts.page_dir = v;
    } else {
      return usage();
    }
  }
  auto sim = corvane::metasim::Simulator::Start(opts);
  if (!sim.ok()) {
    std::fprintf(stderr, "corvane-metasim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*sim)->NewClientParams().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    runCommand(**sim, line);
    std::fflush(stdout);
  }
  return 0;
}
