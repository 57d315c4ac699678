// The page bootstrap parser: whole pages over real TLS on 127.0.0.1, the
// bootstrap forms one page each, and the handlers' failures.
#include "corvane/httpclient/module_parser.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "corvane/httpclient/errors.h"
#include "fixtures.h"
#include "support/https_server.h"
#include "support/test_ca.h"
#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testing::FakeOwner;
using testing::ReadFixture;
using testing::RecordingClock;
using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

HTTPSettings testSettings() { return testing::TestHTTPSettings(); }

// Holds what a parser works with. Each parse makes a new ModuleParser, while its results go into
// configs_ and table_; what one parse leaves there is still present for the next parse in the same
// test.
class ModuleParserTest : public ::testing::Test {
 protected:
  // The client is given the addresses of owner_ and configs_ and a share of the clock. Members are
  // built in the order of their declaration, not of this list, so http_ has to stay declared after
  // those three.
  explicit ModuleParserTest(types::Platform p = types::Platform::Facebook)
      : owner_(p), clock_(std::make_shared<RecordingClock>()), http_(&owner_, &configs_, testSettings(), clock_) {
    // The jar holds session cookies from the start, so that tests can tell a page request, which
    // carries them, from a crawled script, which must not.
    owner_.jar.UpdateValues({{"xs", "1:abc"}, {"c_user", "100000000000001"}});
  }

  // Parses page bytes in memory (no fetch).
  core::Error parse(const std::string& page, const std::string& url = "https://www.facebook.com/messages/") {
    // The address still counts without a fetch: on a login page the check for a zero user id is
    // skipped.
    ModuleParser p(&owner_, &configs_, &http_, &table_);
    return p.ParsePage(core::Context::Background(), url, page);
  }
  core::Error parseFixture(const std::string& name) { return parse(ReadFixture("pages/" + name)); }
  core::Error load(const std::string& path) {
    ModuleParser p(&owner_, &configs_, &http_, &table_);
    return p.Load(core::Context::Background(), server_.BaseURL() + path);
  }
  // The paths the server has seen, in order of arrival. Tests compare the whole list, so a fetch
  // too many fails them as surely as one too few.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Path());
    return out;
  }

  FakeOwner owner_;
  Configs configs_{&owner_};
  std::shared_ptr<RecordingClock> clock_;
  TestHttpsServer server_;
  HTTPClient http_;
  table::LSTable table_;
};

// ---- complete pages ----

struct CompletePage {
  types::Platform platform;
  const char* file;
  const char* user_id;
  const char* lsd;
  int64_t version;
  const char* device_id;
  // Number of threads preloaded in the page. The test expects one contact row more than this.
  size_t threads;
};

// The base fixture is already a gtest Test, so only the parameter interface is added here. The
// platform has to be known at construction, because owner_ is built with it.
class CompletePageTest : public ModuleParserTest, public ::testing::WithParamInterface<CompletePage> {
 protected:
  CompletePageTest() : ModuleParserTest(GetParam().platform) {}
};

