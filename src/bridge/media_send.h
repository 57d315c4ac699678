// The records of regular media sends: an upload to the Mercury endpoint and
// a message carrying the uploaded attachment ids.
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bridge {

struct UploadMediaRequest {
  int64_t threadId = 0;
  std::string filename;
  std::string mimeType;
  std::string data;
  bool isVoiceClip = false;
};

struct UploadMediaResult {
  int64_t fbId = 0;  // 0 when the answer named no media; not an error here
  std::string filename;
};

struct MediaSendRequest {
  int64_t threadId = 0;
  std::vector<int64_t> attachmentIds;
  std::string text;
  std::string replyToId;
};

// The MIME type of an image by its name's ending (".png", ".gif", ".webp",
// in any case); "image/jpeg" otherwise. The bytes are not looked at.
std::string imageMimeType(std::string_view filename);

}  // namespace corvane::bridge
