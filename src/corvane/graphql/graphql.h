// GraphQL documents and the LightSpeed request records.
//
// The document table maps a query name to the persisted document Meta's
// web client posts for it. The table is a process-wide setting: it starts
// with the documents below and may be replaced as a whole (SetGraphQLDocs),
// since Meta changes document ids over time.
//
// The LightSpeed records are what a LightSpeed request over GraphQL sends
// (LSPlatformGraphQLLightspeedVariables inside
// LSPlatformGraphQLLightspeedRequestPayload) and what its answer, or a page
// preload of it, carries back (LSPlatformGraphQLLightspeedRequestQuery,
// Variables).
//
// Thread-safety: the document table may be read and replaced from any
// thread; the records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.h"
#include "corvane/lightspeed/decoder.h"
#include "corvane/types/error_response.h"

namespace corvane::graphql {

struct GraphQLDoc {
  std::string DocID;
  std::string ClientDocID;
  std::string CallerClass;
  std::string FriendlyName;
  std::string Jsessw;
};

using GraphQLDocs = std::map<std::string, GraphQLDoc, std::less<>>;

inline constexpr std::string_view kLSRequestQuery = "LSPlatformGraphQLLightspeedRequestQuery";
inline constexpr std::string_view kLSRequestForIGDQuery = "LSPlatformGraphQLLightspeedRequestForIGDQuery";
inline constexpr std::string_view kMAWCatQuery = "MAWCatQuery";

// The documents this system carries.
GraphQLDocs DefaultGraphQLDocs();
// The current process-wide table (the defaults until replaced).
std::shared_ptr<const GraphQLDocs> CurrentGraphQLDocs();
// Replaces the process-wide table.
void SetGraphQLDocs(GraphQLDocs docs);
// The document of `name` in the current table.
std::optional<GraphQLDoc> LookupGraphQLDoc(std::string_view name);

// The inner LightSpeed request.
struct LSPlatformGraphQLLightspeedVariables {
  int64_t Database = 0;          // left out when 0
  int64_t EpochID = 0;           // always written
  core::JsonAny SyncParams;      // left out when absent
  core::JsonAny LastAppliedCursor;  // always written, null when absent
  int64_t Version = 0;           // left out when 0

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using T = LSPlatformGraphQLLightspeedVariables;
    return std::make_tuple(JsonField("database", &T::Database, kOmitEmpty), JsonField("epoch_id", &T::EpochID),
                           JsonField("sync_params", &T::SyncParams, kOmitEmpty),
                           JsonField("last_applied_cursor", &T::LastAppliedCursor),
                           JsonField("version", &T::Version, kOmitEmpty));
  }
};

// The GraphQL variables of a LightSpeed request.
struct LSPlatformGraphQLLightspeedRequestPayload {
  std::string DeviceID;
  bool IncludeChatVisibility = false;
  int64_t RequestID = 0;
  std::string RequestPayload;  // the inner request as JSON text
  int64_t RequestType = 0;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using T = LSPlatformGraphQLLightspeedRequestPayload;
    return std::make_tuple(JsonField("deviceId", &T::DeviceID, kOmitEmpty),
                           JsonField("includeChatVisibility", &T::IncludeChatVisibility),
                           JsonField("requestId", &T::RequestID),
                           JsonField("requestPayload", &T::RequestPayload, kOmitEmpty),
                           JsonField("requestType", &T::RequestType));
  }
};

// The same shape as read back from a page preload; every member is left
// out when empty or zero.
struct Variables {
  std::string DeviceID;
  bool IncludeChatVisibility = false;
  int64_t RequestID = 0;
  std::string RequestPayload;
  int64_t RequestType = 0;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using T = Variables;
    return std::make_tuple(JsonField("deviceId", &T::DeviceID, kOmitEmpty),
                           JsonField("includeChatVisibility", &T::IncludeChatVisibility, kOmitEmpty),
                           JsonField("requestId", &T::RequestID, kOmitEmpty),
                           JsonField("requestPayload", &T::RequestPayload, kOmitEmpty),
                           JsonField("requestType", &T::RequestType, kOmitEmpty));
  }
};

struct LightspeedWebRequest {
  lightspeed::DependencyList Dependencies;
  core::JsonAny Experiments;
  std::string Payload;  // the LightSpeed payload as JSON text
  std::string Target;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using T = LightspeedWebRequest;
    return std::make_tuple(JsonField("dependencies", &T::Dependencies), JsonField("experiments", &T::Experiments),
                           JsonField("payload", &T::Payload), JsonField("target", &T::Target));
  }
};

struct LightspeedViewer {
  std::optional<LightspeedWebRequest> WebRequest;  // "lightspeed_web_request"
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("lightspeed_web_request", &LightspeedViewer::WebRequest));
  }
};

struct LightspeedResponseData {
  std::optional<LightspeedViewer> Viewer;
  std::optional<LightspeedWebRequest> WebRequestForIGD;  // "lightspeed_web_request_for_igd"
  static constexpr auto JsonFields() {
    using T = LightspeedResponseData;
    return std::make_tuple(core::JsonField("viewer", &T::Viewer),
                           core::JsonField("lightspeed_web_request_for_igd", &T::WebRequestForIGD));
  }
};

struct ServerMetadata {
  int64_t RequestStartTimeMs = 0;
  int64_t TimeAtFlushMs = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("request_start_time_ms", &ServerMetadata::RequestStartTimeMs),
                           core::JsonField("time_at_flush_ms", &ServerMetadata::TimeAtFlushMs));
  }
};

struct Extensions {
  ServerMetadata Metadata;  // "server_metadata"
  bool IsFinal = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("server_metadata", &Extensions::Metadata),
                           core::JsonField("is_final", &Extensions::IsFinal));
  }
};

// The GraphQL answer of a LightSpeed request: data, the ErrorResponse
// members at the top level, and extensions.
struct LSPlatformGraphQLLightspeedRequestQuery : types::ErrorResponse {
  std::optional<LightspeedResponseData> Data;
  graphql::Extensions Ext;  // "extensions"

  // The LightSpeed request of the answer: the IGD member when present,
  // else the viewer's; null when neither is.
  const LightspeedWebRequest* WebRequest() const;

  static constexpr auto JsonFields() {
    using T = LSPlatformGraphQLLightspeedRequestQuery;
    return std::tuple_cat(std::make_tuple(core::JsonField("data", &T::Data)), types::ErrorResponse::JsonFields(),
                          std::make_tuple(core::JsonField("extensions", &T::Ext)));
  }
};

}  // namespace corvane::graphql
