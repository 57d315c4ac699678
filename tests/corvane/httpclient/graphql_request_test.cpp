// GraphQL and LightSpeed requests against a real TLS server on 127.0.0.1:
// the form and headers as the server saw them, and every answer shape.
#include <gtest/gtest.h>


#include "corvane/graphql/graphql.h"
#include "corvane/httpclient/http_client.h"
#include "support/https_server.h"
#include "support/test_ca.h"
#include "test_owner.h"

namespace corvane::httpclient {
namespace {

using testing::FakeOwner;
using testing::RecordingClock;
using testsupport::TestHttpsServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

HTTPSettings testSettings() { return testing::TestHTTPSettings(); }

// Undoes form encoding: "a+b%7B" becomes "a b{". A percent sign must be followed by two hex
// digits, since std::stoi throws when the first of them isn't one.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1) {
      // The condition above asks for two characters after the percent sign, so a cut-off "%2" at
      // the end is copied as it stands instead of being decoded.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own increment then passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The fields of a form-encoded body.
std::map<std::string, std::string> formOf(std::string_view body) {
  std::map<std::string, std::string> out;
  // Splits on & and = before decoding, so an encoded separator inside a value, such as %26, stays
  // part of that value.
  while (!body.empty()) {
    size_t amp = body.find('&');
    // When no & is left, amp is npos and substr takes the whole rest, which is the last pair.
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    // A field without = is stored with an empty value, and a repeated name keeps its last value.
    out[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// Sets the code and nothing else, so a match through Is can't depend on the description or
// summary.
types::ErrorResponse withCode(int64_t code) {
  types::ErrorResponse er;
  er.ErrorCode = code;
  return er;
}

// A LightSpeed answer whose payload calls taskExists(42).
const char* kLSAnswer =
    R"({"data":{"viewer":{"lightspeed_web_request":{"dependencies":[{"name":"taskExists","value":{"__dr":"LSTaskExists"}}],)"
    R"("experiments":null,"payload":"{\"name\":null,\"step\":[1,[5,\"taskExists\",[19,\"42\"]]]}","target":"1"}}},)"
    R"("extensions":{"server_metadata":{"request_start_time_ms":1,"time_at_flush_ms":2},"is_final":true}})";

// Points a client at a local server through the owner's endpoints. A test sets the reply with
// answer(), sends with ls() or MakeGraphQLRequest, then inspects server_.Requests(), the cookie
// jar and the log sink.
class GraphQLRequestTest : public ::testing::Test {
 protected:
  // The platform is a parameter so that a derived fixture can run the same setup for another one.
  explicit GraphQLRequestTest(types::Platform p = types::Platform::Facebook)
      : owner_(p), clock_(std::make_shared<RecordingClock>()), client_(&owner_, &configs_, testSettings(), clock_) {
    owner_.jar.UpdateValues({{"xs", "1:abc"}, {"c_user", "42"}});
    owner_.endpoints["base_url"] = server_.BaseURL();
    // Has no trailing slash, while the referer header is expected to end in "/messages/".
    owner_.endpoints["messages"] = server_.BaseURL() + "/messages";
    owner_.endpoints["graphql"] = server_.BaseURL() + "/api/graphql/";
    // These three values are what the form assertions look for: deviceId inside variables, __user,
    // and lsd, which is also sent as the x-fb-lsd header.
    configs_.BrowserConfigTable.MqttWebDeviceID.clientID = "device-1";
    configs_.BrowserConfigTable.CurrentUserInitialData.USER_ID = "42";
    configs_.LSDToken = "lsd-1";
  }
  void answer(std::string body, int status = 200, testsupport::HeaderPairs headers = {}) {
    // Captures by copy because the handler runs on later requests, after answer() has returned and
    // its arguments are gone. The same reply serves every request until a new handler is set.
    server_.SetHandler([=](const TestRequest&) { return TestResponse{status, headers, body}; });
  }
  core::Result<std::unique_ptr<table::LSTable>> ls() {
    graphql::LSPlatformGraphQLLightspeedVariables v;
    // Database and version end up in the nested requestPayload. The fields left unset appear there
    // as epoch_id 0 and a null last_applied_cursor.
    v.Database = 1;
    v.Version = 9477666248971112;
    // The last argument is sent as requestType.
    return client_.MakeLSRequest(core::Context::Background(), v, 1);
  }

