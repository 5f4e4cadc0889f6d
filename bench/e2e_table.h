// The end-to-end benchmark's report: for each listener a table of medians,
// min..max and the ratio to a baseline, one of the jobs beside their peers,
// and where the idle host's memory goes.
#pragma once

#include <string>
#include <vector>

#include "e2e_figures.h"
#include "e2e_proc.h"

namespace tavrel::bench {

// Prints the table of protocol ("h2" or "h1") over runs: traffic, CPU and
// memory while idle, start-up.
void printTable(const std::string& protocol, const std::vector<RunFigures>& runs);

// Prints the jobs of protocol over runs: the host, the Go client and curl
// side by side, the host's ratio to each; bigMiB names the big job's size.
void printJobs(const std::string& protocol, const std::vector<RunFigures>& runs, int bigMiB);

// Prints shares, largest first as given, with their total.
void printMemory(const std::vector<MemoryShare>& shares);

}  // namespace tavrel::bench
