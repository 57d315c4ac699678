// Configs: the browser session's configuration taken from the messages page.
//
// One per web client, shared by reference with the HTTP layer and the page
// parser. The page parser fills BrowserConfigTable (SetModule), the tokens
// and appends bit indices to Bitmap.BMap / CSRBitmap.BMap; Setup() then
// finishes the record: web session id, LSD token, dense bitmaps with their
// compressed texts and, on Instagram, the MQTT app id.
//
// A page load must start from empty index lists: BeginPageLoad() clears the
// two bitmaps (after a Setup they hold dense 0/1 bits, which would otherwise
// be read as indices by the next Setup).
//
// Thread-safety: the record is written by the connect sequence (page parser,
// Setup) and read by requests. Writers hold `mu` exclusively, readers
// (NewHTTPQuery, BuildHeaders) take it shared; Setup and BeginPageLoad take
// it themselves.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/crypto/bitmap.h"
#include "corvane/httpclient/client.h"
#include "corvane/types/scheduler_config.h"

namespace corvane::httpclient {

// The Instagram web app id, the last fallback for MqttWebConfig.appID.
inline constexpr int64_t kInstagramWebAppID = 936619743392459;

struct Configs {
  explicit Configs(const Client* owner) : client(owner) {}

  const Client* client;
  types::SchedulerJSDefineConfig BrowserConfigTable;
  std::string LSDToken;
  std::string CometReq;
  int64_t VersionID = 0;
  std::string Jazoest;
  std::string WebSessionID;
  std::string RoutingNamespace;
  crypto::Bitmap Bitmap;
  crypto::Bitmap CSRBitmap;
  std::vector<int64_t> ParentThreadKeys;

  mutable std::shared_mutex mu;

  // Clears both bitmaps to empty index lists before a page is parsed.
  void BeginPageLoad();
  // Finishes the record after a page load; `authenticated` is the owner's
  // IsAuthenticated().
  void Setup(bool authenticated);
  // Dense __dyn and __csr bitmaps built from the two index lists (does not
  // change the record; the caller holds `mu`).
  std::pair<crypto::Bitmap, crypto::Bitmap> LoadBitmaps() const;
};

inline std::unique_ptr<Configs> NewConfigs(const Client* owner) { return std::make_unique<Configs>(owner); }

// The web session id: three groups of six characters from [0-9a-z] joined by
// ':' when logged in, else ':' and two groups. Characters are drawn
// uniformly from digits and both letter cases, then lower-cased.
std::string GenerateWebsessionID(bool logged_in);

}  // namespace corvane::httpclient
