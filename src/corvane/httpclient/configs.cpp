/*
 * Prepares the per-session values that requests read after a page load. BeginPageLoad empties the
 * two index lists, the page parser appends to them, and Setup then swaps in the dense bitmaps
 * LoadBitmaps returns, so each load needs that order. LoadBitmaps takes no lock, because Setup
 * calls it while holding mu exclusively.
 */
#include "corvane/httpclient/configs.h"

#include <charconv>
#include <mutex>

#include "core/clock.h"

namespace corvane::httpclient {
namespace {

constexpr std::string_view kWebSessionAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string randomPart() {
  std::string out;
  // One 16-byte fill nearly always yields six characters; the loop draws again when too many bytes
  // were rejected.
  while (out.size() < 6) {
    uint8_t buf[16];
    core::RandomFill(buf, sizeof(buf));
    for (uint8_t b : buf) {
      // 62 * 4 = 248: reject the top bytes so every character is equally likely.
      if (b >= 248) continue;
      // Byte 10 gives 'A' and byte 36 gives 'a', and both end as 'a', so a letter comes up twice
      // as often as a digit.
      char c = kWebSessionAlphabet[b % 62];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out.push_back(c);
      if (out.size() == 6) break;
    }
  }
  return out;
}

int64_t parseInt64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be a number: empty text, "12x" and overflow all give 0, which Setup
  // takes as no id and moves on to its next fallback.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string GenerateWebsessionID(bool logged_in) {
  if (logged_in) return randomPart() + ":" + randomPart() + ":" + randomPart();
  return ":" + randomPart() + ":" + randomPart();
}

void Configs::BeginPageLoad() {
  std::unique_lock lk(mu);
  Bitmap = crypto::NewBitmap();
  CSRBitmap = crypto::NewBitmap();
}

std::pair<crypto::Bitmap, crypto::Bitmap> Configs::LoadBitmaps() const {
  crypto::Bitmap dyn = crypto::NewBitmap();
  dyn.Update(Bitmap.BMap);
  dyn.ToCompressedString();
  crypto::Bitmap csr = crypto::NewBitmap();
  csr.Update(CSRBitmap.BMap);
  csr.ToCompressedString();
  return {std::move(dyn), std::move(csr)};
}

void Configs::Setup(bool authenticated) {
  // The owner is asked before mu is taken, so these two calls do not run under the lock.
  core::Logger log = client ? client->GetLogger() : core::DefaultLogger();
  types::Platform platform = client ? client->GetPlatform() : types::Platform(types::Platform::Unset);
  std::unique_lock lk(mu);
  WebSessionID = GenerateWebsessionID(authenticated);
  LSDToken = BrowserConfigTable.LSD.token;
  auto [dyn, csr] = LoadBitmaps();
  Bitmap = std::move(dyn);
  CSRBitmap = std::move(csr);
  auto logBitmaps = [&] {
    log.Trace().Str("value", Bitmap.CompressedStr).Msg("Loaded __dyn bitmap");
    log.Trace().Str("value", CSRBitmap.CompressedStr).Msg("Loaded __csr bitmap");
  };
  if (authenticated) {
    if (platform == types::Platform::Instagram) {
      int64_t app_id = BrowserConfigTable.MessengerWebInitData.appId;
      if (app_id == 0) app_id = parseInt64(BrowserConfigTable.CurrentUserInitialData.APP_ID);
      if (app_id == 0) app_id = kInstagramWebAppID;
      BrowserConfigTable.MqttWebConfig.appID = app_id;
    }
    logBitmaps();
    log.Trace()
        .Int("versionId", VersionID)
        .Int("appId", BrowserConfigTable.MessengerWebInitData.appId)
        .Msg("Loaded versionId & appId");
  } else {
    if (!Bitmap.CompressedStr.empty()) logBitmaps();
    log.Debug().Str("platform", platform.String()).Msg("Configs loaded, but not yet logged in.");
  }
}

}  // namespace corvane::httpclient
