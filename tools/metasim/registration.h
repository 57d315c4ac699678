// The simulator's E2EE device registration side: the ICDC fetch and
// register endpoints and the "MAWCatQuery" GraphQL query.
//
// Every request is read with the simulator's own decoders (form, Base64,
// the identity-list protobuf wire) and checked as Meta would check it:
// method, the eight headers in their order and no cookie on the ICDC
// requests, the fixed 101-byte web user agent, the form's keys (each once,
// in sorted order, canonically escaped) and values (account, a CAT this
// server issued, the page's app id, a version-4 device UUID, padded
// standard Base64 of the right lengths), the signed pre-key signature, the
// identity list (it parses, its signature verifies with the identity key
// sent, the signing index names that key, the devices are the account's
// list with the key appended and the sequence number one higher, or the
// unchanged list when the key was listed), the timestamp and the identities
// hash recomputed. Each problem is a violation; tests assert none.
//
// Per account it keeps the identity list (keys, sequence number, the last
// signed list) and the registered devices, and assigns device numbers from
// 1 (a key registered again keeps its number). Faults: the next answer of
// an endpoint can be a non-2xx status or a malformed body, a register
// answer can carry another inner status, and the CAT answer can carry an
// error code or no CAT.
//
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::metasim {

// A request as the registration side reads it; header names in any case,
// in arrival order.
struct RegRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct RegResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The fixed web identity registration requests must carry.
inline constexpr std::string_view kRegistrationUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";

using Key32 = std::array<uint8_t, 32>;

// ---- the simulator's own decoders ------------------------------------------

// A form body as key/value pairs in order; nullopt (with `why`) for a
// malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFormBody(std::string_view body,
                                                                              std::string& why);
// Form escaping as browsers and Go do: unreserved bytes kept, space '+',
// everything else %XX in upper case.
std::string FormEscape(std::string_view s);
// Strict padded standard Base64 and URL-safe unpadded Base64.
std::optional<std::string> DecodeStdBase64(std::string_view text);
std::string EncodeStdBase64(std::string_view bytes);
std::string EncodeURLBase64(std::string_view bytes);

struct WireIdentityList {
  std::optional<int64_t> seq;
  std::optional<int64_t> timestamp;
  std::vector<std::string> devices;
  std::optional<int64_t> signing_index;
};
struct WireSignedList {
  std::optional<std::string> details;
  std::optional<std::string> signature;
};
// The two identity-list messages read from protobuf wire bytes (proto2:
// seq 1 int32, timestamp 2 int64, devices 3 bytes, signingDeviceIndex 4
// int32; details 1 bytes, signature 2 bytes). Unknown fields are refused.
std::optional<WireIdentityList> ParseWireIdentityList(std::string_view bytes, std::string& why);
std::optional<WireSignedList> ParseWireSignedList(std::string_view bytes, std::string& why);
// The first 10 bytes of SHA-256 over the keys sorted and concatenated.
std::string IdentitiesHash(std::vector<std::string> keys);

class Registration {
 public:
  struct Options {
    int64_t account = 0;
    int64_t app_id = 0;
    std::string page_cat;     // the CAT the messages page carries
    std::string base_url;     // "https://<host>": origin
    std::string messages_url; // the messages endpoint; the referer is it and "/"
    // Seconds the list timestamp may differ from `now`; 0 leaves it
    // unchecked.
    int64_t max_clock_skew = 300;
    std::function<int64_t()> now;  // Unix seconds; the system clock when empty
  };
  explicit Registration(Options options);

  // The answer when `r` is a request of the registration side, else
  // nullopt (the caller serves it).
  std::optional<RegResponse> Serve(const RegRequest& r);

