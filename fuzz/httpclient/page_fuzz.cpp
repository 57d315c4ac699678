// Fuzzes the page bootstrap parser over an in-memory page.
//
// The first byte picks where the rest of the input goes, so that mutations
// reach the JavaScript and JSON handlers without having to keep an HTML
// page intact:
//   0: the whole page (HTML bytes, ParsePage)
//   1: the content of one script tag in a minimal page
//   2: SSJS data (SSJSHandle)
//   3: a requireLazy tag content (requireLazyModule)
//   4: a bootloader payload (HandleBootloaderPayload, phdOn from bit 7)
// Bit 6 picks the platform (Facebook or Instagram) so the visitor check
// runs on both; the version crawl is never reached (the owner is not
// logged in), so nothing touches the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "support/null_sink.h"
#include "corvane/httpclient/module_parser.h"

namespace {

using namespace corvane;

using NullSink = testsupport::NullSink;

class Owner : public httpclient::Client {
 public:
  Owner(types::Platform p, core::Logger log) : platform_(p), log_(std::move(log)) {}
  cookies::Cookies* GetCookies() const override { return nullptr; }
  core::Result<std::string> GetEndpoint(std::string_view) const override { return core::Error::New("no endpoints"); }
  core::Logger GetLogger() const override { return log_; }
  types::Platform GetPlatform() const override { return platform_; }
  bool IsAuthenticated() const override { return false; }

 private:
  types::Platform platform_;
  core::Logger log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto sink = std::make_shared<NullSink>();
  static bool init = [] {
    core::SetDefaultLogger(core::Logger(sink, core::LogLevel::kTrace, false));
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  Owner owner((mode & 0x40) ? types::Platform::Instagram : types::Platform::Facebook,
              core::Logger(sink, core::LogLevel::kTrace, false));
  httpclient::Configs configs(&owner);
  table::LSTable table;
  httpclient::ModuleParser parser(&owner, &configs, nullptr, &table);
  const core::Context& ctx = core::Context::Background();
  switch (mode & 0x07) {
    case 0:
      (void)parser.ParsePage(ctx, "https://www.facebook.com/messages/", in);
      break;
    case 1:
      (void)parser.ParsePage(ctx, "https://www.facebook.com/messages/",
                             "<html><head><script>" + std::string(in) + "</script></head></html>");
      break;
    case 2:
      (void)parser.SSJSHandle(in);
      break;
    case 3:
      (void)parser.requireLazyModule(in);
      break;
    default: {
      types::BootloaderConfig config;
      config.phdOn = (mode & 0x80) != 0;
      (void)parser.HandleBootloaderPayload(in, config);
      break;
    }
  }
  // Setup runs over whatever the parser left behind.
  configs.Setup(true);
  return 0;
}
