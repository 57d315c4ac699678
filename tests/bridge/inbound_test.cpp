// Inbound table handling and message conversion, table-driven from the
// fixtures in testdata/inbound: each case feeds LightSpeed payloads built
// from short call lists through the real decoder and handleTable, and lists
// the events it must produce, in order.
#include "bridge/inbound.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/convert.h"
#include "support/fake_clock.h"
#include "support/lightspeed_payload.h"

namespace corvane::bridge {
namespace {

using namespace std::chrono_literals;

// One recorded event. The payload is held as serialized text, so a whole event list can be
// compared as strings without looking into JsonAny values.
struct Emitted {
  std::string type;
  std::string data;  // JSON
};

// Normalises JSON text through one serializer, keeping member order.
std::string normal(std::string_view json) { return boost::json::serialize(boost::json::parse(json)); }

// Pastes the type and the payload into one JSON text and then normalises it: type ready with data
// {} becomes {"type":"ready","data":{}}. The type is not escaped, so it must not contain quotes or
// backslashes. Payload text that is not valid JSON makes the parse throw.
std::string eventLine(const Emitted& e) { return normal("{\"type\":\"" + e.type + "\",\"data\":" + e.data + "}"); }

// Members are constructed in declaration order, so threads and clock must stay above inbound,
// which takes both. The id is handed over as a lambda that reads fbid when it is called. Both this
// lambda and the one from emit() hold the harness's address, so a harness must not be copied or
// moved while they are in use.
struct Harness {
  ThreadCache threads;
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  int64_t fbid = 100042;
  InboundHandler inbound{threads, clock, [this] { return fbid; }};
  std::vector<Emitted> events;

