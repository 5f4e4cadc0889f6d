// The JSON writer: the status report and the configuration file. Input: a
// status text, a line feed, and the error text (which may hold further line
// feeds). Whatever the bytes, the output is valid JSON that a strict parser
// accepts, with the members in their order, reading back as the input with
// each invalid byte as U+FFFD, and with none of the characters that must be
// escaped left raw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "json_write.h"
#include "pairing.h"

namespace tavrel::fuzz {
namespace {

void checkEscaped(std::string_view out) {
  FUZZ_CHECK(validUTF8(out));
  FUZZ_CHECK(out.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string_view::npos);
  for (const char ch : out) FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20);
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  using ordered = nlohmann::ordered_json;
  std::string_view rest = asText(data, size);
  const std::string_view status = nextField(&rest);
  const std::string_view errorText = rest;

  const std::string body = statusReportBody(status, errorText);
  checkEscaped(body);
  // Compact: nothing between the members and the braces.
  FUZZ_CHECK(body.starts_with("{\"error\":\"") && body.ends_with("\"}"));
  FUZZ_CHECK(body.find("\",\"status\":\"") != std::string::npos);
  const ordered doc = ordered::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded());
  FUZZ_CHECK(doc.is_object() && doc.size() == 2);
  auto member = doc.begin();
  FUZZ_CHECK(member.key() == "error" && member.value().is_string());
  FUZZ_CHECK(member.value().get<std::string>() == replaceInvalid(errorText));
  ++member;
  FUZZ_CHECK(member.key() == "status" && member.value().is_string());
  FUZZ_CHECK(member.value().get<std::string>() == replaceInvalid(status));
  if (validUTF8(errorText)) FUZZ_CHECK(doc["error"].get<std::string>() == errorText);

  // The configuration file's bytes read back through our own reader.
  const config written{std::string(errorText)};
  const std::string file = encodeConfig(written);
  checkEscaped(file);
  config read;
  FUZZ_CHECK(decodeConfig(file, &read).ok());
  FUZZ_CHECK(read.Token == replaceInvalid(errorText));
  return 0;
}
