// Headless Chromium and our client against the same loopback server: the
// TLS ClientHello and the HTTP/2 first flight of both, field by field. Every
// differing field is printed; the test passes when only what BoringSSL
// cannot produce differs (post-quantum group and key share, the newer ALPS
// code point, GREASE and ML-DSA signature algorithms, trust_anchors).
// Request headers other than pseudo-headers are the HTTP layer's own and are
// not compared. Skipped where Debian's chromium package is not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fingerprint_support.h"

extern char** environ;

namespace corvane::httpclient {
namespace {

using namespace fingerprint;
using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

constexpr const char* kChromium = "/usr/bin/chromium";
// Loading one small page takes a few seconds; a hung browser is killed.
constexpr auto kChromiumBound = std::chrono::seconds(90);

// Runs headless Chromium on `url` until it has loaded the page (--dump-dom
// exits then) or the bound passes. It runs in a process group of its own,
// which is killed at the end, so no helper process of it outlives the test.
// Returns the browser's log when it did not exit by itself.
std::string runChromium(const std::string& url) {
  char tmpl[] = "/tmp/corvane-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) return "mkdtemp failed";
  const std::filesystem::path dir = tmpl;
  const std::string profile = "--user-data-dir=" + (dir / "profile").string();
  const std::string log = (dir / "log").string();
  std::vector<std::string> args = {kChromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--ignore-certificate-errors",
                                   profile,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kChromium, &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  std::string failure;
  if (rc != 0) {
    failure = "posix_spawn failed: " + std::to_string(rc);
  } else {
    bool exited = false;
    const auto until = std::chrono::steady_clock::now() + kChromiumBound;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);  // the browser's group: its helpers, and itself if still running
    if (!exited) {
      ::waitpid(pid, nullptr, 0);
      failure = "chromium did not exit within the bound";
    }
  }
  if (!failure.empty()) {
    std::ifstream in(log);
    std::ostringstream s;
    s << in.rdbuf();
    failure += "\n" + s.str();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failure;
}

void printDiffs(const std::string& what, const std::vector<testsupport::FieldDiff>& diffs) {
  std::cout << "[ chromium vs ours: " << what << " ] " << diffs.size() << " differing field(s)\n";
  for (const auto& d : diffs) std::cout << "  DIFF " << d.field << "\n    chromium: " << d.a << "\n    ours:     " << d.b << "\n";
}

TEST(ChromiumSideBySideTest, HelloAndFirstFlightDifferOnlyWhereBoringSSLCannotFollow) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (Debian package chromium)";
  TestHttpsServer server;
  server.SetHandler([](const TestRequest&) {
    return TestResponse{200, {{"content-type", "text/html"}}, "<html><body>fingerprint</body></html>"};
  });

  const std::string url = SiteURL(server, "/");
  std::string failure = runChromium(url);
  ASSERT_EQ(failure, "");
  auto chromium_hellos = server.Hellos();
  auto chromium_h2 = server.Http2Connections();
  ASSERT_FALSE(chromium_hellos.empty()) << "chromium never connected";
  const testsupport::Http2ConnectionInfo* chromium_flight = nullptr;
  for (const auto& c : chromium_h2) {
    if (!c.streams.empty()) {
      chromium_flight = &c;
      break;
    }
  }
  ASSERT_NE(chromium_flight, nullptr) << "chromium sent no request over HTTP/2";

  Transport t(TrustingSettings());
  auto r = Fetch(t, url);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto hellos = server.Hellos();
  auto h2 = server.Http2Connections();
  ASSERT_EQ(hellos.size(), chromium_hellos.size() + 1);
  ASSERT_EQ(h2.size(), chromium_h2.size() + 1);
  const auto& ours = hellos.back();
  const auto& chromium = chromium_hellos.front();
  ASSERT_TRUE(chromium.complete);
  ASSERT_TRUE(ours.complete);

  // Everything that differs, as it is.
  auto hello_diffs = testsupport::CompareFields(testsupport::HelloFields(chromium), testsupport::HelloFields(ours));
  printDiffs("ClientHello", hello_diffs);
  auto flight_diffs =
      testsupport::CompareFields(testsupport::Http2Fields(*chromium_flight), testsupport::Http2Fields(h2.back()));
  printDiffs("HTTP/2 first flight", flight_diffs);
  for (const auto& d : hello_diffs) RecordProperty("hello_diff_" + d.field, d.a + " | " + d.b);

  // With what BoringSSL cannot produce taken out, nothing may differ.
  auto left = testsupport::CompareFields(testsupport::HelloFields(WithoutUnproducible(chromium)),
                                         testsupport::HelloFields(WithoutUnproducible(ours)));
  for (const auto& d : left)
    ADD_FAILURE() << "ClientHello field " << d.field << " differs beyond what BoringSSL cannot produce:\n  chromium: "
                  << d.a << "\n  ours:     " << d.b;
  for (const auto& d : flight_diffs)
    ADD_FAILURE() << "HTTP/2 field " << d.field << " differs:\n  chromium: " << d.a << "\n  ours:     " << d.b;
}

}  // namespace
}  // namespace corvane::httpclient
