#include "corvane/socket/payloads.h"

#include "corvane/lightspeed/decoder.h"
#include "corvane/table/table.h"

namespace corvane::socket {

core::Result<std::shared_ptr<table::LSTable>> PublishResponseData::Parse(const core::Logger& log) const {
  // The decoder writes through the process-wide default logger: the account
  // client watches that stream for the server's rejections of sends.
  auto decoded = lightspeed::DecodePayload(payload, table::SPToDepMap(sp, log));
  if (!decoded.ok()) return decoded.error();
  return std::shared_ptr<table::LSTable>(std::move(*decoded));
}

}  // namespace corvane::socket