  // Declaration order matters: configs_ and client_ take pointers to the members above them, and
  // client_, declared last, is destroyed first, while owner, configs and server still exist.
  FakeOwner owner_;
  Configs configs_{&owner_};
  std::shared_ptr<RecordingClock> clock_;
  TestHttpsServer server_;
  HTTPClient client_;
};

TEST_F(GraphQLRequestTest, LightSpeedRequestFormAndHeaders) {
  answer(std::string("for (;;);") + kLSAnswer, 200, {{"set-cookie", "presence=p1; Path=/"}});
  // Three rounds through one client, so that the requestId counter can be seen to advance.
  for (int i = 0; i < 3; ++i) {
    auto t = ls();
    ASSERT_TRUE(t.ok()) << t.error().Text();
    // Must stop the test here on a mismatch, since the next line indexes the first row.
    ASSERT_EQ((*t)->LSTaskExists.size(), 1u);
    // The payload carries the id as the string "42" under tag 19; the table holds it as a number.
    EXPECT_EQ((*t)->LSTaskExists[0]->TaskId, 42);
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const TestRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Path(), "/api/graphql/");
  EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("x-fb-friendly-name"), "LSPlatformGraphQLLightspeedRequestQuery");
  EXPECT_EQ(r.Header("sec-fetch-dest"), "empty");
  EXPECT_EQ(r.Header("sec-fetch-mode"), "cors");
  EXPECT_EQ(r.Header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(r.Header("origin"), server_.BaseURL());
  EXPECT_EQ(r.Header("referer"), server_.BaseURL() + "/messages/");
  EXPECT_EQ(r.Header("x-fb-lsd"), "lsd-1");
  EXPECT_NE(r.Header("cookie").find("xs=1:abc"), std::string::npos);

  auto form = formOf(r.body);
  EXPECT_EQ(form["doc_id"], "9697184873702141");
  EXPECT_EQ(form["server_timestamps"], "true");
  EXPECT_EQ(form["fb_api_caller_class"], "RelayModern");
  EXPECT_EQ(form["fb_api_req_friendly_name"], "LSPlatformGraphQLLightspeedRequestQuery");
  // Uses count because form["..."] would insert the missing field and make it look merely empty.
  EXPECT_EQ(form.count("__jssesw"), 0u);
  EXPECT_EQ(form.count("client_doc_id"), 0u);
  EXPECT_EQ(form["__user"], "42");
  EXPECT_EQ(form["lsd"], "lsd-1");
  for (int i = 0; i < 3; ++i) {
    // Compared as one string, so key order and spacing count too. requestPayload is JSON encoded
    // again inside a JSON string, hence the escaped quotes, and requestId runs 0, 1, 2.
    EXPECT_EQ(formOf(reqs[i].body)["variables"],
              R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":)" + std::to_string(i) +
                  R"(,"requestPayload":"{\"database\":1,\"epoch_id\":0,\"last_applied_cursor\":null,\"version\":9477666248971112}","requestType":1})");
  }
  // The answer's cookie was learned; every request log line names the query.
  EXPECT_EQ(owner_.jar.Get("presence"), "p1");
  EXPECT_NE(owner_.sink->Text().find(R"("graphql_method":"LSPlatformGraphQLLightspeedRequestQuery")"),
            std::string::npos);
}

TEST_F(GraphQLRequestTest, DocumentWithJssesw) {
  answer(R"({"data":{}})");
  RequestResult r = client_.MakeGraphQLRequest(core::Context::Background(), "MAWCatQuery", core::RawJson{"{}"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, R"({"data":{}})");  // no prefix: used unchanged
  // at(0) throws if no request arrived, which fails the test instead of reading past the end.
  auto form = formOf(server_.Requests().at(0).body);
  EXPECT_EQ(form["__jssesw"], "1");
  EXPECT_EQ(form["doc_id"], "29559957360285299");
  EXPECT_EQ(form["variables"], "{}");
}

TEST_F(GraphQLRequestTest, ClientDocIDReplacesDocID) {
  auto docs = graphql::DefaultGraphQLDocs();
  // Both ids are filled in, "1" and "client-doc", to show that the client id wins and doc_id is
  // left out of the form.
  docs["Custom"] = graphql::GraphQLDoc{"1", "client-doc", "Caller", "CustomName", ""};
  graphql::SetGraphQLDocs(docs);
  answer("for (;;);{}");
  RequestResult r = client_.MakeGraphQLRequest(core::Context::Background(), "Custom", core::RawJson{"[1]"});
  // The document table is shared beyond this fixture, so it is restored before the first
  // assertion; an ASSERT that returned early would otherwise leave "Custom" in place for later
  // tests.
  graphql::SetGraphQLDocs(graphql::DefaultGraphQLDocs());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, "{}");
  auto form = formOf(server_.Requests().at(0).body);
  EXPECT_EQ(form.count("doc_id"), 0u);
  EXPECT_EQ(form["client_doc_id"], "client-doc");
  EXPECT_EQ(form["fb_api_caller_class"], "Caller");
  EXPECT_EQ(server_.Requests().at(0).Header("x-fb-friendly-name"), "CustomName");
}

TEST_F(GraphQLRequestTest, UnknownDocumentSendsNothing) {
  RequestResult r = client_.MakeGraphQLRequest(core::Context::Background(), "NoSuchQuery", core::RawJson{"{}"});
  EXPECT_EQ(r.err.Text(), "could not find graphql doc by the name of: NoSuchQuery");
  // The name is known this time, but the variables aren't valid JSON, so the call fails before
  // anything is sent.
  r = client_.MakeGraphQLRequest(core::Context::Background(), "MAWCatQuery", core::RawJson{"{bad"});
  // rfind with position 0 is a prefix test; the text after the prefix comes from the JSON parser
  // and isn't pinned.
  EXPECT_EQ(r.err.Text().rfind("failed to marshal graphql variables to json string: ", 0), 0u) << r.err.Text();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GraphQLRequestTest, HTTPFailureReturnedUnchanged) {
  answer("nope", 404);
  auto t = ls();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "server returned unexpected HTTP status 404");
  // Callers can recognise the failure by its sentinel without comparing text.
  EXPECT_TRUE(core::Is(t.error(), ErrUnexpectedStatus()));
}

TEST_F(GraphQLRequestTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
    const char* log;    // a log message expected, or ""
  };
  // Carries task id 9, where kLSAnswer has 42, and is reused wherever a case must succeed.
  const std::string ls_web = R"({"dependencies":[{"name":"taskExists","value":{"__dr":"LSTaskExists"}}],"payload":"{\"step\":[5,\"taskExists\",[19,\"9\"]]}"})";
  // An error without data fails the call, but one that comes with data is only logged and the
  // table is still returned. Entries of an errors list are joined by newlines, with the path
  // dotted: ["c",0] gives "c.0". An entry with summary and description reads "S - D" and drops its
  // message; one without them falls back to the message, "m2". In the last case both payloads are
  // present, and only the IGD one holds a task, so finding task 9 proves which was used.
  const Case cases[] = {
      {"error without data", R"({"error":1357004,"errorSummary":"Sorry","errorDescription":"Please try again"})",
       "graphql error 1357004: Please try again", "GraphQL error in lightspeed request"},
      {"error with data", R"({"error":1357004,"errorDescription":"d","data":{"viewer":{"lightspeed_web_request":)" +
                              ls_web + "}}}",
       "", "GraphQL error in lightspeed request"},
      {"errors list",
       R"({"errors":[{"message":"m1","summary":"S","description":"D","path":["a","b"]},{"message":"m2","path":["c",0]}],"data":{"viewer":null}})",
       "graphql error at a.b: S - D\ngraphql error at c.0: m2", ""},
      {"no data no error", R"({"extensions":{"is_final":true}})", "graphql request didn't return data",
       "LS response with no data and no error"},
      {"no LightSpeed data", R"({"data":{"viewer":{}}})", "graphql request didn't return LS data",
       "LS response with no lightspeed response data and no error"},
      {"bad inner payload", R"({"data":{"viewer":{"lightspeed_web_request":{"payload":"{\"step\":"}}}})",
       "failed to unmarshal LSRequest lightspeed payload into lightspeed.LightSpeedData: ",
       "Response data for errored inner response"},
      {"bad body", "<html>", "failed to unmarshal LSRequest response bytes into LSPlatformGraphQLLightspeedRequestQuery struct: ",
       "\"message\":\"Errored LS response bytes\""},
      {"long bad body", std::string(5000, 'x'),
       "failed to unmarshal LSRequest response bytes into LSPlatformGraphQLLightspeedRequestQuery struct: ",
       "Errored LS response bytes (truncated)"},
      {"igd preferred",
       R"({"data":{"viewer":{"lightspeed_web_request":{"payload":"{\"step\":\"\"}"}},"lightspeed_web_request_for_igd":)" +
           ls_web + "}}",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.body);
    auto t = ls();
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().Text();
      ASSERT_EQ((*t)->LSTaskExists.size(), 1u);
      EXPECT_EQ((*t)->LSTaskExists[0]->TaskId, 9);
    } else {
      ASSERT_FALSE(t.ok());
      // Compares only as many characters as the case gives, because the parse failures end in
      // parser text.
      EXPECT_EQ(t.error().Text().substr(0, c.error.size()), c.error) << t.error().Text();
    }
    // An empty log entry means nothing is checked, not that the log must be silent.
    if (*c.log) EXPECT_NE(owner_.sink->Text().find(c.log), std::string::npos);
  }
}

