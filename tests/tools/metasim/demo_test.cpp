// scripts/demo wires the bridge binary to the simulator: a scripted session
// sends, receives, survives a server close and stops both programs.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// The whole output of a shell command (at most 4 MiB) and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out.size() < (4u << 20)) out.append(buf, n);
  }
  return {out, ::pclose(p)};
}

TEST(DemoScriptTest, ASessionThroughTheDemo) {
  const std::string script =
      "/message 5 hi from the friend\\n"
      "send 5 hello from the host\\n"
      "await id:3\\n"
      "/close 1011\\n"
      "await reconnected 30\\n"
      "/message 5 after the reconnect\\n"
      "await message\\n"
      "quit\\n";
  // The outer timeout bounds the whole session; the demo bounds each wait.
  auto [out, status] = run("printf '" + script + "' | timeout 120 " CORVANE_SOURCE_DIR "/scripts/demo --no-build "
                           "--linger 0 --bridge-log /dev/null --build-dir " CORVANE_BUILD_DIR " 2>&1");
  EXPECT_EQ(status, 0) << out;
  for (const char* want : {R"("text":"hi from the friend")", R"("confirmed":true)", "demo seen reconnected",
                           R"("text":"after the reconnect")", "demo seen message", "demo bridge exited with 0",
                           "demo simulator exited with 0"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The simulator prints every protocol violation on its standard error.
  EXPECT_EQ(out.find("violation:"), std::string::npos) << out;
}

}  // namespace
