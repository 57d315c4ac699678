/*
 * Turns arrow notation into the token lists that a handshake walks, and tells which static keys a
 * side must hold. The table is parsed on the first call to AllPatterns and kept in a static
 * vector, so a pointer found by FindPattern stays valid. Pattern names are views of string
 * literals and need no storage. A malformed entry aborts the process during that first parse.
 */
#include "e2ee/noise/handshake_pattern.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace corvane::e2ee::noise {
namespace {

struct Notation {
  std::string_view name;
  std::string_view text;  // lines of the framework's notation; "..." ends the pre-messages
};

// Copied from the framework's pattern listings, one message a line.
constexpr Notation kNotation[] = {
    {"N", "<- s\n...\n-> e, es"},
    {"K", "-> s\n<- s\n...\n-> e, es, ss"},
    {"X", "<- s\n...\n-> e, es, s, ss"},
    {"NN", "-> e\n<- e, ee"},
    {"NK", "<- s\n...\n-> e, es\n<- e, ee"},
    {"NX", "-> e\n<- e, ee, s, es"},
    {"KN", "-> s\n...\n-> e\n<- e, ee, se"},
    {"KK", "-> s\n<- s\n...\n-> e, es, ss\n<- e, ee, se"},
    {"KX", "-> s\n...\n-> e\n<- e, ee, se, s, es"},
    {"XN", "-> e\n<- e, ee\n-> s, se"},
    {"XK", "<- s\n...\n-> e, es\n<- e, ee\n-> s, se"},
    {"XX", "-> e\n<- e, ee, s, es\n-> s, se"},
    {"IN", "-> e, s\n<- e, ee, se"},
    {"IK", "<- s\n...\n-> e, es, s, ss\n<- e, ee, se"},
    {"IX", "-> e, s\n<- e, ee, se, s, es"},
};

Token parseToken(std::string_view t) {
  if (t == "e") return Token::kE;
  if (t == "s") return Token::kS;
  if (t == "ee") return Token::kEE;
  if (t == "es") return Token::kES;
  if (t == "se") return Token::kSE;
  if (t == "ss") return Token::kSS;
  std::abort();  // the table above is ours; a typo must not pass silently
}

std::vector<Token> parseTokens(std::string_view list) {
  std::vector<Token> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // The last token has no comma, so find gives npos and substr takes all that is left; the list
    // is then emptied to end the loop.
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    out.push_back(parseToken(t));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// For XK the lines are "<- s", "...", "-> e, es", "<- e, ee" and "-> s, se": the first fills
// responder_pre and the last three become messages 0, 1 and 2.
HandshakePattern parse(const Notation& n) {
  HandshakePattern p;
  p.name = n.name;
  std::vector<std::string_view> lines;
  for (std::string_view rest = n.text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const auto dots = std::find(lines.begin(), lines.end(), "...");
  const bool has_pre = dots != lines.end();
  bool from_initiator = true;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it == dots) continue;
    std::string_view line = *it;
    const bool right = line.substr(0, 3) == "-> ";
    if (!right && line.substr(0, 3) != "<- ") std::abort();
    auto tokens = parseTokens(line.substr(3));
    // Without a "..." line, dots equals end() and each line would compare as before it; has_pre
    // keeps those lines as messages.
    if (has_pre && it < dots) {
      (right ? p.initiator_pre : p.responder_pre) = std::move(tokens);
      continue;
    }
    if (right != from_initiator) std::abort();  // messages alternate from the initiator
    p.messages.push_back(std::move(tokens));
    from_initiator = !from_initiator;
  }
  p.one_way = p.messages.size() == 1;
  return p;
}

bool contains(const std::vector<Token>& v, Token t) { return std::find(v.begin(), v.end(), t) != v.end(); }

}  // namespace

bool HandshakePattern::NeedsLocalStatic(bool initiator) const {
  if (contains(initiator ? initiator_pre : responder_pre, Token::kS)) return true;
  // The initiator's messages have even indexes, the responder's odd ones. In NX the only s is in
  // message 1, so only the responder needs a static key.
  for (size_t i = initiator ? 0 : 1; i < messages.size(); i += 2) {
    if (contains(messages[i], Token::kS)) return true;
  }
  return false;
}

bool HandshakePattern::NeedsRemoteStatic(bool initiator) const {
  // Only pre-messages count, since a static key sent inside a message, as in XX, is learnt on the
  // way.
  return contains(initiator ? responder_pre : initiator_pre, Token::kS);
}

const std::vector<HandshakePattern>& AllPatterns() {
  // The language runs this initialisation once, and threads that arrive meanwhile wait for it.
  static const std::vector<HandshakePattern> all = [] {
    std::vector<HandshakePattern> v;
    for (const Notation& n : kNotation) v.push_back(parse(n));
    return v;
  }();
  return all;
}

const HandshakePattern* FindPattern(std::string_view name) {
  for (const HandshakePattern& p : AllPatterns()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace corvane::e2ee::noise
