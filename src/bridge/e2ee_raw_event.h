// The raw form of an E2EE library event: its kind's name and its JSON.
//
// Kept apart so that the raw events follow the library's own naming and
// JSON form of its events.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "e2ee/client/events.h"

namespace corvane::bridge {

// "Connected", "MessengerMessage", ... (the library's kind names).
std::string e2eeEventKindName(const e2ee::client::Event& event);
// A JSON object text.
std::string e2eeEventJSON(const e2ee::client::Event& event);

}  // namespace corvane::bridge
