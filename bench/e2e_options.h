// The end-to-end benchmark's command line.
//
//   tavrel_e2e_bench [--runs R] [--polls N] [--starts K] [--big-mib M]
//                    [--protocols h2,h1] [--keep] [--timeline]
//                    [--host EXE] [--standin EXE] [--go-client EXE]
//
// --go-client names the Go client of the same loop (bench/go_client, which
// bench/e2e.sh builds); without it that peer is left out.
// --timeline writes each job's traffic to standard error, one line per burst
// of sends: milliseconds since the claim, connection, direction and bytes.
#pragma once

#include <string>
#include <vector>

namespace tavrel::bench {

struct Options {
  int runs = 3;
  int polls = 8;
  int starts = 5;
  int bigMiB = 1024;
  std::vector<std::string> protocols{"h2", "h1"};
  bool keep = false;
  bool timeline = false;
  std::string hostExe = TAVREL_BENCH_HOST_EXE;
  std::string standInExe = TAVREL_BENCH_STANDIN_EXE;
  std::string fakeLp = TAVREL_BENCH_FAKE_LP;
  std::string goClient;
};

// The options of argv; prints the usage and exits with status 2 on anything
// it does not know.
Options parseOptions(int argc, char** argv);

}  // namespace tavrel::bench
