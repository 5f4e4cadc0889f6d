#include "pairing.h"

#include <cstdint>

#include "console.h"
#include "file_io.h"
#include "host.h"
#include "json_record.h"
#include "json_write.h"
#include "text.h"

namespace tavrel {
namespace {

// The pairing-code pattern ^[a-fA-F0-9]{64}$, applied to a whole text, fixed
// at build time: compiling it as a regular expression cost every start about
// 0.7 ms of CPU.
constexpr std::size_t kPairingCodeLength = 64;

constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::string_view kOpening =
    "\n只需完成一次配对：\n"
    "1. 在手机Tavrel网页打开“设备管理”\n"
    "2. 点击“添加打印主机”并复制配对码\n";
constexpr std::string_view kPrompt = "3. 在这里粘贴配对码，然后按回车：";
constexpr std::string_view kRejected = "配对码格式不正确，请重新粘贴。\n";
constexpr std::string_view kNotPaired = "尚未完成配对，请手动打开Tavrel打印主机";

// A valid token from the configuration file, or nothing: whatever is wrong
// with the file sends the user to the dialogue without a word.
bool loadStoredToken(const std::string& path, std::string* token) {
  std::string content;
  if (readWholeFile(path, &content).failed()) return false;
  config c;
  if (decodeConfig(content, &c).failed()) return false;
  if (!isPairingCode(c.Token)) return false;
  *token = std::move(c.Token);
  return true;
}

}  // namespace

bool isPairingCode(std::string_view text) {
  if (text.size() != kPairingCodeLength) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

Error decodeConfig(std::string_view document, config* out) {
  config c;
  const jsonrecord::Record record{"config", {{.key = "token", .text = &c.Token}}};
  if (Error err = jsonrecord::readWhole(document, record); err.failed()) return err;
  *out = std::move(c);
  return Error();
}

std::string encodeConfig(const config& c) {
  std::string out = "{\"token\":";
  appendJSONString(out, c.Token);
  out += '}';
  return out;
}

Error loadOrAskToken(const std::string& configPath, int in, int out, std::string* token) {
  if (loadStoredToken(configPath, token)) return Error();

  // Console messages: a failed write to the console does not stop pairing.
  (void)writeAll(out, kOpening);
  // One reader for every attempt; what it read ahead is gone afterwards.
  LineReader reader(in, 4096);
  for (;;) {
    (void)writeAll(out, kPrompt);
    std::string line;
    bool atEnd = false;
    if (Error err = reader.readLine(&line, &atEnd); err.failed()) return err;
    const std::string_view pasted = trimSpace(line);
    if (atEnd && pasted.empty()) return Error(std::string(kNotPaired));
    if (isPairingCode(pasted)) {
      const std::string code = asciiLower(pasted);
      *token = code;
      return writeWholeFile(configPath, encodeConfig(config{code}), 0600);
    }
    (void)writeAll(out, kRejected);
  }
}

Error host::loadOrAskToken() { return tavrel::loadOrAskToken(configPath, input, output, &token); }

}  // namespace tavrel
