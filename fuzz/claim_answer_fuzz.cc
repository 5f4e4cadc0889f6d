// The claim answer's reader against the reference: a document that
// nlohmann/json accepts is read exactly as the member rules applied to its
// tree say, a document it refuses may be read or refused, and whatever the
// bytes the reader holds little more than the answer itself (and than the
// cap on the texts kept, however long the answer) and fails with one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>

#include "fuzz_check.h"
#include "heap_watch.h"
#include "host.h"
#include "json_read.h"
#include "json_reference.h"

namespace tavrel::fuzz {
namespace {

// The answer read straight from the fuzzer's bytes, without a copy.
class ByteStream : public std::streambuf {
 public:
  ByteStream(const uint8_t* data, std::size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

// The member rules applied to the reference tree: the job, or nothing when
// the answer is unreadable.
std::optional<printJob> expectedJob(const Node& top) {
  printJob job;
  if (top.kind == Node::Kind::kNull) return job;
  if (top.kind != Node::Kind::kObject) return std::nullopt;
  for (const auto& [name, value] : top.members) {
    if (!keyMatches(name, "job") || value->kind == Node::Kind::kNull) continue;
    if (value->kind != Node::Kind::kObject) return std::nullopt;
    job = printJob();  // a later "job" replaces the earlier one whole
    for (const auto& [key, v] : value->members) {
      bool ok = true;
      if (keyMatches(key, "id")) {
        ok = applyText(*v, &job.ID);
      } else if (keyMatches(key, "file_name")) {
        ok = applyText(*v, &job.FileName);
      } else if (keyMatches(key, "copies")) {
        ok = applyInteger(*v, &job.Copies);
      } else if (keyMatches(key, "color")) {
        ok = applyText(*v, &job.Color);
      } else if (keyMatches(key, "duplex")) {
        ok = applyInteger(*v, &job.Duplex);
      } else if (keyMatches(key, "download_url")) {
        ok = applyText(*v, &job.DownloadURL);
      } else if (keyMatches(key, "complete_url")) {
        ok = applyText(*v, &job.CompleteURL);
      }
      if (!ok) return std::nullopt;
      // The texts as they stand after each member must fit the cap.
      if (job.ID.size() + job.FileName.size() + job.Color.size() + job.DownloadURL.size() +
              job.CompleteURL.size() >
          kMaxClaimTextBytes) {
        return std::nullopt;
      }
    }
  }
  return job;
}

bool sameJob(const printJob& a, const printJob& b) {
  return a.ID == b.ID && a.FileName == b.FileName && a.Copies == b.Copies &&
         a.Color == b.Color && a.Duplex == b.Duplex && a.DownloadURL == b.DownloadURL &&
         a.CompleteURL == b.CompleteURL;
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;

  claimPayload payload;
  payload.Job.ID = "untouched";
  Error err;
  {
    ByteStream bytes(data, size);
    std::istream body(&bytes);
    HeapWatch heap;
    err = decodeClaimPayload(body, &payload);
    // The texts kept are at most the answer's size and at most
    // kMaxClaimTextBytes; anything beyond a small multiple of the smaller
    // plus a constant is memory the bytes made us hold, whatever the
    // answer's length.
    const long long kept = static_cast<long long>(std::min<std::size_t>(size, kMaxClaimTextBytes));
    FUZZ_CHECK(heap.peakBytes() <= 4 * kept + (256 << 10));
  }
  if (err.failed()) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(oneLine(err.text()));
    FUZZ_CHECK(payload.Job.ID == "untouched");  // left as it was
  }

  const Reference ref = referenceParse(asText(data, size), /*whole=*/false);
  if (!ref.judged) return 0;
  const std::optional<printJob> expected =
      ref.root == nullptr ? std::nullopt : expectedJob(*ref.root);
  FUZZ_CHECK(expected.has_value() == err.ok());
  if (expected.has_value()) FUZZ_CHECK(sameJob(*expected, payload.Job));
  return 0;
}
