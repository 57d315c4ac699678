/*
 * Builds a multipart form once, posts it in a retry loop and turns the JSON answer into metadata
 * or an error. SendMercuryUploadRequest drives the flow: newMercuryMediaPayload supplies the body
 * and boundary before the first attempt, and the result of parseMercuryUploadResponse decides
 * whether the loop returns, gives up or waits. StringOrInt carries the ids in both directions, so
 * that ids beyond the exact range of a double survive as text. The functions keep no state between
 * calls.
 */
#include "corvane/httpclient/mercury.h"

#include <openssl/rand.h>

#include <charconv>
#include <thread>

#include "corvane/httpclient/errors.h"
#include "corvane/httpclient/http_client.h"

namespace corvane::httpclient {

using core::Error;

namespace {

constexpr std::string_view kAntiHijackPrefix = "for (;;);";
constexpr std::string_view kBoundaryAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kBoundaryRandomChars = 16;
// Larger answers are logged cut to this many bytes.
constexpr size_t kLoggedBodyLimit = 4096;
constexpr int64_t kMaxExactDouble = 9007199254740991;  // 2^53 - 1

// RAND_bytes reports success as exactly 1; both 0 and -1 mean that the buffer must not be used.
Error systemRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, n) != 1) return Error::New("random source failed");
  return Error();
}

// A quoted-string parameter value: backslash and double quote escaped.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash is escaped along with the quote, otherwise a name ending in a backslash would
    // swallow the closing quote. The name a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string_view cut(std::string_view s) { return s.substr(0, std::min(s.size(), kLoggedBodyLimit)); }

}  // namespace

// Compares through ErrorResponse::Is with a probe that has just the code set, so the caller can
// pass an error that was wrapped on its way up.
bool isFatalMercuryAnswer(const Error& err) {
  types::ErrorResponse fatal;
  fatal.ErrorCode = kMercuryFatalErrorCode;
  return fatal.Is(err);
}

// ---- StringOrInt and FileMetadata ------------------------------------------

void StringOrInt::WriteJson(core::JsonWriter& w) const {
  // Beyond this range a reader that keeps numbers as doubles would round the id: 9007199254740991
  // goes out as a number, 9007199254740992 as a quoted text.
  if (value >= -kMaxExactDouble && value <= kMaxExactDouble) {
    w.Int(value);
  } else {
    w.String(std::to_string(value));
  }
}

Error StringOrInt::ReadJson(core::JsonReader& r) {
  if (r.Peek() == core::JsonKind::kString) {
    auto text = r.ReadString();
    if (!text.ok()) return text.error();
    std::string_view digits = *text;
    // from_chars takes a minus sign but no plus sign, so one leading plus is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The end pointer must reach the end of the text, so "12a" fails although from_chars reads 12
    // from it. `value` is assigned after this check and keeps its old content on failure.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('+')) {
      return Error::Format("strconv.ParseInt: parsing {}: invalid syntax", core::ToJson(*text));
    }
    value = v;
    return Error();
  }
  auto v = r.ReadInt64();
  if (!v.ok()) return v.error();
  value = *v;
  return Error();
}

int64_t FileMetadata::GetFbId() const {
  // The order matters when several ids are set: with VideoID 0, AudioID 5 and FileID 9 the result
  // is 5.
  for (const StringOrInt* id : {&VideoID, &AudioID, &ImageID, &GifID, &FileID}) {
    if (id->value != 0) return id->value;
  }
  return 0;
}

// ---- the form ------------------------------------------------------------

core::Result<MercuryPayload> newMercuryMediaPayload(const MercuryUploadMedia& media, const RandomFill& random) {
  MercuryPayload out;
  out.Boundary = "----WebKitFormBoundary";
  // Uniform over the 62 characters: bytes from 248 up are drawn again.
  while (out.Boundary.size() < 22 + kBoundaryRandomChars) {
    uint8_t buf[32];
    Error e = random ? random(buf, sizeof buf) : systemRandom(buf, sizeof buf);
    if (e) return Error::WithCause(fmt::format("corvane-mercury: Failed to set boundary ({})", e.Text()), e);
    for (uint8_t b : buf) {
      // 248 is 4 times 62, so each character has four byte values: 200 % 62 is 14, which gives
      // 'E'. Taking 248 to 255 as well would favour the first eight characters. Bytes left over
      // once the boundary has its 38 characters (22 fixed, 16 random) are dropped.
      if (b >= 248 || out.Boundary.size() == 22 + kBoundaryRandomChars) continue;
      out.Boundary += kBoundaryAlphabet[b % 62];
    }
  }
  std::string& body = out.Body;
  body.reserve(media.MediaData.size() + 512);
  auto part = [&](std::string_view headers) {
    // The line break before a delimiter belongs to the delimiter, not to the previous part's data;
    // the first part has nothing before it and starts with the dashes alone. The headers passed in
    // end with their own line break, so the one added after them forms the blank line that opens
    // the part's content.
    body += body.empty() ? "--" : "\r\n--";
    body += out.Boundary;
    body += "\r\n";
    body += headers;
    body += "\r\n";
  };
  if (media.IsVoiceClip) {
    part("Content-Disposition: form-data; name=\"voice_clip\"\r\n");
    body += "true";
    if (media.Waveform) {
      std::string json = core::ToJson(*media.Waveform);
      part("Content-Disposition: form-data; name=\"voice_clip_waveform_data\"\r\n");
      body += json;
    }
  }
  part("Content-Disposition: form-data; name=\"farr\"; filename=\"" + escapeQuotes(media.Filename) +
       "\"\r\nContent-Type: " + media.MimeType + "\r\n");
  body += media.MediaData;
  // The two dashes after the boundary mark the end of the form.
  body += "\r\n--" + out.Boundary + "--\r\n";
  out.ContentType = "multipart/form-data; boundary=" + out.Boundary;
  return out;
}

