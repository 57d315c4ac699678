// Feeds arbitrary lines to the host's frame classification and decoding, as
// the reading thread does, plus the newClient parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_record.h"
#include "bridge/api/client_config.h"
#include "host/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto frame = corvane::host::DecodeReverseResponse(line);
  if (frame.kind == corvane::host::ClassifiedFrame::Kind::kRequest) {
    auto req = corvane::host::DecodeRequest(line);
    if (req.ok() && !req->params.text.empty()) {
      auto cfg = corvane::core::FromJson<corvane::bridge::api::ClientConfig>(req->params.text);
      if (cfg.ok()) (void)corvane::core::ToJson(*cfg);
    }
    (void)corvane::host::DecodeRequest(line, false);
  }
  return 0;
}
