// Pairing: the configuration file that keeps the token, and the dialogue that
// asks for a pairing code at the console. loadOrAskToken is a member of host.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// The record of the configuration file.
struct config {
  std::string Token;  // "token"
};

// True when text, whole, is a pairing code: 64 hexadecimal digits, either case.
bool isPairingCode(std::string_view text);

// Reads a whole configuration file's content: one JSON value with only JSON
// white space around it; an object whose "token" member (matched exactly, else
// under case folding) is a string or null, or a top-level null.
Error decodeConfig(std::string_view document, config* out);

// The configuration file's bytes: {"token":"..."} with no white space.
std::string encodeConfig(const config& c);

}  // namespace tavrel
