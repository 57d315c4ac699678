// What the simulator's E2EE friends send: the application messages
// (ConsumerApplication or Armadillo inside MessageApplication, built with
// the schemas' classes), encrypted media with real keys and hashes, and
// the "e2ee" command words that make a friend send them.
//
// Media follow the published media key derivation: HKDF-SHA256 of the
// 32-byte media key, no salt, with the type's info text ("WhatsApp Image
// Keys", ...), to 112 bytes: IV (16), cipher key (32), MAC key (32), the
// rest unused; the file is AES-256-CBC (PKCS#7) of the plaintext followed
// by the first 10 bytes of HMAC-SHA256(MAC key, IV || ciphertext). Written
// here on BoringSSL, apart from the client's media code.
//
// Thread-safety: pure functions; the command runs as the server's methods.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "e2ee/proto/message_application.pb.h"

namespace corvane::metasim {

class ChatServer;

struct EncryptedMedia {
  std::string media_key;        // 32 bytes
  std::string file;             // what the media host serves
  std::string file_sha256;      // of the plaintext
  std::string file_enc_sha256;  // of `file`
};
// `info` is the type's HKDF info text.
EncryptedMedia EncryptMedia(const std::string& plain, std::string_view info);
// The plaintext of `file`, or an error when a hash or the MAC is wrong.
core::Result<std::string> DecryptMedia(const EncryptedMedia& m, std::string_view info);

// A text message, with `mentions` (user JIDs) when given.
e2ee::pb::MessageApplication TextContent(const std::string& text, const std::vector<std::string>& mentions = {});

// One line for a serialised MessageApplication a client sent: "text: T",
// "reaction E to ID", "edit ID: T", "revoke ID", the media kind, ... with
// " (reply to ID)" when it quotes one; "unreadable" when it does not parse.
std::string DescribeApplication(const std::string& bytes);

// The "e2ee" command of the simulator's command language (words after
// "e2ee", `rest(i)` the line from word i on as typed) made by `user`
// (the friend, or another). The lines to print.
std::vector<std::string> RunChatCommand(ChatServer& chat, int64_t user, const std::vector<std::string_view>& words,
                                        const std::function<std::string(size_t)>& rest);
// One line per "e2ee" command.
const std::vector<std::string>& ChatCommandHelp();

}  // namespace corvane::metasim
