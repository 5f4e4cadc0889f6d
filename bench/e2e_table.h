// The end-to-end benchmark's report: for each listener a table of medians,
// min..max and the ratio to the run's baseline, and where the idle host's
// memory goes.
#pragma once

#include <string>
#include <vector>

#include "e2e_figures.h"
#include "e2e_proc.h"

namespace tavrel::bench {

// Prints the table of protocol ("h2" or "h1") over runs; bigMiB names the
// big job's size.
void printTable(const std::string& protocol, const std::vector<RunFigures>& runs, int bigMiB);

// Prints shares, largest first as given, with their total.
void printMemory(const std::vector<MemoryShare>& shares);

}  // namespace tavrel::bench
