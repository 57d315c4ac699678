// A decrypted Signal plaintext from a peer: unpadding, DevicePlaintext,
// MessageApplication and its application message, and the raw event's
// JSON of the result.
#include <cstdint>
#include <cstdlib>

#include "e2ee/client/events.h"
#include "e2ee/client/payload.h"

using namespace corvane::e2ee;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dp = client::DecodeDevicePlaintext({data, size});
  if (!dp.ok()) return 0;
  if (dp->version() != 1) std::abort();
  if (dp->has_destination()) (void)ParseJID(dp->destination());
  if (!dp->has_application()) return 0;
  auto app = client::DecodeApplication(dp->application());
  if (!app.ok()) return 0;
  client::MessengerMessage m;
  m.info.id = "1";
  m.application = std::move(app->application);
  m.envelope = std::move(app->envelope);
  const std::string json = client::EventJSON(m);
  if (json.empty() || json.front() != '{' || json.back() != '}') std::abort();
  return 0;
}