TEST_P(CompletePageTest, LoadsEverythingSetupNeeds) {
  const CompletePage& c = GetParam();
  std::string page = ReadFixture(std::string("pages/") + c.file);
  ASSERT_FALSE(page.empty());
  server_.SetHandler([&](const TestRequest&) {
    return TestResponse{200, {{"content-type", "text/html"}, {"set-cookie", "presence=EDvF3; Path=/; Secure"}}, page};
  });
  core::Error err = load("/messages/");
  ASSERT_FALSE(err) << err.Text();

  // The page request carried the session cookies and the document headers;
  // the answer's cookie was learned.
  auto reqs = server_.Requests();
  // A single request in all: the version id is found in the page itself, so no script has to be
  // fetched for it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].Header("cookie").find("xs=1:abc"), std::string::npos);
  EXPECT_EQ(reqs[0].Header("sec-fetch-mode"), "navigate");
  EXPECT_EQ(owner_.jar.Get("presence"), "EDvF3");

  const types::SchedulerJSDefineConfig& t = configs_.BrowserConfigTable;
  EXPECT_EQ(t.CurrentUserInitialData.USER_ID, c.user_id);
  EXPECT_EQ(t.CurrentUserInitialData.ACCOUNT_ID, c.user_id);
  EXPECT_EQ(t.LSD.token, c.lsd);
  EXPECT_FALSE(t.DTSGInitData.token.empty());
  EXPECT_EQ(t.SiteData.spin_r, 1030000001);
  EXPECT_EQ(t.SiteData.hsi, "7583000000000000001");
  EXPECT_EQ(t.WebConnectionClassServerGuess.connectionClass, "EXCELLENT");
  EXPECT_EQ(t.MqttWebDeviceID.clientID, c.device_id);
  EXPECT_EQ(t.DGWWebConfig.appId, "2220391788200892");
  // Both values are strings that hold JSON and are kept undecoded, so spacing and key order count
  // in the comparison.
  EXPECT_EQ(t.LSPlatformMessengerSyncParams.mailbox, R"({"locale":"en_US"})");
  EXPECT_EQ(t.LSPlatformMessengerSyncParams.e2ee, R"({"locale":"en_US","e2ee_sync":true})");
  EXPECT_EQ(t.MessengerWebInitData.appId, 772021112871879);
  EXPECT_EQ(t.MessengerWebInitData.cryptoAuthToken.expiration_time_in_seconds, 1765876400);
  EXPECT_FALSE(t.BootloaderConfig.phdOn);
  EXPECT_NE(t.SprinkleConfig.text.find(R"("param_name":"jazoest")"), std::string::npos);
  EXPECT_EQ(configs_.VersionID, c.version);
  EXPECT_EQ(configs_.Jazoest, "25510");
  EXPECT_EQ(configs_.CometReq, "15");
  EXPECT_EQ(configs_.RoutingNamespace, "fb_comet");
  // The ids are not sorted, so this pins their order as well as which ones are present.
  EXPECT_EQ(configs_.Bitmap.BMap, (std::vector<int64_t>{772, 270, 323, 258, 317, 4705, 4763, 5003, 6148, 5741, 4875,
                                                         5094, 5954, 7001, 2463, 5888}));
  EXPECT_EQ(configs_.CSRBitmap.BMap, (std::vector<int64_t>{3, 7, 12, 45}));

  // The preloaded LightSpeed data: sync transaction, threads, ranges,
  // the newest message and contacts.
  ASSERT_EQ(table_.LSExecuteFirstBlockForSyncTransaction.size(), 1u);
  EXPECT_EQ(table_.LSExecuteFirstBlockForSyncTransaction[0]->DatabaseID, 1);
  EXPECT_EQ(table_.LSExecuteFinallyBlockForSyncTransaction.size(), 1u);
  EXPECT_EQ(table_.LSDeleteThenInsertThread.size(), c.threads);
  // ASSERT is used where an element is read next, as EXPECT would carry on and index an empty
  // list. Where only the count matters, EXPECT is enough.
  ASSERT_EQ(table_.LSThreadsRangesQuery.size(), 1u);
  EXPECT_EQ(table_.LSThreadsRangesQuery[0]->ParentThreadKey, -1);
  EXPECT_EQ(table_.LSUpsertSyncGroupThreadsRange.size(), 1u);
  ASSERT_EQ(table_.LSUpsertMessage.size(), 1u);
  EXPECT_EQ(table_.LSUpsertMessage[0]->MessageId, "mid.$last");
  EXPECT_EQ(table_.LSVerifyContactRowExists.size(), c.threads + 1);

  // Setup finishes the record from what the page gave.
  configs_.Setup(true);
  EXPECT_EQ(configs_.LSDToken, c.lsd);
  // The session id is compared by shape, not by value: three parts joined by two colons, which
  // leaves 18 of its 20 characters for the parts.
  EXPECT_EQ(std::count(configs_.WebSessionID.begin(), configs_.WebSessionID.end(), ':'), 2);
  EXPECT_EQ(configs_.WebSessionID.size(), 20u);
  EXPECT_FALSE(configs_.Bitmap.CompressedStr.empty());
  EXPECT_FALSE(configs_.CSRBitmap.CompressedStr.empty());
  HTTPQuery q = http_.NewHTTPQuery();
  EXPECT_EQ(q.User, c.user_id);
  EXPECT_EQ(q.Lsd, c.lsd);
  EXPECT_EQ(q.Jazoest, "25510");
  // The query repeats the compressed texts as they stand in the configs, which is why it is made
  // only after Setup.
  EXPECT_EQ(q.Dyn, configs_.Bitmap.CompressedStr);
  EXPECT_EQ(q.Csr, configs_.CSRBitmap.CompressedStr);
}

