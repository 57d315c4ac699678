/*
 * Checks the table of Noise handshake patterns: lookup by name, the parsed token lists, and the
 * static keys a side must hold before it starts. Expected token lists are written as text, and a
 * local helper turns parsed tokens back into that form. Lookups are asserted non-null before use,
 * because an unknown name yields a null pointer.
 */
#include "e2ee/noise/handshake_pattern.h"

#include <gtest/gtest.h>

namespace corvane::e2ee::noise {
namespace {

std::string render(const std::vector<Token>& tokens) {
  // Indexed by the enumerator's integer value, so the order here must follow Token's declaration,
  // and a token added there needs an entry here to keep the lookup in bounds.
  static const char* names[] = {"e", "s", "ee", "es", "se", "ss"};
  std::string s;
  for (Token t : tokens) {
    if (!s.empty()) s += ", ";
    s += names[static_cast<int>(t)];
  }
  return s;
}

TEST(HandshakePatternTest, TableHoldsTheFifteenPatternsParsedRight) {
  EXPECT_EQ(AllPatterns().size(), 15u);
  const HandshakePattern* xx = FindPattern("XX");
  ASSERT_NE(xx, nullptr);
  EXPECT_TRUE(xx->initiator_pre.empty());
  EXPECT_TRUE(xx->responder_pre.empty());
  ASSERT_EQ(xx->messages.size(), 3u);
  EXPECT_EQ(render(xx->messages[0]), "e");
  EXPECT_EQ(render(xx->messages[1]), "e, ee, s, es");
  EXPECT_EQ(render(xx->messages[2]), "s, se");
  EXPECT_FALSE(xx->one_way);

  const HandshakePattern* kk = FindPattern("KK");
  ASSERT_NE(kk, nullptr);
  EXPECT_EQ(render(kk->initiator_pre), "s");
  EXPECT_EQ(render(kk->responder_pre), "s");
  EXPECT_EQ(render(kk->messages[0]), "e, es, ss");

  const HandshakePattern* n = FindPattern("N");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->one_way);
  EXPECT_EQ(FindPattern("XY"), nullptr);
  EXPECT_EQ(FindPattern(""), nullptr);
}

TEST(HandshakePatternTest, StaticKeyNeedsFollowThePattern) {
  struct Case {
    const char* name;
    bool init_local, init_remote, resp_local, resp_remote;
  } cases[] = {
      {"NN", false, false, false, false}, {"XX", true, false, true, false}, {"NK", false, true, true, false},
      {"IK", true, true, true, false},    {"KN", true, false, false, true}, {"N", false, true, true, false},
      {"K", true, true, true, true},
  };
  for (const auto& c : cases) {
    const HandshakePattern* p = FindPattern(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    // The argument selects the side: true asks for the initiator. XX needs no remote key on either
    // side because both static keys travel inside its messages, while NK's initiator must know the
    // responder's key beforehand.
    EXPECT_EQ(p->NeedsLocalStatic(true), c.init_local) << c.name;
    EXPECT_EQ(p->NeedsRemoteStatic(true), c.init_remote) << c.name;
    EXPECT_EQ(p->NeedsLocalStatic(false), c.resp_local) << c.name;
    EXPECT_EQ(p->NeedsRemoteStatic(false), c.resp_remote) << c.name;
  }
}

}  // namespace
}  // namespace corvane::e2ee::noise
