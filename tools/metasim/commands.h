// The simulator's command language, one command a line, as the program
// reads it from standard input and scripts/demo passes it on.
//
//   [as USER] message THREAD TEXT...   a message in THREAD
//   edit MESSAGE TEXT...               a new text for MESSAGE
//   unsend MESSAGE                     MESSAGE is unsent
//   [as USER] react MESSAGE EMOJI      a reaction
//   [as USER] unreact MESSAGE          its removal
//   [as USER] read THREAD [WATERMARK]  a read receipt (default: up to the newest)
//   [as USER] typing THREAD on|off     a typing notice
//   thread KEY NAME... | group KEY NAME...   a new one-to-one or group thread
//   [as USER] seed THREAD COUNT        COUNT older messages, for history reads
//   close CODE                         closes the websocket with CODE
//   stall DATABASE MS                  the next sync answer of DATABASE goes MS late
//   drop DATABASE                      the next sync answer of DATABASE is not sent
//   refuse MS [STATUS] | refuse off    websocket upgrades refused for MS; or no more
//   icdc fail fetch|register STATUS | icdc malformed fetch|register
//   icdc inner STATUS | icdc devices | cat error CODE | cat empty
//   threads | messages THREAD [N] | violations | help
//
// USER defaults to the friend (kFriendID). tools/metasim/README.md
// describes the answers.
//
// Thread-safety: as the simulator's methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metasim/simulator.h"

namespace corvane::metasim {

// Runs one command line; returns the lines to print (none for a blank line).
std::vector<std::string> RunCommand(Simulator& sim, std::string_view line);

// The help text, one line per command.
const std::vector<std::string>& CommandHelp();

}  // namespace corvane::metasim
