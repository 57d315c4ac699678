// Kills a process at random points of file-mode commits, and at each named
// step of a commit, and checks that the file it leaves always reads back as
// exactly the last committed state or the one being committed, never a torn
// mix: through a temporary file and renaming, and in place (when no
// temporary file can be created beside the device file).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2ee/device_file.h"
#include "e2ee/device_store.h"

namespace corvane::e2ee {
namespace {

namespace fs = std::filesystem;
using core::Context;

constexpr const char* kChildPathEnv = "CORVANE_E2EE_CRASH_CHILD";
constexpr const char* kChildFdEnv = "CORVANE_E2EE_CRASH_FD";
// When set, the child stops for good at this step of its first commit that
// reaches it (after reporting "P k"), to be killed there.
constexpr const char* kChildStepEnv = "CORVANE_E2EE_CRASH_STEP";
constexpr size_t kValueBytes = 150'000;

// The session value of state k: its number, then a filler derived from it.
Bytes valueFor(uint32_t k) {
  Bytes v(kValueBytes, static_cast<uint8_t>(k * 31 + 7));
  v[0] = uint8_t(k >> 24);
  v[1] = uint8_t(k >> 16);
  v[2] = uint8_t(k >> 8);
  v[3] = uint8_t(k);
  return v;
}

uint32_t stateOf(const Bytes& v) {
  if (v.size() < 4) return 0;
  return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}

void writeLine(int fd, char tag, uint32_t k) {
  std::string line = std::string(1, tag) + " " + std::to_string(k) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

int g_report_fd = -1;
uint32_t g_committing = 0;

void stopAtStep(std::string_view step) {
  const char* want = std::getenv(kChildStepEnv);
  if (want == nullptr || step != want) return;
  writeLine(g_report_fd, 'P', g_committing);
  for (;;) ::pause();
}

// The child: commits states k+1, k+2, ... until it is killed, reporting
// "S k" before and "D k" after each commit.
TEST(CrashChild, CommitLoop) {
  const char* path = std::getenv(kChildPathEnv);
  const char* fd_text = std::getenv(kChildFdEnv);
  if (path == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const int fd = std::atoi(fd_text);
  g_report_fd = fd;
  SetCommitStepHookForTesting(&stopAtStep);
  auto s = newDeviceStore(path, SystemRandom());
  if (!s.ok()) {
    writeLine(fd, 'E', 0);
    _exit(2);
  }
  uint32_t k = stateOf(*(*s)->GetSession(Context::Background(), "peer"));
  writeLine(fd, 'R', k);
  for (int i = 0; i < 100000; ++i) {
    ++k;
    g_committing = k;
    writeLine(fd, 'S', k);
    if ((*s)->PutSession(Context::Background(), "peer", valueFor(k))) {
      writeLine(fd, 'E', k);
      _exit(3);
    }
    writeLine(fd, 'D', k);
  }
  _exit(0);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How a round ends the child.
struct Round {
  bool in_place = false;    // no temporary file can be created
  const char* step = nullptr;  // killed there; null: at a random time
};

TEST(CrashTest, KilledCommitsLeaveOldOrNewState) {
  const fs::path dir = fs::temp_directory_path() / ("e2ee-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path path = dir / "device.json";
  const fs::path tmp = path.string() + ".tmp";
  std::string exe = fs::read_symlink("/proc/self/exe");
  std::mt19937 rng(std::random_device{}());

  // Random kills first through a temporary file (the first commit creates
  // the file, which an in-place commit needs), then in place; then a kill
  // at each step of both ways, where the commit is certainly under way.
  std::vector<Round> rounds;
  for (int i = 0; i < 20; ++i) rounds.push_back({false, nullptr});
  for (int i = 0; i < 20; ++i) rounds.push_back({true, nullptr});
  for (int i = 0; i < 3; ++i) {
    rounds.push_back({false, "temporary file written"});
    rounds.push_back({true, "in place: copy written"});
    rounds.push_back({true, "in place: head written"});
  }

  uint32_t known = 0;  // state the file holds before each round
  for (size_t round = 0; round < rounds.size(); ++round) {
    const Round& how = rounds[round];
    SCOPED_TRACE(::testing::Message() << "round " << round << (how.in_place ? " in place" : "") << " step "
                                      << (how.step ? how.step : "random"));
    // A directory by the temporary file's name makes every commit write in
    // place (and works for root, whom permissions do not stop).
    std::error_code ec;
    if (!how.in_place || !fs::is_directory(tmp)) fs::remove_all(tmp, ec);  // a killed commit's leftover too
    if (how.in_place && !fs::is_directory(tmp)) ASSERT_TRUE(fs::create_directories(tmp, ec)) << ec.message();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv(kChildPathEnv, path.c_str(), 1);
      ::setenv(kChildFdEnv, std::to_string(fds[1]).c_str(), 1);
      if (how.step) ::setenv(kChildStepEnv, how.step, 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=CrashChild.CommitLoop", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    // Wait for the child to be ready, then let it commit for a random time,
    // or until it stops at the step.
    char tag = 0;
    unsigned k = 0;
    ASSERT_EQ(std::fscanf(in, " %c %u", &tag, &k), 2) << "child did not start";
    ASSERT_EQ(tag, 'R');
    ASSERT_EQ(k, known);
    uint32_t started = known, done = known;
    bool paused = false;
    if (how.step) {
      while (!paused && std::fscanf(in, " %c %u", &tag, &k) == 2) {
        ASSERT_NE(tag, 'E') << "child failed a commit";
        if (tag == 'S') started = k;
        if (tag == 'D') done = k;
        paused = tag == 'P';
      }
      ASSERT_TRUE(paused) << "child never reached the step";
      ASSERT_EQ(k, started);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 25000)(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    while (std::fscanf(in, " %c %u", &tag, &k) == 2) {
      ASSERT_NE(tag, 'E') << "child failed a commit";
      if (tag == 'S') started = k;
      if (tag == 'D') done = k;
    }
    std::fclose(in);

    // The file reads back as exactly one whole state: the last one
    // committed, or the one being committed when the child died.
    const std::string text = slurp(path);
    const std::string doc(RecoverDocument(text));
    auto store = NewDeviceStoreFromData(doc);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    auto value = (*store)->GetSession(Context::Background(), "peer");
    const uint32_t state = stateOf(*value);
    ASSERT_TRUE(state == done || state == started) << "file holds " << state << ", done " << done << ", started "
                                                   << started;
    if (state != 0) {
      ASSERT_EQ(*value, valueFor(state));
    }
    ASSERT_EQ(*(*store)->EncodeCommitted(), doc) << "file is not a whole encoding";
    if (how.step) {
      // Killed mid-commit: before the rename the old state stands; once an
      // in-place commit's copy is written, the new one does.
      ASSERT_NE(started, done);
      ASSERT_EQ(state, how.in_place ? started : done);
      if (how.in_place) ASSERT_NE(text, doc) << "the copy was not needed";
    }
    known = state;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::e2ee
