/*
 * Turns one typed line into a call on the simulator and the text lines to print. RunCommand splits
 * the line with Words, takes off an optional "as USER" prefix, then tries the command names in
 * order until a branch returns. Arguments are checked before the simulator is called, and a bad
 * one comes back as an "error:" line that shows the expected form. Nothing is kept here between
 * calls except the help lists; lasting effects live in the Simulator. The icdc, cat and e2ee
 * commands are handed on, as words, to other command runners.
 */
#include "metasim/commands.h"

#include <charconv>

#include <fmt/format.h>

#include "metasim/chat_content.h"

namespace corvane::metasim {

namespace {

// The words of a line, and the rest of the line after a given word.
class Words {
 public:
  // Words holds views into `line` and copies nothing, so the caller's text must outlive this
  // object. Each word keeps its offset in the full line, which is what lets rest() return text
  // with its inner spacing intact.
  explicit Words(std::string_view line) : line_(line) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      if (i == line.size()) break;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      words_.push_back({start, line.substr(start, i - start)});
    }
  }
  size_t size() const { return words_.size(); }
  // An index past the end gives an empty view instead of undefined behaviour. The handlers rely on
  // this: they call parseInt(w[1], ...) before they check size(), and parseInt refuses an empty
  // string.
  std::string_view operator[](size_t i) const { return i < words_.size() ? words_[i].text : std::string_view(); }
  // Everything from word `i` on, as typed.
  std::string rest(size_t i) const {
    if (i >= words_.size()) return "";
    // Cuts from the original line, not from the joined words, so for "message 7 a  b " rest(2) is
    // "a  b": both inner spaces stay and only the trailing blank goes.
    std::string_view r = line_.substr(words_[i].start);
    while (!r.empty() && isSpace(r.back())) r.remove_suffix(1);
    return std::string(r);
  }
  // Removes the first n words, clamped to what is there. The offsets still count from the start of
  // the full line, so rest() stays right: after drop(2) on "as 5 message 7 hi", rest(2) is "hi".
  void drop(size_t n) {
    words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(std::min(n, words_.size())));
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  struct Word {
    size_t start;
    std::string_view text;
  };
  std::string_view line_;
  std::vector<Word> words_;
};

// Accepts a decimal number only if it fills the whole string and lies in [lo, hi]; "12x", an empty
// string and a value too big for int64_t all fail. On failure `out` is untouched, so a default set
// beforehand survives.
bool parseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string errorLine(const core::Error& e) { return "error: " + e.Text(); }

// `what` is built by the caller before r is checked here, which is why callers that print a new id
// pass `r.ok() ? r->id : ""` and do not read r-> on an error.
std::string injectedLine(const core::Result<Injected>& r, const std::string& what) {
  if (!r.ok()) return errorLine(r.error());
  return fmt::format("{} {}", r->pushed ? "pushed" : "queued", what);
}

// Optional parts come in a fixed order before the text, for example "m1 from 5 at 1000 edited 2
// unsent reactions 5:x,6:y: hello". The separator starts as a space and turns into a comma after
// the first reaction.
std::string messageLine(const WorldMessage& m) {
  std::string line = fmt::format("{} from {} at {}", m.id, m.sender, m.timestamp_ms);
  if (m.edit_count > 0) line += fmt::format(" edited {}", m.edit_count);
  if (m.unsent) line += " unsent";
  if (!m.reactions.empty()) {
    line += " reactions";
    char sep = ' ';
    for (const auto& [actor, emoji] : m.reactions) {
      line += fmt::format("{}{}:{}", sep, actor, emoji);
      sep = ',';
    }
  }
  return line + ": " + m.text;
}

}  // namespace

const std::vector<std::string>& CommandHelp() {
  static const std::vector<std::string> help = {
      "[as USER] message THREAD TEXT...   a message in THREAD (USER: the friend by default)",
      "[as USER] image THREAD [CAPTION]   a message with a picture (served by the media CDN)",
      "media NAME SIZE                    a picture of SIZE bytes on the media CDN; prints its URL",
      "edit MESSAGE TEXT...               a new text for MESSAGE",
      "unsend MESSAGE                     MESSAGE is unsent",
      "[as USER] react MESSAGE EMOJI      a reaction",
      "[as USER] unreact MESSAGE          the reaction's removal",
      "[as USER] read THREAD [WATERMARK]  a read receipt (default: up to the newest message)",
      "[as USER] typing THREAD on|off     a typing notice",
      "thread KEY NAME...                 a new one-to-one thread",
      "group KEY NAME...                  a new group thread",
      "[as USER] seed THREAD COUNT        COUNT older messages, for history reads",
      "close CODE                         closes the websocket with CODE (1000-4999)",
      "stall DATABASE MS                  the next sync answer of DATABASE goes MS late",
      "drop DATABASE                      the next sync answer of DATABASE is not sent",
      "refuse MS [STATUS]                 websocket upgrades refused with STATUS (503) for MS",
      "refuse off                         ends a refusal now",
      "threads                            the threads and their message counts",
      "messages THREAD [N]                the last N (10) messages of THREAD",
      "violations                         the client's protocol violations so far",
      "icdc fail fetch|register STATUS    the next ICDC answer has HTTP STATUS",
      "icdc malformed fetch|register      the next ICDC answer is not JSON",
      "icdc inner STATUS                  the next register answer has inner STATUS",
      "icdc devices                       the registered E2EE devices",
      "cat error CODE | cat empty         the next MAWCatQuery answer: error CODE, or no CAT",
      "help                               this list",
      "quit                               stops the simulator",
  };
  // Built once, on first use. The chat commands go in before the last two entries, so "help" and
  // "quit" stay at the end; a line added after "quit" above would shift that point.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = help;
    out.insert(out.end() - 2, ChatCommandHelp().begin(), ChatCommandHelp().end());
    return out;
  }();
  return all;
}

