// The Mercury media upload: media for the regular channel is posted as a
// browser's multipart form from a thread page, and the answer names the
// new media by an id that a message send then references.
//
// newMercuryMediaPayload builds the form (a WebKit-style random boundary,
// optional voice-clip fields, the file part "farr");
// SendMercuryUploadRequest posts it with a fresh query each attempt and
// retries answers that cannot be used (up to six attempts, waits of 3 s
// times the attempt number), except permanent failures and the answer code
// 1357004; parseMercuryUploadResponse reads an answer, whose metadata is a
// list (images) or a map keyed "0" (videos and other files).
//
// Thread-safety: pure functions over their arguments; the upload uses the
// HTTP client, which is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/result.h"
#include "corvane/types/error_response.h"

namespace corvane::httpclient {

class HTTPClient;

// The answer code that ends an upload at once.
inline constexpr int64_t kMercuryFatalErrorCode = 1357004;
// True when `err` carries an answer with the code that ends an upload.
bool isFatalMercuryAnswer(const core::Error& err);
// Attempts of one upload whose answers cannot be used.
inline constexpr int kMercuryMaxAttempts = 6;

struct WaveformData {
  std::vector<double> amplitudes;
  int64_t sampling_frequency = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("amplitudes", &WaveformData::amplitudes),
                           core::JsonField("sampling_frequency", &WaveformData::sampling_frequency));
  }
};

struct MercuryUploadMedia {
  std::string Filename;
  std::string MimeType;
  std::string MediaData;
  bool IsVoiceClip = false;
  std::optional<WaveformData> Waveform;
};

// A 64-bit integer that reads a JSON number or a text of decimal digits,
// and writes a number up to 2^53 - 1 in magnitude, else a text.
struct StringOrInt {
  int64_t value = 0;

  void WriteJson(core::JsonWriter& w) const;
  core::Error ReadJson(core::JsonReader& r);
  bool JsonIsEmpty() const { return value == 0; }
  bool JsonExceedsLimit(int64_t& budget, int) const {
    budget -= 32;
    return budget < 0;
  }
};

struct FileMetadata {
  StringOrInt FileID, AudioID, VideoID, ImageID, GifID;
  std::string Filename, Filetype, Src, ThumbnailSrc;

  // The first non-zero of video, audio, image, gif and file id; 0 when
  // all are zero.
  int64_t GetFbId() const;

  static constexpr auto JsonFields() {
    using core::JsonField;
    using M = FileMetadata;
    return std::make_tuple(JsonField("file_id", &M::FileID), JsonField("audio_id", &M::AudioID),
                           JsonField("video_id", &M::VideoID), JsonField("image_id", &M::ImageID),
                           JsonField("gif_id", &M::GifID), JsonField("filename", &M::Filename),
                           JsonField("filetype", &M::Filetype), JsonField("src", &M::Src),
                           JsonField("thumbnail_src", &M::ThumbnailSrc));
  }
};

struct MercuryUploadPayload {
  core::JsonAny UploadID;
  core::RawJson Metadata;
  FileMetadata RealMetadata;  // chosen from Metadata; not read from JSON
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("uploadID", &MercuryUploadPayload::UploadID),
                           core::JsonField("metadata", &MercuryUploadPayload::Metadata));
  }
};

struct MercuryConsistency {
  int64_t Rev = 0;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("rev", &MercuryConsistency::Rev)); }
};
struct MercuryHblp {
  MercuryConsistency Consistency;
  static constexpr auto JsonFields() {
    return std::make_tuple(core::JsonField("consistency", &MercuryHblp::Consistency));
  }
};
struct MercuryHsrp {
  MercuryHblp Hblp;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("hblp", &MercuryHsrp::Hblp)); }
};

struct MercuryUploadResponse : types::ErrorResponse {
  int64_t Ar = 0;
  MercuryUploadPayload Payload;
  MercuryHsrp Hsrp;
  std::string Lid;
  std::string Redirect;
  std::string Raw;  // the answer after its prefix; not read from JSON

  static constexpr auto JsonFields() {
    using core::JsonField;
    using R = MercuryUploadResponse;
    return std::tuple_cat(types::ErrorResponse::JsonFields(),
                          std::make_tuple(JsonField("__ar", &R::Ar), JsonField("payload", &R::Payload),
                                          JsonField("hsrp", &R::Hsrp), JsonField("lid", &R::Lid),
                                          JsonField("redirect", &R::Redirect)));
  }
};

// The body and content type of one upload. `random` fills its buffer with
// random bytes (the system's source when null).
struct MercuryPayload {
  std::string ContentType;
  std::string Body;
  std::string Boundary;
};
using RandomFill = std::function<core::Error(uint8_t* out, size_t n)>;
core::Result<MercuryPayload> newMercuryMediaPayload(const MercuryUploadMedia& media, const RandomFill& random = nullptr);

// Reads one answer (the "for (;;);" prefix may lead), logging it as the
// upload does.
core::Result<MercuryUploadResponse> parseMercuryUploadResponse(std::string_view body, const core::Logger& log);

struct MercuryUploadSettings {
  // The wait before attempt n + 1 is retry_step times n.
  core::Duration retry_step = std::chrono::seconds(3);
  // How a wait is spent; it does not end when the context ends.
  std::function<void(core::Duration)> sleep;
};

core::Result<MercuryUploadResponse> SendMercuryUploadRequest(HTTPClient* http, const core::Context& ctx,
                                                             int64_t thread_id, const MercuryUploadMedia& media,
                                                             const MercuryUploadSettings& settings = {});

}  // namespace corvane::httpclient