  // --- the accounts' lists ---
  // Replaces an account's list (keys) and sequence number.
  void SeedIdentities(int64_t account, std::vector<Key32> keys, int64_t seq);
  struct AccountList {
    std::vector<Key32> keys;
    int64_t seq = 0;
    std::string signed_list;  // the last registered SignedICDCIdentityList
  };
  AccountList List(int64_t account) const;
  struct Device {
    int64_t account = 0;
    int number = 0;
    Key32 identity{};
    uint32_t registration_id = 0;
    uint32_t signed_pre_key_id = 0;
    Key32 signed_pre_key{};
    std::string signed_pre_key_signature;  // 64 bytes
    std::string uuid;
    bool removed = false;  // removed from the account after registering
  };
  // The devices of the page's account; of another account (the
  // simulator's friends).
  std::vector<Device> Devices() const;
  std::vector<Device> DevicesOf(int64_t account) const;
  // A device the simulator plays joins `account`: its key is appended to
  // the account's list, which it signs (XEdDSA through `sign`) with the
  // sequence number one higher. Its number (the next free one) is returned.
  int AddSimulatedDevice(int64_t account, Device device, const std::function<std::string(const std::string&)>& sign);
  // The device is removed from its account (its later logins get 401).
  bool RemoveDevice(int64_t account, int number);

  // --- CATs ---
  enum class CATCheck { kValid, kUnknown, kExpired, kOtherAccount };
  // Whether `token` is a CAT this server issued for `account`, unexpired
  // (compared in constant time with every issued token).
  CATCheck CheckCAT(std::string_view token, int64_t account) const;
  // A fresh CAT for the account, as a "MAWCatQuery" answer would carry.
  std::string IssueCAT();
  // Every CAT issued so far has expired.
  void ExpireCATs();

  // --- faults ---
  enum class Endpoint { kFetch, kRegister, kCAT };
  // The next answer of `endpoint` has HTTP `status` and `body` as given.
  void FailNext(Endpoint endpoint, int status, std::string body);
  // The next register answer carries inner status `status` (HTTP 200).
  void InnerStatusNext(int status);
  // The next CAT answer carries error `code` (0: neither a CAT nor an error).
  void CATErrorNext(int64_t code);

  // --- observation ---
  std::vector<std::string> Violations() const;
  void OnViolation(std::function<void(const std::string&)> f);
  // Requests served, by endpoint.
  int Count(Endpoint endpoint) const;
  // CATs issued by MAWCatQuery answers, in order.
  std::vector<std::string> IssuedCATs() const;

 private:
  struct Fault {
    int status = 0;
    std::string body;
  };
  // Requires mu_.
  void violation(std::string what);
  void checkHeaders(const RegRequest& r, std::string_view where);
  std::optional<std::map<std::string, std::string>> checkForm(const RegRequest& r, std::string_view where,
                                                              const std::vector<std::string>& keys);
  bool checkCommon(const std::map<std::string, std::string>& form, std::string_view where);
  RegResponse fetch(const RegRequest& r);
  RegResponse registerDevice(const RegRequest& r);
  RegResponse cat(const RegRequest& r);
  std::optional<Fault> takeFault(Endpoint e);
  std::string issueCAT();  // requires mu_
  int64_t now() const;

  const Options options_;
  mutable std::mutex mu_;
  std::function<void(const std::string&)> on_violation_;  // guarded by mu_
  std::vector<std::string> violations_;                   // guarded by mu_
  std::map<int64_t, AccountList> lists_;                  // guarded by mu_
  std::vector<Device> devices_;                           // guarded by mu_
  std::map<Endpoint, std::vector<Fault>> faults_;         // guarded by mu_
  std::vector<int> inner_status_;                         // guarded by mu_
  std::vector<int64_t> cat_errors_;                       // guarded by mu_
  std::map<Endpoint, int> counts_;                        // guarded by mu_
  std::vector<std::string> issued_;                       // guarded by mu_
  std::set<std::string> valid_cats_;                      // guarded by mu_
  std::map<std::string, int64_t> cat_expiry_;             // guarded by mu_; Unix seconds
};

// The registration side of a simulator serving `page` (its
// MessengerWebInitData gives the app id and the page's CAT) for `account`
// at `base_url`; `messenger_domain`: the messages endpoint is "<base>/",
// else "<base>/messages".
std::unique_ptr<Registration> NewRegistrationForPage(std::string_view page, int64_t account,
                                                     const std::string& base_url, bool messenger_domain);

// The command words of the registration side (after "icdc" or "cat"); the
// lines to print. See commands.h.
std::vector<std::string> RunRegistrationCommand(Registration& reg, const std::vector<std::string_view>& words);

}  // namespace corvane::metasim
