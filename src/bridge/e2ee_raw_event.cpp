/*
 * Forwards an event's kind name and JSON text from the E2EE library without changing either.
 */
#include "bridge/e2ee_raw_event.h"

namespace corvane::bridge {

std::string e2eeEventKindName(const e2ee::client::Event& event) {
  return std::string(e2ee::client::EventKindName(event));
}

std::string e2eeEventJSON(const e2ee::client::Event& event) { return e2ee::client::EventJSON(event); }

}  // namespace corvane::bridge
