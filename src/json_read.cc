/*
 * Describes the claim answer as tables that tie JSON keys to the fields they fill, and lets
 * readFirstValue do the parsing.
 */
#include "json_read.h"

#include "json_record.h"

namespace tavrel {

Error decodeClaimPayload(std::istream& body, claimPayload* out) {
  // The tables point into this local, so it must outlive the read and be moved out only
  // afterwards; a failed read touches just the local.
  claimPayload payload;
  printJob& job = payload.Job;
  const jsonrecord::Record jobRecord{
      "printJob",
      {
          {.key = "id", .text = &job.ID},
          {.key = "file_name", .text = &job.FileName},
          {.key = "copies", .integer = &job.Copies},
          {.key = "color", .text = &job.Color},
          {.key = "duplex", .integer = &job.Duplex},
          {.key = "download_url", .text = &job.DownloadURL},
          {.key = "complete_url", .text = &job.CompleteURL},
      }};
  const jsonrecord::Record payloadRecord{"claimPayload", {{.key = "job", .record = &jobRecord}}};
  if (Error err = jsonrecord::readFirstValue(body, payloadRecord, kMaxClaimTextBytes);
      err.failed()) {
    return err;
  }
  *out = std::move(payload);
  return Error();
}

}  // namespace tavrel