// The two rows differ in user, token, version, device and thread count, so values mixed up between
// platforms would show. The last argument names each case after its platform, and gtest needs
// those names to be unique; a second row for the same platform would need another naming rule.
INSTANTIATE_TEST_SUITE_P(
    Platforms, CompletePageTest,
    ::testing::Values(CompletePage{types::Platform::Facebook, "facebook_messages.html", "100000000000001",
                                   "AVqFbLsd01", 9477666248971112, "7f1f6d2c-1c1b-4c1e-9a51-3b0b1f000001", 3},
                      CompletePage{types::Platform::Messenger, "messenger_messages.html", "100000000000002",
                                   "AVqMsLsd02", 9477666248971113, "7f1f6d2c-1c1b-4c1e-9a51-3b0b1f000002", 2}),
    [](const auto& info) { return std::string(info.param.platform.String()); });

// ---- one page per bootstrap form ----

TEST_F(ModuleParserTest, BootstrapForms) {
  owner_.authenticated = false;  // no version fallback for these pages
  struct Case {
    const char* file;
    // Runs only after the page was parsed without error, on configs and a table that this page
    // alone has filled.
    std::function<void(const Configs&, const table::LSTable&)> check;
  };
  const Case cases[] = {
      {"forms/module_json.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{323, 5, 2463, 4705}));
         EXPECT_EQ(c.BrowserConfigTable.LSD.token, "lsd-token-1");
         EXPECT_EQ(c.BrowserConfigTable.WebConnectionClassServerGuess.connectionClass, "GOOD");
         // The page's entries for this field and the next carry ids that are not positive. They
         // are passed over without an error, so both fields stay empty.
         EXPECT_EQ(c.BrowserConfigTable.DTSGInitData.token, "");  // id 0
         EXPECT_EQ(c.BrowserConfigTable.SiteData.hsi, "");        // negative id
       }},
      {"forms/require_lazy_serverjs.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{323, 258}));
         EXPECT_EQ(c.BrowserConfigTable.LSD.token, "lazy-lsd");
         EXPECT_EQ(c.BrowserConfigTable.DTSGInitData.token, "lazy-dtsg");
       }},
      {"forms/require_lazy_haste.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{4705}));
         EXPECT_EQ(c.BrowserConfigTable.WebConnectionClassServerGuess.connectionClass, "MODERATE");
       }},
      {"forms/require_lazy_bigpipe.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{258}));
         EXPECT_EQ(c.BrowserConfigTable.DTSGInitData.token, "pipe-dtsg");
       }},
      {"forms/raw_json.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Jazoest, "25510");
         EXPECT_EQ(c.CometReq, "15");
         EXPECT_EQ(c.RoutingNamespace, "fb_comet");
       }},
      {"forms/bootloader.html",
       [](const Configs& c, const table::LSTable&) {
         EXPECT_EQ(c.Bitmap.BMap, (std::vector<int64_t>{5094}));
         EXPECT_EQ(c.CSRBitmap.BMap, (std::vector<int64_t>{3, 7, 12, 45}));
       }},
      {"forms/comet_initialize.html",
       [](const Configs& c, const table::LSTable&) { EXPECT_EQ(c.VersionID, 6915326751832137); }},
      {"forms/relay_preload.html",
       [](const Configs&, const table::LSTable& t) {
         // The ASSERT guards the index on the next line. Inside a lambda it leaves only the
         // lambda, not the test, so the loop below still goes on to the next page.
         ASSERT_EQ(t.LSTaskExists.size(), 1u);
         EXPECT_EQ(t.LSTaskExists[0]->TaskId, 42);
         ASSERT_EQ(t.LSRemoveTask.size(), 1u);
         EXPECT_EQ(t.LSRemoveTask[0]->TaskId, 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Fresh configs and a fresh table for each page, so that a value found in one form cannot
    // satisfy the check of another. http_ remains bound to the fixture's configs_, and a query
    // made through it would not show what was parsed here.
    Configs configs(&owner_);
    table::LSTable table;
    ModuleParser p(&owner_, &configs, &http_, &table);
    core::Error err = p.ParsePage(core::Context::Background(), "https://www.facebook.com/messages/",
                                  ReadFixture(std::string("pages/") + c.file));
    // Ends the test at the first page that fails to parse, since the checks would then only report
    // fields that were never filled.
    ASSERT_FALSE(err) << err.Text();
    c.check(configs, table);
  }
}

TEST_F(ModuleParserTest, BigPipeOnlyInLongTags) {
  owner_.authenticated = false;
  std::string page = ReadFixture("pages/forms/require_lazy_bigpipe.html");
  // Cutting the resource list leaves a tag under 5000 characters.
  size_t from = page.find("\"rsrc001\"");
  size_t to = page.find("\"rsrc399\"");
  // If the marker were missing, erase would throw on the position npos instead of giving a
  // readable failure.
  ASSERT_NE(from, std::string::npos);
  page.erase(from, to - from);
  ASSERT_FALSE(parse(page));
  // Uncut, the same page yields the id 258 in BootstrapForms above. The short tag is not an error
  // either; it is passed over.
  EXPECT_TRUE(configs_.Bitmap.BMap.empty());
}

// ---- version fallback ----

class VersionCrawlTest : public ModuleParserTest {
 protected:
  // Serves page at /messages/ and each file at its own path; a path in neither gets a 404. The
  // server's address is known only at run time, so pages write {{BASE}} where it belongs.
  void serve(std::string page, std::map<std::string, TestResponse> files) {
    page = testing::ReplaceAll(std::move(page), "{{BASE}}", server_.BaseURL());
    // Both values are copied, because the handler runs after this function has returned.
    server_.SetHandler([page, files](const TestRequest& r) {
      if (r.Path() == "/messages/") return TestResponse{200, {}, page};
      auto it = files.find(r.Path());
      if (it != files.end()) return it->second;
      return TestResponse{404, {}, "not found"};
    });
  }
};

TEST_F(VersionCrawlTest, FirstScriptLinkWithTheVersionEndsTheSearch) {
  serve(ReadFixture("pages/forms/version_in_script.html"),
        {{"/rsrc/empty.js", {200, {}, "__d(\"Other\",[],(function(a){}),1);"}},
         {"/rsrc/lsversion.js", {200, {}, ReadFixture("pages/forms/lsversion.js")}},
         {"/rsrc/never.js", {200, {}, "__d(\"LSVersion\",[],(function(a,b,c,d,e,f){e.exports=\"1\"}),66);"}}});
  core::Error err = load("/messages/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(configs_.VersionID, 9477666248971112);
  // never.js defines a version of its own, 1, and must not be fetched at all. empty.js defines
  // only another module, so it costs one request and the search moves on.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/messages/", "/rsrc/empty.js", "/rsrc/lsversion.js"}));
  // The crawl sends no cookies and no browser headers.
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[1].Header("cookie"), "");
  EXPECT_EQ(reqs[1].Header("sec-ch-ua"), "");
  EXPECT_NE(owner_.sink->Text().find("Version ID not found in index page"), std::string::npos);
}

TEST_F(VersionCrawlTest, ScriptSourcesAfterLinks) {
  // The link is tried first although a script with a source stands in the same head. The plain
  // http address is left out: a failed fetch would end the load, as CrawlFailureEndsTheLoad shows.
  // The definition in b.js has a filled dependency list, which must not hinder the match.
  serve(R"(<html><head><link rel="preload" as="script" href="{{BASE}}/a.js">
<script src="http://insecure.example/x.js"></script><script src="{{BASE}}/b.js"></script></head></html>)",
        {{"/a.js", {200, {}, "nothing here"}},
         {"/b.js", {200, {}, "x;__d(\"LSVersion\",[\"dep\"],(function(a,b,c,d,e,f){e.exports=\"123\"}),66);"}}});
  core::Error err = load("/messages/");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(configs_.VersionID, 123);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/messages/", "/a.js", "/b.js"}));
}

