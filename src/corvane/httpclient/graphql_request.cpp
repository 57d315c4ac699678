// MakeGraphQLRequest and MakeLSRequest of HTTPClient.
#include <mutex>
#include <shared_mutex>

#include "core/base64.h"
#include "corvane/httpclient/http_client.h"
#include "corvane/lightspeed/decoder.h"

namespace corvane::httpclient {
namespace {

// With this prefix in front a body is not valid JSON, so it must come off before the body is
// parsed.
constexpr std::string_view kAntiHijackPrefix = "for (;;);";
// Bodies logged after a decoding failure are cut to this many bytes.
constexpr size_t kLoggedBodyLimit = 4096;

}  // namespace

// Checks the document name, the variables, the owner and the endpoints before sending anything; a
// failure there returns with only err filled in.
RequestResult HTTPClient::makeGraphQLRequestJSON(const core::Context& ctx, std::string_view name,
                                                 const std::string& variables_json) {
  RequestResult out;
  std::optional<graphql::GraphQLDoc> doc = graphql::LookupGraphQLDoc(name);
  if (!doc) {
    out.err = core::Error::Format("could not find graphql doc by the name of: {}", name);
    return out;
  }
  // The variables arrive already serialized and go into the form as they are, so malformed JSON is
  // stopped here.
  if (core::Error e = core::ValidateJson(variables_json)) {
    out.err = core::Error::Wrap(e, "failed to marshal graphql variables to json string");
    return out;
  }
  if (!parent_) {
    out.err = core::Error::New("graphql request without a client");
    return out;
  }
  auto base_url = parent_->GetEndpoint("base_url");
  auto messages = parent_->GetEndpoint("messages");
  auto graphql_url = parent_->GetEndpoint("graphql");
  // The first failing endpoint in this order is the one reported. The dereferences further down
  // rely on this loop having returned on any error.
  for (const auto* r : {&base_url, &messages, &graphql_url}) {
    if (!r->ok()) {
      out.err = r->error();
      return out;
    }
  }

  HTTPQuery q = NewHTTPQuery();
  q.FbAPICallerClass = doc->CallerClass.empty() ? "RelayModern" : doc->CallerClass;
  q.FbAPIReqFriendlyName = doc->FriendlyName;
  q.Variables = variables_json;
  q.ServerTimestamps = "true";
  q.DocID = doc->DocID;
  // A client document id takes the place of DocID, so the query does not carry both ids of the
  // document.
  if (!doc->ClientDocID.empty()) {
    q.ClientDocID = doc->ClientDocID;
    q.DocID.clear();
  }
  q.Jssesw = doc->Jsessw;

  types::Headers h = BuildHeaders(true, false);
  h.Set("x-fb-friendly-name", doc->FriendlyName);
  h.Set("sec-fetch-dest", "empty");
  h.Set("sec-fetch-mode", "cors");
  h.Set("sec-fetch-site", "same-origin");
  h.Set("origin", *base_url);
  h.Set("referer", *messages + "/");

  out = MakeRequest(ctx, *graphql_url, "POST", std::move(h), q.Encode(), "application/x-www-form-urlencoded",
                    {{"graphql_method", std::string(name)}});
  // Cookies are stored only from an exchange that ended without an error, and only if the owner
  // has a cookie store.
  if (out.response && !out.err) {
    if (cookies::Cookies* jar = GetCookies()) jar->UpdateFromResponse(out.response->Header);
  }
  // This runs after failed requests too, so the body returned beside an error has also lost the
  // prefix. A body shorter than the prefix simply does not match.
  if (std::string_view(out.body).substr(0, kAntiHijackPrefix.size()) == kAntiHijackPrefix)
    out.body.erase(0, kAntiHijackPrefix.size());
  return out;
}

// Wraps the variables in a LightSpeed payload, posts it through MakeGraphQLRequest and peels the
// answer layer by layer: JSON envelope, top-level error, data, web request, then the payload
// decoded into a table. The order of the checks decides which error the caller sees.
core::Result<std::unique_ptr<table::LSTable>> HTTPClient::MakeLSRequest(
    const core::Context& ctx, const graphql::LSPlatformGraphQLLightspeedVariables& variables, int64_t request_type) {
  graphql::LSPlatformGraphQLLightspeedRequestPayload payload;
  payload.RequestPayload = core::ToJson(variables);
  if (configs_) {
    // The lock covers only the copy of the device id. It must be released before the request is
    // made, since building the query and headers takes mu shared again, and a thread may not lock
    // a shared_mutex it already holds.
    std::shared_lock lk(configs_->mu);
    payload.DeviceID = configs_->BrowserConfigTable.MqttWebDeviceID.clientID;
  }
  payload.IncludeChatVisibility = false;
  payload.RequestID = NextLSRequestID();
  payload.RequestType = request_type;

  std::string_view name = GetPlatform().IsMessenger() ? graphql::kLSRequestQuery : graphql::kLSRequestForIGDQuery;
  RequestResult res = MakeGraphQLRequest(ctx, name, payload);
  if (res.err) return res.err;

  auto resp = core::FromJson<graphql::LSPlatformGraphQLLightspeedRequestQuery>(res.body);
  if (!resp.ok()) {
    // The body failed to parse, so it is logged as base64 instead of raw JSON. The cut comes
    // before the encoding: 4096 bytes become 5464 characters.
    if (res.body.size() >= kLoggedBodyLimit) {
      log_.Debug()
          .Str("respBody", core::Base64Encode(std::string_view(res.body).substr(0, kLoggedBodyLimit)))
          .Msg("Errored LS response bytes (truncated)");
    } else {
      log_.Debug().Str("respBody", core::Base64Encode(res.body)).Msg("Errored LS response bytes");
    }
    return core::Error::Wrap(resp.error(),
                             "failed to unmarshal LSRequest response bytes into "
                             "LSPlatformGraphQLLightspeedRequestQuery struct");
  }
  const graphql::LSPlatformGraphQLLightspeedRequestQuery& r = *resp;
  // An error code alone does not fail the request: if data came with it, the error is only logged
  // as a warning and decoding goes on.
  if (r.ErrorCode != 0) {
    log_.Warn()
        .Str("error_description", r.ErrorDescription)
        .Str("error_summary", r.ErrorSummary)
        .Int("error_code", r.ErrorCode)
        .Msg("GraphQL error in lightspeed request");
    if (!r.Data) {
      types::ErrorResponse er = r;
      return core::Error::WithCause("graphql error " + er.Text(), er.AsError());
    }
  }
  if (!r.Data) {
    log_.Debug().RawJSON("respBody", res.body).Msg("LS response with no data and no error");
    return core::Error::New("graphql request didn't return data");
  }
  const graphql::LightspeedWebRequest* web = r.WebRequest();
  if (!web) {
    // Data without a LightSpeed part is explained by the GraphQL error list when there is one; the
    // generic error is used only when that list is empty.
    if (!r.Errors.empty()) return types::WrapGQLErrors(r.Errors);
    log_.Debug().Msg("LS response with no lightspeed response data and no error");
    return core::Error::New("graphql request didn't return LS data");
  }
  auto table = lightspeed::DecodePayload(web->Payload, lightspeed::ToDependencyMap(web->Dependencies));
  if (!table.ok()) {
    log_.Debug().RawJSON("respBody", res.body).Msg("Response data for errored inner response");
    return core::Error::Wrap(table.error(),
                             "failed to unmarshal LSRequest lightspeed payload into lightspeed.LightSpeedData");
  }
  return std::move(*table);
}

}  // namespace corvane::httpclient
