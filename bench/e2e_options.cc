/*
 * Turns argv into an Options, starting from the struct's defaults and overwriting them from left
 * to right. Two flags stand alone; the other options take the next argument as their value. Bad
 * input leaves through usage(), which does not return.
 */
#include "e2e_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrel::bench {
namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: tavrel_e2e_bench [--runs R] [--polls N] [--starts K] [--big-mib M]\n"
      "                        [--protocols h2,h1] [--keep] [--timeline] [--host EXE]\n"
      "                        [--standin EXE] [--go-client EXE]\n",
      stderr);
  std::exit(2);
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" || a == "--timeline") {
      (a == "--keep" ? o.keep : o.timeline) = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    auto number = [&](int min) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // The upper bound also keeps the timeout in idlePolls() within int: (100000 + 2) * 5000 is
      // 500'010'000.
      if (*end != '\0' || n < min || n > 100000) usage();
      return static_cast<int>(n);
    };
    if (a == "--runs") {
      o.runs = number(1);
    } else if (a == "--polls") {
      o.polls = number(1);
    } else if (a == "--starts") {
      o.starts = number(0);
    } else if (a == "--big-mib") {
      o.bigMiB = number(2);
    } else if (a == "--host") {
      o.hostExe = v;
    } else if (a == "--standin") {
      o.standInExe = v;
    } else if (a == "--go-client") {
      o.goClient = v;
    } else if (a == "--protocols") {
      o.protocols.clear();
      std::size_t start = 0;
      // The <= lets a trailing comma be seen: for "h2," the second round starts at 3, the size,
      // finds an empty name and ends in usage().
      while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        const std::string p = v.substr(start, comma - start);
        if (p != "h2" && p != "h1") usage();
        o.protocols.push_back(p);
        start = comma + 1;
      }
    } else {
      usage();
    }
  }
  return o;
}

}  // namespace tavrel::bench
