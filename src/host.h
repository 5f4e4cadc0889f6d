// The running print host: its one record, the job records that cross the wire,
// and the operations of the host. Each operation is defined in the file of its
// concern (request.cc, polling.cc, report.cc, job.cc, pairing.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http_client.h"

namespace tavrel {

class Logger;

// One print job as the print service hands it out. Every member may be empty
// or 0; nothing checks their presence or form.
struct printJob {
  std::string ID;           // "id": carried, never read
  std::string FileName;     // "file_name": extension of the temporary file, log line
  int64_t Copies = 0;       // "copies": below 1 counts as 1
  std::string Color;        // "color": exactly "mono" prints in grey
  int64_t Duplex = 0;       // "duplex": non-zero prints two-sided
  std::string DownloadURL;  // "download_url": service path or absolute URL
  std::string CompleteURL;  // "complete_url": service path or absolute URL
};

// The envelope of a claim answer.
struct claimPayload {
  printJob Job;  // "job"
};

// What one claim yields: a job, or none; the HTTP status, 0 when no answer
// arrived; an error, none on success.
struct claimOutcome {
  std::optional<printJob> job;
  int status = 0;
  Error error;
};

// Blocks the calling thread for the given time.
using Pause = std::function<void(std::chrono::nanoseconds)>;
void sleepFor(std::chrono::nanoseconds d);

struct host {
  // The one HTTP client of the process; keeps its connections between calls.
  HttpClient client;
  // The bearer credential: empty until pairing, then a valid pairing code.
  std::string token;
  // Full path of the configuration file.
  std::string configPath;
  // Console and log lines with date and time.
  Logger& logger;

  // Seams that tests replace: the console's descriptors and the pause of the
  // polling loop.
  int input = 0;
  int output = 1;
  Pause pause = sleepFor;

  // Where the path of the running job's temporary file is recorded (see
  // job_record.h); empty: nowhere.
  std::string jobRecordPath = {};

  // Takes the token from the configuration file or runs the pairing dialogue.
  // On success token holds a valid pairing code.
  Error loadOrAskToken();

  // The polling loop. Returns only after the service rejected the token, by
  // which time the configuration file is removed and the user has pressed
  // Enter (or input has ended).
  void run();

  // Asks the service for the next job.
  claimOutcome claim();

  // Carries one job from temporary file to report; removes the file last.
  // While the file exists, jobRecordPath (when set) names it.
  void handleJob(printJob job);

  // Sends one status report. None when the service answered 200 to 299.
  Error complete(printJob job, std::string_view status, std::string_view errorText);

  // Logs the failure and reports "failed" with its text; the report's outcome
  // is dropped.
  void fail(printJob job, const Error& failure);

  // Resolves target with absoluteURL, adds the credentials and fixed headers,
  // and sends the request with client. body is sent with Content-Type
  // application/json when given, even when empty. On success *response holds
  // the final answer whose body the caller reads; on failure *response is
  // left closed and nothing more is sent.
  Error request(std::string_view method, std::string_view target,
                std::optional<std::string> body, Response* response);
};

}  // namespace tavrel
