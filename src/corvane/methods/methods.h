// Small text helpers of the web client.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::methods {

// Turns a JavaScript object literal with bare keys into JSON: every bare
// key after an opening brace or a comma (white space allowed around them)
// becomes the key in double quotes preceded by one space; keys already
// quoted are left alone.
std::string PreprocessJSObject(std::string_view js);

}  // namespace corvane::methods