// ---- the answer ----------------------------------------------------------

core::Result<MercuryUploadResponse> parseMercuryUploadResponse(std::string_view body, const core::Logger& log) {
  if (body.starts_with(kAntiHijackPrefix)) body.remove_prefix(kAntiHijackPrefix.size());
  // ValidateJson yields an error for bad text, so this branch handles valid JSON. An answer within
  // the limit can be logged as raw JSON; a longer one is cut, is then no longer valid JSON, and
  // has to be logged as a string.
  if (!core::ValidateJson(body)) {
    if (body.size() <= kLoggedBodyLimit) {
      log.Trace().RawJSON("response_body", body).Msg("Mercury upload response");
    } else {
      log.Trace().Str("response_body", cut(body)).Msg("Mercury upload response");
    }
  } else {
    log.Debug().Str("response_body", cut(body)).Msg("Mercury upload response (invalid JSON)");
  }
  auto parsed = core::FromJson<MercuryUploadResponse>(body);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "failed to parse mercury response");
  MercuryUploadResponse& resp = *parsed;
  // The answer's own error code is checked before redirect and metadata, so a refused upload
  // reports that code instead of missing metadata.
  if (resp.ErrorCode != 0) return Error::Wrap(resp.types::ErrorResponse::AsError(), "error in mercury upload");
  if (resp.Redirect.find("/consent/") != std::string::npos) {
    log.Warn().Str("redirect", resp.Redirect).Msg("Mercury upload returned consent redirect");
    return Error::Wrap(NewRedirectedError(ErrConsentRequired(), resp.Redirect), "mercury upload");
  }
  // `body` is a view of the caller's buffer, so the text is copied for the response to outlive it.
  resp.Raw = std::string(body);
  // Metadata is kept as raw text because its shape is known only from its first character. The
  // reference stays valid below, where RealMetadata alone is changed.
  const std::string& meta = resp.Payload.Metadata.text;
  Error err;
  if (meta.empty()) {
    err = Error::New("no metadata in upload response");
  } else if (meta.front() == '[') {
    auto list = core::FromJson<std::vector<FileMetadata>>(meta);
    if (!list.ok()) {
      err = Error::Wrap(list.error(), "failed to unmarshal image metadata in upload response");
    } else if (list->empty()) {
      err = Error::New("unexpected metadata in upload response");
    } else {
      resp.Payload.RealMetadata = std::move(list->front());
    }
  } else if (meta.front() == '{') {
    auto map = core::FromJson<std::map<std::string, FileMetadata>>(meta);
    if (!map.ok()) {
      err = Error::Wrap(map.error(), "failed to unmarshal video metadata in upload response");
    } else if (auto it = map->find("0"); it != map->end()) {
      resp.Payload.RealMetadata = std::move(it->second);
    }
  } else {
    err = Error::New("unexpected metadata in upload response");
  }
  if (err) {
    log.Debug().Str("response_body", cut(body)).Msg("Mercury upload response with unrecognized data");
    return err;
  }
  // `resp` is a reference into `parsed`, so without the move the whole response would be copied.
  return std::move(resp);
}

// ---- the upload ----------------------------------------------------------

core::Result<MercuryUploadResponse> SendMercuryUploadRequest(HTTPClient* http, const core::Context& ctx,
                                                             int64_t thread_id, const MercuryUploadMedia& media,
                                                             const MercuryUploadSettings& settings) {
  if (!http) return Error::New("client is nil");
  // Form and endpoints are prepared before the loop, since a failure here would not go away by
  // trying again. Later attempts send the same body and boundary.
  auto payload = newMercuryMediaPayload(media);
  if (!payload.ok()) return payload.error();
  auto upload = http->GetEndpoint("media_upload");
  if (!upload.ok()) return upload.error();
  auto base = http->GetEndpoint("base_url");
  if (!base.ok()) return base.error();
  auto thread = http->GetEndpoint("thread");
  if (!thread.ok()) return thread.error();
  const core::Logger log = http->GetLogger();
  for (int n = 0;;) {
    const std::string url = *upload + http->NewHTTPQuery().Encode();
    types::Headers h = http->BuildHeaders(true, false);
    h.Set("accept", "*/*");
    h.Set("content-type", payload->ContentType);
    h.Set("origin", *base);
    h.Set("referer", *thread + std::to_string(thread_id) + "/");
    h.Set("priority", "u=1, i");
    h.Set("sec-fetch-dest", "empty");
    h.Set("sec-fetch-mode", "cors");
    h.Set("sec-fetch-site", "same-origin");
    RequestResult res = http->MakeRequest(ctx, url, "POST", std::move(h), payload->Body, "");
    // A request that fails in transport ends the upload at once; the loop repeats just for answers
    // that arrived but could not be used.
    if (res.err) return Error::Wrap(res.err, "failed to send MercuryUploadRequest");
    auto parsed = parseMercuryUploadResponse(res.body, log);
    if (parsed.ok()) return parsed;
    ++n;
    const Error& failure = parsed.error();
    // `n` already counts the attempt that failed, so the sixth failure returns without a further
    // wait. With the default step the waits are 3, 6, 9, 12 and 15 seconds, 45 in all.
    if (n >= kMercuryMaxAttempts || IsPermanentRequestError(failure) ||
        isFatalMercuryAnswer(failure)) {
      return failure;
    }
    log.Error().Err(failure).Str("url", url).Msg("Mercury response parsing failed, retrying");
    const core::Duration wait = settings.retry_step * n;
    if (settings.sleep) {
      settings.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace corvane::httpclient
