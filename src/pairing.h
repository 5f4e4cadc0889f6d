// Pairing: the configuration file that keeps the token, and the dialogue that
// asks for a pairing code at the console. loadOrAskToken is a member of host.
#pragma once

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
// under case folding) is a string or null, or a top-level null. On failure
// *out is left as it was.
Error decodeConfig(std::string_view document, config* out);

// The configuration file's bytes: {"token":"..."} with no white space.
std::string encodeConfig(const config& c);

// What loadOrAskToken of host does, on plain descriptors: takes the token from
// the file at configPath when it holds a valid one (nothing is written then);
// otherwise runs the pairing dialogue, writing to out and reading in until a
// valid code is pasted, and stores that code in lower case at configPath
// (created 0600; an existing file is emptied and keeps its permission bits).
// On success *token is a valid pairing code. It fails when in ends before a
// code was given ("尚未完成配对，请手动打开Tavrel打印主机"), when in cannot be
// read, or when the file cannot be written; in the last case *token already
// holds the accepted code.
Error loadOrAskToken(const std::string& configPath, int in, int out, std::string* token);

}  // namespace tavrel
