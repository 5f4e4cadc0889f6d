// tavrel_e2e_bench: the real TavrelHost against nginx and the stand-in print
// service, through a byte-counting relay, side by side with a Go client of the
// same loop and `curl -o` on the same downloads. See bench/README.md; the
// command line is in e2e_options.h, the session and its measurements in
// e2e_session.h.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "e2e_options.h"
#include "e2e_session.h"
#include "e2e_table.h"

int main(int argc, char** argv) {
  using namespace tavrel::bench;
  const Options o = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    Session session(o);
    std::string error;
    if (!session.setUp(&error)) {
      std::fprintf(stderr, "tavrel_e2e_bench: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "tavrel_e2e_bench: working in %s\n", session.dir().c_str());
    std::map<std::string, std::vector<RunFigures>> results;
    for (int r = 0; r < o.runs && status == 0; ++r) {
      for (const std::string& p : o.protocols) {
        std::fprintf(stderr, "run %d/%d, %s ...\n", r + 1, o.runs, p.c_str());
        RunFigures f;
        if (!session.run(p, &f, &error)) {
          std::fprintf(stderr, "tavrel_e2e_bench: %s run %d: %s\n", p.c_str(), r + 1,
                       error.c_str());
          status = 1;
          break;
        }
        results[p].push_back(f);
      }
    }
    for (const std::string& p : o.protocols) {
      if (!results[p].empty()) {
        printTable(p, results[p]);
        printJobs(p, results[p], o.bigMiB);
      }
    }
    for (const std::string& p : o.protocols) {
      if (!results[p].empty()) {
        printMemory(results[p].front().memory);
        break;
      }
    }
  }
  curl_global_cleanup();
  return status;
}