TEST_F(VersionCrawlTest, NoVersionAnywhere) {
  // 12x is not a plain run of digits, so the script counts as having no version rather than as
  // broken. With no script left to try, the load fails.
  serve(R"(<html><head><link rel="preload" as="script" href="{{BASE}}/a.js"></head></html>)",
        {{"/a.js", {200, {}, "__d(\"LSVersion\",[],(function(a,b,c,d,e,f){e.exports=\"12x\"}),66);"}}});
  core::Error err = load("/messages/");
  EXPECT_TRUE(core::Is(err, ErrVersionIDNotFound())) << err.Text();
  // The exact text shows that this error comes back without a prefix, unlike the crawl failure
  // below.
  EXPECT_EQ(err.Text(), "version ID not found");
}

TEST_F(VersionCrawlTest, CrawlFailureEndsTheLoad) {
  // No files are served, so gone.js gets a 404. A failed fetch is not treated like a script
  // without a version: it ends the load, and the wrapped error still matches ErrUnexpectedStatus.
  serve(R"(<html><head><link rel="preload" as="script" href="{{BASE}}/gone.js"></head></html>)", {});
  core::Error err = load("/messages/");
  EXPECT_EQ(err.Text(), "corvane-moduleparser: failed to crawl js file " + server_.BaseURL() +
                            "/gone.js (server returned unexpected HTTP status 404)");
  EXPECT_TRUE(core::Is(err, ErrUnexpectedStatus()));
}