TEST_F(GraphQLRequestTest, ErrorResponseIsFoundInTheChain) {
  answer(R"({"error":1357001,"errorDescription":"Not logged in"})");
  auto t = ls();
  ASSERT_FALSE(t.ok());
  // As searches the chain for the typed error and gives null when there is none, so the pointer is
  // checked before use.
  const types::ErrorResponse* er = core::As<types::ErrorResponse>(t.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->ErrorCode, 1357001);
  // The target has only a code, yet it matches an error that also has a description, even under an
  // extra wrapping. A different code doesn't match.
  EXPECT_TRUE(withCode(1357001).Is(core::Error::Wrap(t.error(), "outer")));
  EXPECT_FALSE(withCode(1).Is(t.error()));
}

class InstagramGraphQLTest : public GraphQLRequestTest {
 protected:
  InstagramGraphQLTest() : GraphQLRequestTest(types::Platform::Instagram) {}
};

TEST_F(InstagramGraphQLTest, UsesTheIGDDocument) {
  // The IGD payload sits directly under data, not under data.viewer. Its step calls no procedure,
  // so success alone is checked, not rows.
  answer(R"({"data":{"lightspeed_web_request_for_igd":{"payload":"{\"step\":[1]}"}}})");
  auto t = ls();
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto form = formOf(server_.Requests().at(0).body);
  EXPECT_EQ(form["doc_id"], "6195354443842040");
  EXPECT_EQ(form["fb_api_req_friendly_name"], "LSPlatformGraphQLLightspeedRequestForIGDQuery");
}

}  // namespace
}  // namespace corvane::httpclient
