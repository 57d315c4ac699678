// ErrorResponse and GraphQLError: the error members of Meta's JSON answers.
//
// Most Meta JSON answers may carry a top-level error code with a summary
// and description (ErrorResponse), and GraphQL answers a list of
// per-field errors (GraphQLError). Both become core::Error values carrying
// the record as payload, so callers can find them in a cause chain with
// core::As<ErrorResponse>() / core::As<GraphQLError>().
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"

namespace corvane::types {

// A GraphQL path: member names and list indices. Indices are kept as their
// decimal text so the path can be joined with ".".
struct GraphQLPath {
  std::vector<std::string> elems;

  void WriteJson(core::JsonWriter& w) const;
  core::Error ReadJson(core::JsonReader& r);
  bool JsonIsEmpty() const { return elems.empty(); }
  bool JsonExceedsLimit(int64_t& budget, int depth) const { return core::JsonExceedsLimit(elems, budget, depth); }
};

struct GraphQLError {
  std::string Message;
  std::string Severity;
  std::vector<std::string> Mids;
  std::string DebugLink;
  int64_t Code = 0;
  core::JsonAny APIErrorCode;
  std::string Summary;
  std::string Description;
  core::JsonAny DescriptionHTML;
  std::string DescriptionRaw;
  bool IsSilent = false;
  bool IsTransient = false;
  bool IsNotCritical = false;
  bool RequiresReauth = false;
  bool AllowUserRetry = false;
  core::JsonAny DebugInfo;
  core::JsonAny QueryPath;
  std::string FbtraceID;
  std::string WWWRequestID;
  GraphQLPath Path;

  // "graphql error at <path joined by '.'>: <message>", where the message
  // is "<summary> - <description>" when either is set, else Message.
  std::string Text() const;
  // The description, for people.
  const std::string& HumanError() const { return Description; }
  // An error with Text() carrying this record.
  core::Error AsError() const;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using T = GraphQLError;
    return std::make_tuple(
        JsonField("message", &T::Message), JsonField("severity", &T::Severity), JsonField("mids", &T::Mids),
        JsonField("debug_link", &T::DebugLink), JsonField("code", &T::Code),
        JsonField("api_error_code", &T::APIErrorCode), JsonField("summary", &T::Summary),
        JsonField("description", &T::Description), JsonField("description_html", &T::DescriptionHTML),
        JsonField("description_raw", &T::DescriptionRaw), JsonField("is_silent", &T::IsSilent),
        JsonField("is_transient", &T::IsTransient), JsonField("is_not_critical", &T::IsNotCritical),
        JsonField("requires_reauth", &T::RequiresReauth), JsonField("allow_user_retry", &T::AllowUserRetry),
        JsonField("debug_info", &T::DebugInfo), JsonField("query_path", &T::QueryPath),
        JsonField("fbtrace_id", &T::FbtraceID), JsonField("www_request_id", &T::WWWRequestID),
        JsonField("path", &T::Path));
  }
};

struct ErrorResponse {
  int64_t ErrorCode = 0;  // "error"; 0 means none
  std::string ErrorSummary;
  std::string ErrorDescription;
  std::string RedirectTo;
  std::vector<GraphQLError> Errors;

  // "<code>: <description>"
  std::string Text() const;
  // An error with Text() carrying this record.
  core::Error AsError() const;
  // True when `err`'s cause chain holds an ErrorResponse with the same code.
  bool Is(const core::Error& err) const;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using core::kOmitEmpty;
    using T = ErrorResponse;
    return std::make_tuple(JsonField("error", &T::ErrorCode, kOmitEmpty),
                           JsonField("errorSummary", &T::ErrorSummary, kOmitEmpty),
                           JsonField("errorDescription", &T::ErrorDescription, kOmitEmpty),
                           JsonField("redirectTo", &T::RedirectTo, kOmitEmpty),
                           JsonField("errors", &T::Errors, kOmitEmpty));
  }
};

// The errors of a GraphQL answer joined into one error (texts separated by
// newlines, each carrying its record); no error for an empty list.
core::Error WrapGQLErrors(const std::vector<GraphQLError>& errors);

}  // namespace corvane::types
