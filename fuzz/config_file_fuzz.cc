// The whole-document reader (the configuration file's) against the
// reference: the configuration record itself, and a record with every kind
// of member (text, integer, nested record) so each rule meets every value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "heap_watch.h"
#include "json_record.h"
#include "json_reference.h"
#include "pairing.h"

namespace tavrel::fuzz {
namespace {

// Nested half of the wider record; the defaulted equality lets the target compare a whole result
// with one ==.
struct Inner {
  std::string name;
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string token;
  int64_t count = 0;
  Inner inner;
  bool operator==(const Sample&) const = default;
};

// Returns the record a correct reader must produce, or nullopt when it must refuse the document. A
// top-level null yields the defaults, unknown names are ignored, and of duplicate "token" members
// the last string wins because members are applied in document order.
std::optional<config> expectedConfig(const Node& top) {
  config c;
  if (top.kind == Node::Kind::kNull) return c;
  if (top.kind != Node::Kind::kObject) return std::nullopt;
  for (const auto& [name, value] : top.members) {
    if (keyMatches(name, "token") && !applyText(*value, &c.Token)) return std::nullopt;
  }
  return c;
}

std::optional<Sample> expectedSample(const Node& top) {
  Sample s;
  if (top.kind == Node::Kind::kNull) return s;
  if (top.kind != Node::Kind::kObject) return std::nullopt;
  for (const auto& [name, value] : top.members) {
    bool ok = true;
    if (keyMatches(name, "token")) {
      ok = applyText(*value, &s.token);
    } else if (keyMatches(name, "count")) {
      ok = applyInteger(*value, &s.count);
    } else if (keyMatches(name, "inner")) {
      if (value->kind == Node::Kind::kObject) {
        // A later "inner" object starts afresh instead of merging:
        // {"inner":{"name":"a"},"inner":{"n":1}} ends with an empty name and n = 1.
        s.inner = Inner();
        for (const auto& [key, v] : value->members) {
          if (keyMatches(key, "name")) {
            // Testing ok first keeps an earlier failure from being overwritten by a later valid
            // member.
            ok = ok && applyText(*v, &s.inner.name);
          } else if (keyMatches(key, "n")) {
            ok = ok && applyInteger(*v, &s.inner.n);
          }
        }
      } else {
        // A null "inner" keeps what an earlier one set; any other non-object refuses the document.
        ok = value->kind == Node::Kind::kNull;
      }
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  const std::string_view text = asText(data, size);

  // The sentinel shows both that a failure leaves c alone and that a success replaces it: for {}
  // the model expects an empty token.
  config c{"untouched"};
  const Error configErr = decodeConfig(text, &c);
  if (configErr.failed()) {
    FUZZ_CHECK(oneLine(configErr.text()));
    FUZZ_CHECK(c.Token == "untouched");
  }

  Sample got;
  // Both records point into got, and sampleRecord also points to innerRecord, so all three must
  // outlive the read.
  const jsonrecord::Record innerRecord{
      "inner", {{.key = "name", .text = &got.inner.name}, {.key = "n", .integer = &got.inner.n}}};
  const jsonrecord::Record sampleRecord{"sample",
                                        {
                                            {.key = "token", .text = &got.token},
                                            {.key = "count", .integer = &got.count},
                                            {.key = "inner", .record = &innerRecord},
                                        }};
  Error err;
  {
    // The scope ends the count before the reference parse, whose tree would otherwise add to the
    // peak. A 1,000-byte input may hold 4,000 + 262,144 bytes.
    HeapWatch heap;
    err = jsonrecord::readWhole(text, sampleRecord);
    FUZZ_CHECK(heap.peakBytes() <= 4 * static_cast<long long>(size) + (256 << 10));
  }
  if (err.failed()) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(oneLine(err.text()));
  }
  // Whatever fails the configuration record fails the wider one too.
  FUZZ_CHECK(configErr.ok() || err.failed());

  const Reference ref = referenceParse(text, /*whole=*/true);
  // Unjudged input has still passed the memory and error checks above; only the comparison is
  // skipped.
  if (!ref.judged) return 0;
  const std::optional<config> expectedC =
      ref.root == nullptr ? std::nullopt : expectedConfig(*ref.root);
  FUZZ_CHECK(expectedC.has_value() == configErr.ok());
  if (expectedC.has_value()) FUZZ_CHECK(expectedC->Token == c.Token);

  const std::optional<Sample> expectedS =
      ref.root == nullptr ? std::nullopt : expectedSample(*ref.root);
  // got is compared only after acceptance, so its contents after a failure are left unchecked.
  FUZZ_CHECK(expectedS.has_value() == err.ok());
  if (expectedS.has_value()) FUZZ_CHECK(*expectedS == got);
  return 0;
}
