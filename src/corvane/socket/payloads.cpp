#include "corvane/socket/payloads.h"

#include "corvane/lightspeed/decoder.h"
#include "corvane/table/table.h"

namespace corvane::socket {

core::Result<std::shared_ptr<table::LSTable>> PublishResponseData::Parse(const core::Logger& log) const {
  auto decoded = lightspeed::DecodePayload(payload, table::SPToDepMap(sp, log), log);
  if (!decoded.ok()) return decoded.error();
  return std::shared_ptr<table::LSTable>(std::move(*decoded));
}

}  // namespace corvane::socket
