// The command language against a simulator without a client.
#include "metasim/commands.h"

#include <gtest/gtest.h>

namespace corvane::metasim {
namespace {

// The command language against a simulator without a client.
TEST(SimulatorCommandTest, CommandsAndTheirAnswers) {
  // One simulator serves the whole table, so the rows form a script and their order matters. The
  // first message gets mid.$metasim2 and the stranger's gets mid.$metasim3; later rows edit, react
  // to and unsend the first by that id. A new row that creates messages shifts the ids expected
  // after it, such as mid.$metasim5 and mid.$metasim6 in thread 9.
  auto s = Simulator::Start();
  ASSERT_TRUE(s.ok());
  Simulator& sim = **s;
  struct Case {
    std::string line;
    // Expected answer lines in order, errors included; empty means the command prints nothing. A
    // line may hold one {ts}, and text must follow it.
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"threads", {"thread 5 Friend: 1 messages", "thread 6 Group: 0 messages"}},
      {"message 5 hello   there ", {"queued mid.$metasim2"}},
      {"as 100000000000007 message 6 from a stranger", {"queued mid.$metasim3"}},
      {"edit mid.$metasim2 hello again", {"queued mid.$metasim2"}},
      {"as 100000000000007 react mid.$metasim2 👍", {"queued mid.$metasim2"}},
      {"messages 5 1", {"mid.$metasim2 from 100000000000002 at {ts} edited 1 reactions 100000000000007:👍: hello again"}},
      {"as 100000000000007 unreact mid.$metasim2", {"queued mid.$metasim2"}},
      {"unreact mid.$metasim2", {"error: metasim: 100000000000002 has no reaction on mid.$metasim2"}},
      {"unsend mid.$metasim2", {"queued mid.$metasim2"}},
      {"read 5", {"queued read 5"}},
      {"read 5 12345", {"queued read 5"}},
      {"typing 5 on", {"error: metasim: no client connected"}},
      {"typing 5 maybe", {"error: typing THREAD on|off"}},
      {"group 9 Book club", {"queued thread 9"}},
      {"thread 9 Again", {"error: metasim: thread 9 exists"}},
      {"seed 9 3", {"seeded 3 in 9"}},
      {"seed 9 0", {"error: seed THREAD COUNT (1-1000)"}},
      {"messages 9 2", {"mid.$metasim5 from 100000000000002 at {ts}: history 2",
                        "mid.$metasim6 from 100000000000002 at {ts}: history 3"}},
      {"messages 6 x", {"error: messages THREAD [N (1-100)]"}},
      {"messages 8", {"error: metasim: no thread 8"}},
      {"message 5", {"error: message THREAD TEXT..."}},
      {"message x hi", {"error: message THREAD TEXT..."}},
      {"edit mid.none text", {"error: metasim: no message mid.none"}},
      {"as x message 5 hi", {"error: as USER COMMAND..."}},
      {"close 99", {"error: close CODE (1000-4999)"}},
      {"stall 1 250", {"stalling database 1 for 250 ms"}},
      {"stall 1 0", {"error: stall DATABASE MS (1-600000)"}},
      {"drop 2", {"dropping the next sync answer of database 2"}},
      {"refuse 1000", {"refusing connections for 1000 ms"}},
      {"refuse off", {"accepting connections"}},
      {"refuse 1000 302", {"error: refuse MS (1-3600000) [STATUS (400-599)]"}},
      {"launch", {"error: unknown command launch (try help)"}},
  };
  for (const auto& c : cases) {
    auto out = RunCommand(sim, c.line);
    // Fatal, because the loop below indexes c.out by the size of out, and later rows build on the
    // state this one leaves.
    ASSERT_EQ(out.size(), c.out.size()) << c.line;
    for (size_t i = 0; i < out.size(); ++i) {
      std::string want = c.out[i];
      // Timestamps come from the clock: match them by shape.
      if (auto p = want.find("{ts}"); p != std::string::npos) {
        // The offset found in want also fits out[i], since the text before {ts} is literal. If
        // that text differs, the comparison below still fails; if out[i] is shorter than p, the
        // result is npos and the assertion stops before substr.
        auto end = out[i].find_first_not_of("0123456789", p);
        ASSERT_NE(end, std::string::npos) << out[i];
        // Swaps the 4 characters of {ts} for the digits actually printed, so the rest of the line
        // is compared exactly.
        want.replace(p, 4, out[i].substr(p, end - p));
      }
      EXPECT_EQ(out[i], want) << c.line;
    }
  }
  EXPECT_EQ(RunCommand(sim, "help"), CommandHelp());
}

}  // namespace
}  // namespace corvane::metasim