std::vector<std::string> RunCommand(Simulator& sim, std::string_view line) {
  Words w(line);
  if (w.size() == 0) return {};
  int64_t user = kFriendID;
  if (w[0] == "as") {
    // Three words are the least that leaves a command after drop(2), so w[0] below is never empty.
    // The prefix is accepted before any command; those that don't use `user` ignore it.
    if (!parseInt(w[1], 1, INT64_MAX, user) || w.size() < 3) return {"error: as USER COMMAND..."};
    w.drop(2);
  }
  const std::string_view cmd = w[0];
  int64_t n = 0, m = 0;

  if (cmd == "message") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() < 3) return {"error: message THREAD TEXT..."};
    auto r = sim.InjectMessage(n, user, w.rest(2));
    return {injectedLine(r, r.ok() ? r->id : "")};
  }
  if (cmd == "image") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() < 2) return {"error: image THREAD [CAPTION]"};
    // Without a caption rest(2) is empty, and the empty string is passed on.
    auto r = sim.InjectImage(n, user, w.rest(2));
    return {injectedLine(r, r.ok() ? r->id : "")};
  }
  if (cmd == "media") {
    // The lower bound of 8 matches the eight leading bytes copied below, so resize() only ever
    // pads the body and never cuts into them. The upper bound is 200 * 1048576 = 209715200, the
    // figure in the error text.
    if (w.size() != 3 || !parseInt(w[2], 8, 200 << 20, n)) return {"error: media NAME SIZE (8-209715200)"};
    std::string body(kInboundPNG.substr(0, 8));
    body.resize(static_cast<size_t>(n), 'p');
    return {sim.Media().Put(std::string(w[1]), {std::move(body), "image/png"})};
  }
  if (cmd == "edit") {
    if (w.size() < 3) return {"error: edit MESSAGE TEXT..."};
    auto r = sim.InjectEdit(std::string(w[1]), w.rest(2));
    return {injectedLine(r, std::string(w[1]))};
  }
  if (cmd == "unsend") {
    if (w.size() != 2) return {"error: unsend MESSAGE"};
    return {injectedLine(sim.InjectUnsend(std::string(w[1])), std::string(w[1]))};
  }
  if (cmd == "react") {
    if (w.size() != 3) return {"error: react MESSAGE EMOJI"};
    return {injectedLine(sim.InjectReaction(std::string(w[1]), user, std::string(w[2])), std::string(w[1]))};
  }
  if (cmd == "unreact") {
    if (w.size() != 2) return {"error: unreact MESSAGE"};
    // Shares InjectReaction with "react"; the empty emoji marks the removal. "react" cannot send
    // one by accident, because a word is never empty.
    return {injectedLine(sim.InjectReaction(std::string(w[1]), user, ""), std::string(w[1]))};
  }
  if (cmd == "read") {
    // With no watermark m stays 0, a value that cannot be typed since the range starts at 1, so 0
    // stands for "not given".
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() > 3 || (w.size() == 3 && !parseInt(w[2], 1, INT64_MAX, m))) {
      return {"error: read THREAD [WATERMARK]"};
    }
    return {injectedLine(sim.InjectReadReceipt(n, user, m), fmt::format("read {}", n))};
  }
  if (cmd == "typing") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
      return {"error: typing THREAD on|off"};
    }
    // InjectTyping yields just an error or nothing, so a success is reported as "pushed" and there
    // is no "queued" form as in injectedLine.
    if (core::Error e = sim.InjectTyping(n, user, w[2] == "on")) return {errorLine(e)};
    return {fmt::format("pushed typing {}", n)};
  }
  if (cmd == "thread" || cmd == "group") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() < 3) return {fmt::format("error: {} KEY NAME...", cmd)};
    return {injectedLine(sim.InjectThread(n, w.rest(2), cmd == "group" ? kGroup : kOneToOne), fmt::format("thread {}", n))};
  }
  if (cmd == "seed") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || !parseInt(w[2], 1, kMaxSeed, m) || w.size() != 3) {
      return {fmt::format("error: seed THREAD COUNT (1-{})", kMaxSeed)};
    }
    auto r = sim.SeedHistory(n, m, user);
    if (!r.ok()) return {errorLine(r.error())};
    // Prints the count that SeedHistory returned, not the count asked for.
    return {fmt::format("seeded {} in {}", *r, n)};
  }
  if (cmd == "close") {
    if (!parseInt(w[1], 1000, 4999, n) || w.size() != 2) return {"error: close CODE (1000-4999)"};
    // The range check above keeps n within 1000-4999, so the narrowing to 16 bits loses nothing.
    sim.CloseWebsocket(static_cast<uint16_t>(n));
    return {fmt::format("closed {}", n)};
  }
  if (cmd == "stall") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || !parseInt(w[2], 1, 600000, m) || w.size() != 3) {
      return {"error: stall DATABASE MS (1-600000)"};
    }
    if (core::Error e = sim.StallSync(n, std::chrono::milliseconds(m))) return {errorLine(e)};
    return {fmt::format("stalling database {} for {} ms", n, m)};
  }
  if (cmd == "drop") {
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() != 2) return {"error: drop DATABASE"};
    if (core::Error e = sim.DropSync(n)) return {errorLine(e)};
    return {fmt::format("dropping the next sync answer of database {}", n)};
  }
  // Must stay ahead of the general "refuse" branch, which would reject "off" as a number. "refuse
  // off" with an extra word falls through to that branch and gets its usage error.
  if (cmd == "refuse" && w[1] == "off" && w.size() == 2) {
    sim.AcceptConnections();
    return {"accepting connections"};
  }
  if (cmd == "refuse") {
    // parseInt leaves this at 503 when no status is typed.
    int64_t status = 503;
    if (!parseInt(w[1], 1, 3600000, n) || w.size() > 3 || (w.size() == 3 && !parseInt(w[2], 400, 599, status))) {
      return {"error: refuse MS (1-3600000) [STATUS (400-599)]"};
    }
    if (core::Error e = sim.RefuseConnections(std::chrono::milliseconds(n), static_cast<int>(status))) {
      return {errorLine(e)};
    }
    return {fmt::format("refusing connections for {} ms", n)};
  }
  if (cmd == "threads") {
    std::vector<std::string> out;
    for (const auto& t : sim.Threads()) {
      out.push_back(fmt::format("thread {} {}: {} messages", t.key, t.name, t.messages.size()));
    }
    return out;
  }
  if (cmd == "messages") {
    // The default count; the parse below overwrites it only when a third word is given.
    m = 10;
    if (!parseInt(w[1], 1, INT64_MAX, n) || w.size() > 3 || (w.size() == 3 && !parseInt(w[2], 1, 100, m))) {
      return {"error: messages THREAD [N (1-100)]"};
    }
    auto t = sim.Thread(n);
    if (!t) return {fmt::format("error: metasim: no thread {}", n)};
    std::vector<std::string> out;
    // Index of the first message to show: with 25 messages and m = 10 it is 15. The comparison
    // comes first because the unsigned subtraction would wrap around when the thread has fewer
    // than m.
    size_t from = t->messages.size() > static_cast<size_t>(m) ? t->messages.size() - static_cast<size_t>(m) : 0;
    for (size_t i = from; i < t->messages.size(); ++i) out.push_back(messageLine(t->messages[i]));
    if (out.empty()) out.push_back(fmt::format("thread {} has no messages", n));
    return out;
  }
  if (cmd == "violations" && w.size() == 1) {
    std::vector<std::string> out;
    for (const auto& v : sim.Violations()) out.push_back("violation: " + v);
    if (out.empty()) out.push_back("no violations");
    return out;
  }
  if (cmd == "icdc" || cmd == "cat") {
    std::vector<std::string_view> words;
    // Starts at word 0, so the callee also sees whether the command was "icdc" or "cat". An "as
    // USER" prefix has no effect here, as `user` is not passed.
    for (size_t i = 0; i < w.size(); ++i) words.push_back(w[i]);
    return RunRegistrationCommand(sim.Reg(), words);
  }
  if (cmd == "e2ee") {
    std::vector<std::string_view> words;
    for (size_t i = 1; i < w.size(); ++i) words.push_back(w[i]);
    // The words passed on leave out "e2ee", so their index i is word i + 1 of this line; the
    // callback adds the one back. It captures `w` by reference and so must not be kept beyond this
    // call.
    return RunChatCommand(sim.Chat(), user, words, [&](size_t i) { return w.rest(i + 1); });
  }
  if (cmd == "help") return CommandHelp();
  // "quit" has no branch here although the help lists it: main's read loop compares the line and
  // stops before calling RunCommand.
  return {fmt::format("error: unknown command {} (try help)", cmd)};
}

}  // namespace corvane::metasim