TEST_F(VersionCrawlTest, NoCrawlWhenNotLoggedInOrVersionKnown) {
  // The page links a script that is not served, so a crawl would meet a 404 and fail the load. Two
  // clean loads and a list of nothing but page paths show that none was tried.
  serve(R"(<html><head><link rel="preload" as="script" href="{{BASE}}/a.js"></head></html>)", {});
  owner_.authenticated = false;
  ASSERT_FALSE(load("/messages/"));
  owner_.authenticated = true;
  // Either condition is enough by itself: the first load had no login, while this one has a login
  // and a version already in the configs.
  configs_.VersionID = 5;
  ASSERT_FALSE(load("/messages/"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/messages/", "/messages/"}));
}

TEST(FindLSVersion, ReadsTheModuleDefinition) {
  const std::string def = R"(__d("LSVersion",[],(function(a,b,c,d,e,f){e.exports="%"}),66);)";
  // Puts the digits in place of the percent sign, so the cases differ only in what the definition
  // exports.
  auto with = [&](std::string_view digits) { return testing::ReplaceAll(def, "%", std::string(digits)); };
  struct Case {
    std::string script;
    // Three outcomes are kept apart: a number, no value when the script has no usable definition,
    // and an error for digits that do not fit. Leading zeros are allowed, so 0012 gives 12, and
    // INT64_MAX is the largest that passes.
    std::optional<int64_t> want;
    // Left empty when no error is expected. The message quotes the digits but does not grow with
    // them: 5000 nines appear as 32 nines and three dots.
    std::string error;
  } cases[] = {
      {with("9477666248971112"), 9477666248971112, ""},
      {"var x;\n" + with("0012") + with("99"), 12, ""},  // the first definition counts
      {with("9223372036854775807"), INT64_MAX, ""},
      {with("12x"), std::nullopt, ""},
      {with(""), std::nullopt, ""},
      {R"(__d("LSVersion",(function(a,b,c,d,e,f){e.exports="5"}),66);)", 5, ""},
      {R"(__d("LSVersion",x),y){e.exports="5"})", std::nullopt, ""},  // ')' before the factory
      {R"(__d("LSVersionX",[],(function(a,b,c,d,e,f){e.exports="5"}),66);)", std::nullopt, ""},
      {R"(__d("LSVersion",[],(function(a){ab.exports="5"}),66);)", std::nullopt, ""},
      {"", std::nullopt, ""},
      {with("9223372036854775808"), std::nullopt, R"(invalid LSVersion "9223372036854775808": out of range)"},
      {with(std::string(5000, '9')), std::nullopt,
       "invalid LSVersion \"" + std::string(32, '9') + "...\": out of range"},
  };
  for (const Case& c : cases) {
    auto got = FindLSVersion(c.script);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.script;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.script << ": " << got.error().Text();
    // The result wraps an optional, so this also compares the case where the call succeeded but
    // found no version.
    EXPECT_EQ(*got, c.want) << c.script;
  }
}

// ---- not logged in ----

TEST_F(ModuleParserTest, VisitorPage) {
  std::string page = ReadFixture("pages/forms/visitor.html");
  core::Error err = parse(page);
  // The page parses, but its user id is zero, which is reported as a token that no longer holds.
  EXPECT_TRUE(core::Is(err, ErrUserIDIsZero()));
  EXPECT_EQ(err.Text(), "access token is no longer valid: user id in initial data is zero");
  // On a login URL the check is skipped (and a visitor needs no version).
  owner_.authenticated = false;
  EXPECT_FALSE(parse(page, "https://www.facebook.com/login/?next=messages"));
  // Skipping the check does not change the data: the zero id is still stored, so a caller must not
  // take success on a login address as a sign of being logged in.
  EXPECT_EQ(configs_.BrowserConfigTable.CurrentUserInitialData.ACCOUNT_ID, "0");
}

// ---- handlers: failures and reads by position ----

std::string ssjsPage(const std::string& ssjs_list) {
  // Wraps the list as the fourth element of a ScheduledServerJS entry. The text goes in unchecked,
  // which lets the cases below pass malformed lists.
  return R"(<script>{"require":[["ScheduledServerJS","handle",null,)" + ssjs_list + "]]}</script>";
}

TEST_F(ModuleParserTest, HandlerFailures) {
  // Without a login a missing version starts no crawl, so the cases that expect success are not
  // failed by these tiny pages having none.
  owner_.authenticated = false;
  struct Case {
    const char* name;
    std::string page;
    std::string error;  // "" for success
  };
  // The opening half of a relay entry. Each case adds the arguments and then all the closing
  // brackets, so the two must be changed together.
  const std::string rps = R"({"__bbox":{"require":[["RelayPrefetchedStreamCache","next",[],)";
  // The expected texts nest from the outside in, naming the module, then define or require, then
  // the value that failed. Not every short entry is an error: a define of two elements is passed
  // over, while a ScheduledServerJS entry of three is refused.
  const Case cases[] = {
      {"bootloader handle", R"(<script>{"require":[["Bootloader","handle",[],[]]]}</script>)",
       "unexpected Bootloader command \"handle\""},
      {"short module", R"(<script>{"require":[["ScheduledServerJS","handle",null]]}</script>)",
       "module ScheduledServerJS has less than 3 data elements"},
      {"ssjs command", R"(<script>{"require":[["ScheduledServerJS","run",null,[]]]}</script>)",
       "unexpected SSJS command \"run\""},
      {"ssjs list", R"(<script>{"require":[["ScheduledServerJS","handle",null,{}]]}</script>)",
       "failed to unmarshal ssjs list: "},
      {"empty module entry", R"(<script>{"require":[[]]}</script>)", ""},  // not a BBox: skipped
      {"empty entry in ssjs", ssjsPage("[[[]]]"),
       "failed to handle serverjs module: failed to unmarshal ssjs data into default_define module entries: "
       "failed to unmarshal ssjs entry name: module entry is empty"},
      {"quoted default define", ssjsPage(R"([["x",1]])"), ""},
      {"ssjs not an object", ssjsPage("[5]"),
       "failed to handle serverjs module: failed to unmarshal ssjs data into bbox container: "},
      {"config id", ssjsPage(R"([{"__bbox":{"define":[["LSD",[],{},"x"]]}}])"),
       "failed to handle serverjs module: error handling ssjs define: failed to parse config id from config data "
       "LSD: "},
      {"config data", ssjsPage(R"([{"__bbox":{"define":[["LSD",[],{"token":5},323]]}}])"),
       "failed to handle serverjs module: error handling ssjs define: failed to parse config data LSD: "},
      {"short define", ssjsPage(R"([{"__bbox":{"define":[["LSD",[]]]}}])"), ""},
      {"comet short", ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient","init"]]}}])"), ""},
      {"comet type", ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient",5,[],[]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: failed to parse comet type from "
       "CometPlatformRootClient: "},
      {"comet init short", ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient","init",[],[1,2]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: inner array from CometPlatformRootClient init "
       "has less than 5 elements"},
      {"comet initialize without preloaders",
       ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient","initialize",[],[{"x":1}]]]}}])"), ""},
      {"comet other type", ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient","run",[],[]]]}}])"), ""},
      {"comet bad payload",
       ssjsPage(R"([{"__bbox":{"require":[["CometPlatformRootClient","init",[],[0,0,0,0,[{"preloaderID":"adp_LSPlatformGraphQLLightspeedRequestX","variables":{"requestPayload":"{bad"}}]]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: failed to parse graphql lightspeed preload "
       "request payload: "},
      {"relay short", ssjsPage("[" + rps + R"(["only"]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: RelayPrefetchedStreamCache array has less "
       "than 2 elements"},
      {"relay id", ssjsPage("[" + rps + R"([5,{}]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: failed to unmarshal PreloadID for "
       "RelayPrefetchedStreamCache: "},
      {"relay without bbox", ssjsPage("[" + rps + R"(["adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_1",{}]]]}}])"), ""},
      {"relay without data",
       ssjsPage("[" + rps + R"(["adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_1",{"__bbox":{"result":{"errors":[]}}}]]]}}])"),
       ""},
      {"relay bad payload",
       ssjsPage("[" + rps + R"(["adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_1",{"__bbox":{"result":{"data":{"viewer":{"lightspeed_web_request":{"payload":"[1,"}}}}}}]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: corvane-moduleparser: failed to marshal "
       "lsPayloadStr into LightSpeedData: "},
      {"relay bad result",
       ssjsPage("[" + rps + R"(["adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_1",{"__bbox":{"result":{"data":5}}}]]]}}])"),
       "failed to handle serverjs module: error handling ssjs require: corvane-moduleparser: failed to parse "
       "LightSpeedQLRequest data from html (FACEBOOK): "},
      {"lazy names", "<script>requireLazy(5,function(){})</script>",
       "corvane-moduleparser: failed to get module names from requireLazy module ("},
      {"lazy without handle", R"(<script>requireLazy(["ServerJS","HasteSupportData"],function(){})</script>)", ""},
      {"lazy short define",
       R"(<script>requireLazy(["ServerJS"],function(s){s.handle({"define":[["X",[]]]});requireLazy([],0)})</script>)",
       ""},
      {"lazy bad bbox", R"(<script>requireLazy(["ServerJS"],function(s){s.handle({bad});requireLazy([],0)})</script>)",
       "corvane-moduleparser: failed to unmarshal handleData[0] into struct *ModuleData ("},
      {"lazy bad define",
       R"(<script>requireLazy(["ServerJS"],function(s){s.handle({"define":[["X",[],null,7]]});requireLazy([],0)})</script>)",
       "corvane-moduleparser: failed to handle serverjs module (failed to unmarshal ssjs data into bbox container: "},
      {"bootloader bad csr",
       R"(<script>{"require":[["Bootloader","handlePayload",[],[{"csrUpgrade":":1,x"}]]]}</script>)",
       "failed to handle bootloader payload: corvane-moduleparser: failed to parse csrbit: "},
      {"bootloader empty csr", R"(<script>{"require":[["Bootloader","handlePayload",[],[{"csrUpgrade":""}]]]}</script>)",
       ""},
      {"eqmc", R"(<script id="__eqmc">{"u":5}</script>)",
       "failed to handle raw JSON: failed to parse data from types.Eqmc: "},
      {"envjson", R"(<script id="envjson">[]</script>)",
       "failed to handle raw JSON: failed to parse data from types.EnvJSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share configs_ and table_, so what one stores is still there for the next. That is
    // why only the returned error is compared.
    core::Error err = parse(c.page);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Only the beginning is compared. Texts that end in a colon or an opening bracket are
      // followed by the cause, whose wording is not pinned.
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << err.Text();
    }
  }
}

TEST_F(ModuleParserTest, ScriptTagsInDocumentOrder) {
  auto tags = findPageTags(R"(<html><head><script id="x" ID='a'>one,BootloaderConfig,x</script></head>
<body><div><script data-x="1">two</script><p><script>three</script></p></div><script src="s.js"></script>
<svg><script>four</script></svg><link rel="preload" as="script" href="h.js" href=b&amp;c.js><template><script>five</script></template></body></html>)");
  ASSERT_TRUE(tags.ok());
  std::vector<std::string> contents;
  for (const auto& t : tags->Scripts) contents.push_back(t.Content);
  // The word BootloaderConfig is taken out of the content, which turns one,BootloaderConfig,x into
  // one,,x. Scripts inside svg and template are found like the others.
  EXPECT_EQ(contents, (std::vector<std::string>{"one,,x", "two", "three", "", "four", "five"}));
  // The tag has id and ID. Names are compared without regard to case, so these are one attribute,
  // and the later value a replaces x.
  EXPECT_EQ(tags->Scripts[0].Attributes.at("id"), "a");
  EXPECT_EQ(tags->Scripts[1].Attributes.at("data-x"), "1");
  // A script with a source and no text keeps its place in the list with empty content, so
  // positions match the document.
  EXPECT_EQ(tags->Scripts[3].Attributes.at("src"), "s.js");
  ASSERT_EQ(tags->Links.size(), 1u);
  EXPECT_EQ(tags->Links[0].Attributes.at("href"), "b&c.js");  // the last of repeated attributes wins
}

TEST_F(ModuleParserTest, DeeplyNestedPageFailsFast) {
  // 40000 nested divs once kept the HTML parser busy for seconds.
  std::string page = "<html><body>";
  for (int i = 0; i < 40000; ++i) page += "<div>";
  // The script is well formed and asks for nothing, so the nesting alone is under test.
  page += R"(<script>{"require":[]}</script></body></html>)";
  core::Error err = parse(page);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(err.Text().rfind("corvane-moduleparser: failed to parse doc string: markup too costly to parse", 0), 0u)
      << err.Text();
  EXPECT_TRUE(findLinkTags(page).empty());
}

TEST(ParseCSRBitTest, Cases) {
  // The text is a colon followed by whole numbers with commas between them. Zeros are dropped, so
  // :3,0,7 gives 3 and 7, while negative numbers stay. The limit is that of 32 bits although the
  // results are 64 bits wide: 2147483647 passes and one more fails. An empty text gives an empty
  // list, but a colon alone or an empty item between commas is an error.
  struct Case {
    std::string text;
    std::vector<int64_t> want;
    bool ok;
  };
  const Case cases[] = {
      {":3,0,7", {3, 7}, true},    {"", {}, true},          {":-5,6", {-5, 6}, true},
      {":2147483647", {2147483647}, true}, {":2147483648", {}, false}, {":", {}, false},
      {":1,,2", {}, false},        {":x", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseCSRBit(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Text().rfind("corvane-moduleparser: failed to parse csrbit: ", 0), 0u);
    }
  }
}

TEST(ParseGraphMethodNameTest, Cases) {
  // Both ends are cut: the adp_ in front, and RelayPreloader_ together with the id behind it.
  EXPECT_EQ(parseGraphMethodName("adp_LSPlatformGraphQLLightspeedRequestQueryRelayPreloader_6585a1c0"),
            "LSPlatformGraphQLLightspeedRequestQuery");
  // The adp_ is removed wherever it stands, not only at the start. A name without either marker
  // comes back unchanged.
  EXPECT_EQ(parseGraphMethodName("adp_Fooadp_Bar"), "FooBar");
  EXPECT_EQ(parseGraphMethodName("Plain"), "Plain");
}

}  // namespace
}  // namespace corvane::httpclient
