// What one run of the end-to-end benchmark measured, for one listener. A
// figure that could not be taken stays NAN.
#pragma once

#include <cmath>
#include <vector>

#include "e2e_proc.h"

namespace tavrel::bench {

struct DownloadFigures {
  double getToReportMs = NAN;    // host, Go client: GET sent to report arrived
  double getToLastByteMs = NAN;  // GET sent to the last body byte passed the relay
  double wallMs = NAN;           // Go client, curl: exec to exit
  double cpuMs = NAN;            // host: claim to report; Go client, curl: whole process
  double peakRssMiB = NAN;
};

struct RunFigures {
  double toServicePerPoll = NAN, fromServicePerPoll = NAN;
  double cpuPerPollMs = NAN, switchesPerPoll = NAN;
  double rssAnonMiB = NAN, rssMiB = NAN;
  double connections = NAN;
  std::vector<double> startWallMs, startCpuMs;
  std::vector<MemoryShare> memory;  // while idle
  DownloadFigures small, big, goSmall, goBig, curlSmall, curlBig;
};

}  // namespace tavrel::bench
