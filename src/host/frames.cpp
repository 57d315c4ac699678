/*
 * Sorts an incoming line into request, reverse response or invalid frame, and decodes it.
 * DecodeReverseResponse walks the whole line once to look for a method member, and only a line
 * without one goes through the strict decoder. A request comes back as a bare kind, so its content
 * has to be read from the same line with DecodeRequest. No state is kept between calls.
 */
#include "host/frames.h"

#include <array>

#include "core/json.h"
#include "core/json_record.h"

namespace corvane::host {

using core::Error;
using core::JsonReader;

namespace {

ClassifiedFrame invalid(Error err) {
  ClassifiedFrame f;
  f.kind = ClassifiedFrame::Kind::kInvalid;
  f.error = std::move(err);
  return f;
}

// Reads the line as an object of members; true when "method" is among them.
core::Result<bool> hasMethodMember(std::string_view line) {
  JsonReader r(line);
  if (r.Peek() != core::JsonKind::kObject) return r.SyntaxError("frame is not an object");
  if (Error e = r.BeginObject()) return e;
  bool has_method = false;
  std::string name;
  for (;;) {
    auto more = r.NextMember(name);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // The walk goes on after a match, so a request with a broken tail is still invalid:
    // {"method":"a"} followed by 1 ends as trailing data.
    if (name == "method") has_method = true;
    auto raw = r.ReadRaw();
    if (!raw.ok()) return raw.error();
  }
  if (!r.AtEnd()) return r.SyntaxError("trailing data");
  return has_method;
}

core::Result<ReverseResponse> decodeStrict(std::string_view line) {
  JsonReader r(line);
  // BeginObject yields an error that tests true on failure, so both a wrong kind and a failed
  // start give the same message.
  if (r.Peek() != core::JsonKind::kObject || r.BeginObject()) {
    return Error::New("reverse response must be an object");
  }
  std::string_view id_raw, ok_raw, error_raw;
  bool has_id = false, has_ok = false, has_error = false;
  std::string name;
  for (;;) {
    auto more = r.NextMember(name);
    if (!more.ok()) return Error::Wrap(more.error(), "reverse response field is invalid");
    if (!*more) break;
    // The name selects a flag and a slot, and both stay null for an unknown name. The duplicate
    // test therefore checks the pointer before reading through it.
    bool* seen = nullptr;
    std::string_view* slot = nullptr;
    if (name == "id") {
      seen = &has_id;
      slot = &id_raw;
    } else if (name == "ok") {
      seen = &has_ok;
      slot = &ok_raw;
    } else if (name == "error") {
      seen = &has_error;
      slot = &error_raw;
    }
    if (seen && *seen) return Error::New("reverse response has duplicate field");
    if (!seen) return Error::New("reverse response has unknown field");
    auto raw = r.ReadRaw();
    if (!raw.ok()) return raw.error();
    *seen = true;
    *slot = *raw;
  }
  if (!r.AtEnd()) return Error::New("reverse response has trailing data");
  if (!has_id || !has_ok) return Error::New("reverse response is missing required field");

  ReverseResponse rr;
  {
    JsonReader v(id_raw);
    auto id = v.Peek() == core::JsonKind::kNumber ? v.ReadUint64() : core::Result<uint64_t>(Error::New("not a number"));
    // The kind is checked first, so a quoted "7" is refused, and AtEnd rejects anything left after
    // the number. Zero is refused as well, which keeps it distinct from the default id of an
    // unfilled record.
    if (!id.ok() || !v.AtEnd() || *id == 0) return Error::New("reverse response id is invalid");
    rr.id = *id;
  }
  // Compared as raw text, so just the two bare literals pass; 1, null and the string "true" are
  // all invalid.
  if (ok_raw == "true") {
    rr.ok = true;
  } else if (ok_raw == "false") {
    rr.ok = false;
  } else {
    return Error::New("reverse response ok is invalid");
  }
  // The error member must agree with ok: {"id":7,"ok":true} passes, but adding "error":null to it
  // fails because presence alone counts.
  if (rr.ok) {
    if (has_error) return Error::New("successful reverse response has error");
  } else {
    if (!has_error) return Error::New("reverse response error is invalid");
    JsonReader v(error_raw);
    if (v.Peek() != core::JsonKind::kString) return Error::New("reverse response error is invalid");
    auto text = v.ReadString();
    // A failed answer may carry this one class and no other; different text makes the whole frame
    // invalid.
    if (!text.ok() || *text != kClassPersistenceUnavailable) return Error::New("reverse response error is invalid");
    rr.error = std::move(*text);
  }
  return rr;
}

}  // namespace

ClassifiedFrame DecodeReverseResponse(std::string_view line) {
  auto has_method = hasMethodMember(line);
  if (!has_method.ok()) return invalid(has_method.error());
  if (*has_method) {
    ClassifiedFrame f;
    f.kind = ClassifiedFrame::Kind::kRequest;
    return f;
  }
  // Reached only for a line already known to be a complete object, so errors from here concern its
  // members and their values.
  auto rr = decodeStrict(line);
  if (!rr.ok()) return invalid(rr.error());
  ClassifiedFrame f;
  f.kind = ClassifiedFrame::Kind::kReverseResponse;
  f.reverse = std::move(*rr);
  return f;
}

namespace {
// A request without its params, which stay unread (but validated).
struct RequestHead {
  uint64_t id = 0;
  std::string method;
  std::string traceId;
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("id", &RequestHead::id), JsonField("method", &RequestHead::method),
                           JsonField("traceId", &RequestHead::traceId));
  }
};
}  // namespace

core::Result<Request> DecodeRequest(std::string_view line, bool keep_params) {
  if (keep_params) return core::FromJson<Request>(line);
  auto head = core::FromJson<RequestHead>(line);
  if (!head.ok()) return head.error();
  // params stays empty in this record, which DecodeParams would treat as absent, so it must not be
  // handed to a handler that reads params.
  Request r;
  r.id = head->id;
  r.method = std::move(head->method);
  r.traceId = std::move(head->traceId);
  return r;
}

}  // namespace corvane::host
