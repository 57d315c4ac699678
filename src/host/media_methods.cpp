// Handlers of the media methods: downloads, regular image and file sends,
// and the media diagnostics.
#include "host/dispatch.h"

namespace corvane::host {

namespace api = bridge::api;

void Dispatcher::registerMediaMethods() {
  Method<api::DownloadMediaParams>(
      "downloadMedia", [](AccountClient& c, const api::DownloadMediaParams& p) -> core::Result<api::DownloadMediaResult> {
        // The lambda names its return type because its two returns differ, an error and a record;
        // deduction would not accept both. The downloaded data is moved into the record, not
        // copied.
        auto data = c.DownloadMedia(p.url);
        if (!data.ok()) return data.error();
        return api::DownloadMediaResult{std::move(*data)};
      });
  // The host may ask only for the two preview classes; anything else is
  // answered without a download. Never a failure once a client exists.
  Method<api::DownloadMediaBoundedParams>(
      "downloadMediaBounded",
      [](AccountClient& c, const api::DownloadMediaBoundedParams& p) -> core::Result<api::BoundedMediaResult> {
        // An exact match, not an upper bound: a limit one byte below either class, or between the
        // two, is answered with UNSUPPORTED as well.
        if (p.maxBytes != api::kMediaClass5MiB && p.maxBytes != api::kMediaClass10MiB) {
          api::BoundedMediaResult r;
          // The other fields keep their defaults, and the record goes out as a successful result,
          // so the host has to look at the code to notice the refusal.
          r.code = "UNSUPPORTED";
          return r;
        }
        return c.DownloadMediaBounded(p.maxBytes, p.pointer);
      });
  // The decoded options go to the client whole, and so they do for the two sends below; what the
  // client returns decides between Ok and Fail.
  Method<api::DownloadE2EEMediaOptions>("downloadE2EEMedia",
                                       [](AccountClient& c, const api::DownloadE2EEMediaOptions& p) {
                                         return c.DownloadE2EEMedia(p);
                                       });
  Method<api::SendImageOptions>(
      "sendImage", [](AccountClient& c, const api::SendImageOptions& p) { return c.SendImage(p); });
  Method<api::SendFileOptions>("sendFile",
                               [](AccountClient& c, const api::SendFileOptions& p) { return c.SendFile(p); });
  // The diagnostics unpack their records and pass on single fields. Like the other methods here
  // they register without a log, so no dispatch line is written for them.
  Method<api::DiagnoseRegularMediaOptions>(
      "diagnoseRegularMedia",
      [](AccountClient& c, const api::DiagnoseRegularMediaOptions& p) { return c.DiagnoseRegularMedia(p.threadId); });
  Method<api::DiagnoseInboundMediaCapabilityOptions>(
      "diagnoseInboundMediaCapability", [](AccountClient& c, const api::DiagnoseInboundMediaCapabilityOptions& p) {
        return c.DiagnoseInboundMediaCapability(p.threadId, p.expectedSenderId);
      });
  Method<api::DiagnoseE2EEInboundMediaCapabilityOptions>(
      "diagnoseE2EEInboundMediaCapability",
      [](AccountClient& c, const api::DiagnoseE2EEInboundMediaCapabilityOptions& p) {
        return c.DiagnoseE2EEInboundMediaCapability(p.expectedPeerId);
      });
}

}  // namespace corvane::host