  // The returned callback appends to events and must not outlive the harness. The type arrives as
  // a string_view and is copied, because the text behind it need not live longer than the call.
  EmitFunc emit() {
    return [this](std::string_view type, core::JsonAny data) {
      events.push_back({std::string(type), core::ToJson(data)});
    };
  }
  // Events pile up over successive calls, so one harness can run several tables and be checked
  // once at the end.
  void table(const table::LSTable& t) { inbound.handleTable(t, emit()); }
};

// Takes a call list down the full route: JSON text, parsed calls, encoded payload, decoded table.
// A failure at any stage marks the test as failed and yields an empty table, which callers can
// dereference without a check of their own.
std::shared_ptr<table::LSTable> decodeCalls(const boost::json::value& calls) {
  auto parsed = testing::ParseLSCalls(boost::json::serialize(calls));
  EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
  // EXPECT_TRUE records a failure but does not stop, so this return is what keeps *parsed from
  // being read when there is no value. The same holds for the payload below.
  if (!parsed.ok()) return std::make_shared<table::LSTable>();
  auto payload = testing::BuildLSPayload(*parsed);
  EXPECT_TRUE(payload.ok()) << payload.error().Text();
  if (!payload.ok()) return std::make_shared<table::LSTable>();
  auto t = testing::DecodeLSPayload(*payload);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::make_shared<table::LSTable>();
}

// Keeps its own copy of the case object, since the document it was parsed from is gone once
// loadCases() returns.
struct FixtureCase {
  std::string file;
  boost::json::object json;
};

// Runs while gtest sets up the parameterized tests, not inside a test body. A missing directory,
// malformed JSON or a file without a "cases" array therefore throws outside any test instead of
// failing a single case.
std::vector<FixtureCase> loadCases() {
  std::vector<FixtureCase> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_BRIDGE_TESTDATA "/inbound")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // directory_iterator gives no particular order. Sorting the paths keeps the order of the cases
  // the same from run to run and from machine to machine.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::json::value doc = boost::json::parse(ss.str());
    for (const auto& c : doc.as_object().at("cases").as_array()) {
      cases.push_back({path.filename().string(), c.as_object()});
    }
  }
  return cases;
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// FixtureCase. It lets a failing case show its file and name.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file << ": " << c.json.at("name").as_string().c_str(); }

class InboundFixture : public ::testing::TestWithParam<FixtureCase> {};

// A case: "tables" is a list of {"advanceMs": n, "calls": [...]}, handled
// in order with the clock moved forward before each; "events" lists every
// event of all tables as {"type", "data"}.
TEST_P(InboundFixture, EmitsExactlyTheListedEvents) {
  // A reference is enough here, as gtest keeps the parameter alive for the whole test.
  const auto& c = GetParam().json;
  // One harness serves all tables of a case, so cached threads and the clock carry over from one
  // table to the next.
  Harness h;
  for (const auto& t : c.at("tables").as_array()) {
    const auto& obj = t.as_object();
    // The step is optional; without "advanceMs" the table is handled at the time the previous one
    // left. The clock moves before the table is handled, so time-dependent behaviour sees the new
    // time.
    if (auto it = obj.find("advanceMs"); it != obj.end()) h.clock->Advance(std::chrono::milliseconds(it->value().to_number<int64_t>()));
    // The decoded table is a temporary that lives until the end of this statement, long enough for
    // handleTable to work on the reference.
    h.table(*decodeCalls(obj.at("calls")));
  }
  // Both sides end up as text from the same serializer, so spacing in the fixtures does not matter
  // but member order does: a fixture event has to put "type" before "data". Comparing whole
  // vectors makes a missing, extra or misplaced event fail.
  std::vector<std::string> got, want;
  for (const auto& e : h.events) got.push_back(eventLine(e));
  for (const auto& e : c.at("events").as_array()) want.push_back(boost::json::serialize(e));
  EXPECT_EQ(got, want);
}

// Test names come from the case names. gtest accepts letters, digits and underscores there and
// requires the names to be unique, so two cases called "a-b" and "a b" would clash, both becoming
// "a_b".
INSTANTIATE_TEST_SUITE_P(Fixtures, InboundFixture, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.json.at("name").as_string().c_str();
                           for (char& ch : name) {
                             // std::isalnum is undefined for negative values, which a plain char
                             // can hold for non-ASCII bytes; hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- connection events ------------------------------------------------------

TEST(HandleEvent, RawFirstThenTheConnectionEvent) {
  // The kind decides which event follows the raw one, while type_name is the text expected inside
  // the raw one.
  struct Case {
    WebEvent::Kind kind;
    std::string type_name;
    core::Error err;
    std::vector<std::string> want;  // event lines after the raw one
  };
  // A permanent error carries "code":1 and a transient one has no code at all. A transient
  // disconnect with an empty error gets a fixed message instead of an empty one, and kOther
  // produces nothing beyond the raw event.
  std::vector<Case> cases = {
      {WebEvent::Kind::kConnected, "ConnectedEvent", {}, {R"({"type":"ready","data":{}})"}},
      {WebEvent::Kind::kReconnected, "ReconnectedEvent", {}, {R"({"type":"reconnected","data":null})"}},
      {WebEvent::Kind::kPermanentError, "PermanentErrorEvent", core::Error::New("dgw: closed 4003"),
       {R"({"type":"error","data":{"message":"dgw: closed 4003","code":1}})"}},
      {WebEvent::Kind::kTransientDisconnect, "TransientDisconnectEvent", core::Error::New("EOF"),
       {R"({"type":"error","data":{"message":"EOF"}})"}},
      {WebEvent::Kind::kTransientDisconnect, "TransientDisconnectEvent", {},
       {R"({"type":"error","data":{"message":"connection closed without error"}})"}},
      {WebEvent::Kind::kOther, "SomethingElse", {}, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    WebEvent e;
    e.kind = c.kind;
    e.type_name = c.type_name;
    e.err = c.err;
    // An empty object, so that the raw event shows "data":{} and not null.
    e.data = core::EmptyObject{};
    bool table_seen = false;
    // The third argument receives tables. None of these kinds has one, so the flag must still be
    // false at the end.
    h.inbound.handleEvent(&e, h.emit(), [&](const table::LSTable&) { table_seen = true; });
    // ASSERT rather than EXPECT, because the next check reads element 0.
    ASSERT_GE(h.events.size(), 1u);
    EXPECT_EQ(eventLine(h.events[0]),
              normal(R"({"type":"raw","data":{"from":"lightspeed","type":")" + c.type_name + R"(","data":{}}})"));
    std::vector<std::string> rest;
    for (size_t i = 1; i < h.events.size(); ++i) rest.push_back(eventLine(h.events[i]));
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(normal(w));
    EXPECT_EQ(rest, want) << c.type_name;
    EXPECT_FALSE(table_seen);
  }
}

TEST(HandleEvent, NoEventGivesOneRawNil) {
  Harness h;
  // With no event the table callback may be null too, since nothing calls it.
  h.inbound.handleEvent(nullptr, h.emit(), nullptr);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(eventLine(h.events[0]), normal(R"({"type":"raw","data":{"from":"lightspeed","type":"nil","data":null}})"));
}

// Records both callbacks in one list, because two separate flags could not show which came first.
TEST(HandleEvent, TableGoesToTheTableHandlerAfterTheRawEvent) {
  Harness h;
  WebEvent e;
  e.kind = WebEvent::Kind::kTable;
  e.type_name = "LSTable";
  e.table = std::make_shared<table::LSTable>();
  std::vector<std::string> order;
  h.inbound.handleEvent(&e, [&](std::string_view type, core::JsonAny) { order.emplace_back(type); },
                        [&](const table::LSTable& t) {
                          // Comparing addresses shows that the callback gets the event's own table
                          // and not a copy.
                          EXPECT_EQ(&t, e.table.get());
                          order.emplace_back("table");
                        });
  EXPECT_EQ(order, (std::vector<std::string>{"raw", "table"}));
}

// ---- conversion helpers -----------------------------------------------------

TEST(ExtractURLFromLPHP, UnwrapsOnlyTheLinkShim) {
  struct Case {
    std::string in, want;
  };
  // The query is split at & before values are percent-decoded, so the %26 in the first link
  // survives as part of the target. The host does not matter, but the path must end in /l.php
  // after dots are resolved: /a/../l.php counts, /l.php/. does not. The key is case-sensitive, a
  // fragment is not searched, and bad escapes such as %zz are kept as they are. Where nothing can
  // be unwrapped, including an empty u, the input comes back unchanged.
  std::vector<Case> cases = {
      {"", ""},
      {"https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d%3De&h=AT0", "https://example.com/a?b=c&d=e"},
      {"https://l.messenger.com/l.php?h=x", "https://l.messenger.com/l.php?h=x"},
      {"https://l.facebook.com/l.php?u=&h=x", "https://l.facebook.com/l.php?u=&h=x"},
      {"https://example.com/x/l.php?u=https%3A%2F%2Fa.example", "https://a.example"},
      {"https://example.com/l.phpx?u=https%3A%2F%2Fa.example", "https://example.com/l.phpx?u=https%3A%2F%2Fa.example"},
      {"https://l.facebook.com/l.php?u=a+b", "a b"},
      {"https://example.com/page", "https://example.com/page"},
      {"not a url at all", "not a url at all"},
      // Read as browsers read an href, not by RFC 3986.
      {"https://l.facebook.com/l.php?u=https://example.com/a|b&h=AT0", "https://example.com/a|b"},
      {"https://l.facebook.com/l.php?u=https%3A%2F%2Fexample.com%2F%3Fq%3Da|b", "https://example.com/?q=a|b"},
      {"https://l.facebook.com/l.php?u=https://example.com/a b&h=x", "https://example.com/a b"},
      {"https://l.facebook.com/l.php?u=100%zz%4", "100%zz%4"},
      {"https://l.facebook.com/l.php?u=a\"<>^`{}", "a\"<>^`{}"},
      {" https://l.face\tbook.com/l.p\nhp?u=https%3A%2F%2Fa.example\n", "https://a.example"},
      {"HTTPS://L.FACEBOOK.COM/l.php?u=x", "x"},
      {"https:\\\\l.facebook.com\\l.php?u=x", "x"},
      {"https:l.facebook.com/l.php?u=x", "x"},
      {"https://l.facebook.com/a/../l.php?u=x", "x"},
      {"https://l.facebook.com/l.php/%2e%2E?u=x", "https://l.facebook.com/l.php/%2e%2E?u=x"},
      {"https://l.facebook.com/l.php/.?u=x", "https://l.facebook.com/l.php/.?u=x"},
      {"https://l.facebook.com/l.php?u=x#h", "x"},
      {"https://l.facebook.com/l.php?h=1#u=x", "https://l.facebook.com/l.php?h=1#u=x"},
      {"https://l.facebook.com/l.php?&&%75=x", "x"},
      {"https://l.facebook.com/l.php?U=x", "https://l.facebook.com/l.php?U=x"},
      {"https://user@name@l.facebook.com:0443/l.php?u=x", "x"},
      {"//l.facebook.com/l.php?u=x", "x"},
      {"/l.php?u=x", "x"},
      // Refused by browsers too: stays wrapped.
      {"https://l.face book.com/l.php?u=x", "https://l.face book.com/l.php?u=x"},
      {"https://l.facebook|com/l.php?u=x", "https://l.facebook|com/l.php?u=x"},
      {"https://l.facebook.com%20/l.php?u=x", "https://l.facebook.com%20/l.php?u=x"},
      {"https://l.facebook.com:65536/l.php?u=x", "https://l.facebook.com:65536/l.php?u=x"},
      {"https:///l.php?u=x", "https:///l.php?u=x"},  // the host is "l.php"
      {"https://[::1/l.php?u=x", "https://[::1/l.php?u=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractURLFromLPHP(c.in), c.want) << c.in;
}

TEST(ParseMentionsWithTypes, CandidatesAndTypes) {
  struct Case {
    std::string offsets, lengths, ids, types, want;
  };
  // The lists are matched by position. With offsets "0,6" and lengths "5", the second mention gets
  // length 0. An offset or id that is missing, not a number or too large drops its mention: of " 3
  // , x,4" with ids "7, 8 ,y" only the first pair survives. Signs and surrounding spaces are
  // accepted, and a missing or unknown type counts as "user".
  std::vector<Case> cases = {
      {"0,6", "5", "1,2", "p,g",
       R"([{"userId":1,"offset":0,"length":5,"type":"user"},{"userId":2,"offset":6,"length":0,"type":"group"}])"},
      {"", "1", "1", "p", "[]"},
      {"1", "1", "", "p", "[]"},
      {" 3 , x,4", "2,2,2", "7, 8 ,y", "t", R"([{"userId":7,"offset":3,"length":2,"type":"thread"}])"},
      {"0,1,2", "1,1,1", "5", "", R"([{"userId":5,"offset":0,"length":1,"type":"user"}])"},
      {"0", "z", "99999999999999999999", "g", "[]"},
      {"+2", "-1", "-3", "gg", R"([{"userId":-3,"offset":2,"length":-1,"type":"user"}])"},
  };
  for (const auto& c : cases) {
    // The output is compared as it stands, without normal(), so member order and spacing in the
    // table above must match the serializer exactly.
    EXPECT_EQ(core::ToJson(parseMentionsWithTypes(c.offsets, c.lengths, c.ids, c.types)), c.want) << c.offsets;
  }
}

TEST(ConvertBlobAttachment, TypeTable) {
  struct Case {
    int64_t code;
    std::string playable, preview, want;
  };
  // Images take the preview link even when a playable one exists. The GIF and file rows prefer the
  // playable link and fall back to the preview; with neither, the url member is left out. Width
  // and height are absent for audio, voice and files, although the row has them.
  std::vector<Case> cases = {
      {2, "p", "v", R"({"type":"image","url":"v","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3})"},
      {8, "p", "v", R"({"type":"image","url":"v","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3})"},
      {3, "", "v", R"({"type":"gif","url":"v","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3,"previewUrl":"v"})"},
      {3, "p", "v", R"({"type":"gif","url":"p","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3,"previewUrl":"v"})"},
      {4, "p", "v", R"({"type":"video","url":"p","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3,"duration":1,"previewUrl":"v"})"},
      {9, "p", "v", R"({"type":"video","url":"p","fileName":"f","mimeType":"m","fileSize":9,"width":4,"height":3,"duration":1,"previewUrl":"v"})"},
      {5, "p", "v", R"({"type":"audio","url":"p","fileName":"f","mimeType":"m","fileSize":9,"duration":1})"},
      {12, "p", "v", R"({"type":"voice","url":"p","fileName":"f","mimeType":"m","fileSize":9,"duration":1})"},
      {6, "p", "v", R"({"type":"file","url":"p","fileName":"f","mimeType":"m","fileSize":9})"},
      {7, "", "v", R"({"type":"file","url":"v","fileName":"f","mimeType":"m","fileSize":9})"},
      {7, "", "", R"({"type":"file","fileName":"f","mimeType":"m","fileSize":9})"},
  };
  for (const auto& c : cases) {
    table::LSInsertBlobAttachment b;
    b.AttachmentType = c.code;
    b.PlayableUrl = c.playable;
    b.PreviewUrl = c.preview;
    b.PreviewWidth = 4;
    b.PreviewHeight = 3;
    // 1999 ms is expected to come out as 1, so the duration is cut to whole seconds; rounding
    // would give 2.
    b.PlayableDurationMs = 1999;
    b.Filename = "f";
    b.AttachmentMimeType = "m";
    b.Filesize = 9;
    EXPECT_EQ(normal(core::ToJson(convertBlobAttachment(b))), normal(c.want)) << c.code;
  }
}

TEST(ThreadCache, ZeroIdIsNotCachedAndEntriesAreReplaced) {
  ThreadCache cache;
  // An id of 0 is dropped silently, with no error to the caller.
  cache.cacheThread(Thread{0, 1, "zero", 0, ""});
  EXPECT_FALSE(cache.Get(0));
  cache.cacheThread(Thread{5, 1, "first", 0, ""});
  cache.cacheThread(Thread{5, 2, "second", 0, ""});
  EXPECT_EQ(cache.threadMeta(5).name, "second");
  EXPECT_EQ(cache.threadMeta(5).type, 2);
  // For an unknown id threadMeta gives an empty name and type 0 instead of failing, whereas Get
  // lets the caller see that nothing is cached.
  EXPECT_EQ(cache.threadMeta(6).name, "");
  EXPECT_EQ(cache.threadMeta(6).type, 0);
}

}  // namespace
}  // namespace corvane::bridge
