/*
 * Prints benchmark figures to standard output as Markdown-style tables. For the first two reports,
 * over() picks one figure from each run, spread() reduces the samples to median, min and max, and
 * number() turns them into text. NaN stands for "not measured" all the way through: spread() drops
 * such samples, yields NaN when none remain, and number() shows that as a dash. The memory report
 * skips these steps and adds up whole KiB. No state is kept between calls.
 */
#include "e2e_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tavrel::bench {
namespace {

// The NaN defaults make a default-built Spread mean "no data", which row() and the jobs table test
// through the median.
struct Spread {
  double median = NAN, min = NAN, max = NAN;
};

// Takes its samples by value because it filters and sorts them.
Spread spread(std::vector<double> v) {
  // NaN has to go before the sort: it compares false with everything, which breaks the ordering
  // std::sort requires.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the two middle samples: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string number(double x) {
  char buf[32];
  if (std::isnan(x)) return "-";
  const double a = std::fabs(x);
  // Fewer decimals as the value grows: 0.1234 prints as 0.123, 1.234 as 1.23, 12.34 as 12.3 and
  // 123.4 as 123. The choice is made before rounding, so 99.96 prints as 100.0.
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", x);
  return buf;
}

void row(const std::string& name, const Spread& s, const std::string& baselineName,
         const Spread& baseline) {
  std::string range = number(s.min) + ".." + number(s.max);
  // Without a baseline the ratio cell stays blank; with one but no samples the division gives NaN
  // and the cell shows a dash. A median of 45 against a target of 39 prints 1.15.
  std::string ratio = std::isnan(baseline.median) ? "" : number(s.median / baseline.median);
  std::printf("| %-44s | %9s | %-17s | %-28s | %5s |\n", name.c_str(), number(s.median).c_str(),
              range.c_str(),
              baselineName.empty() ? "" : (baselineName + " " + number(baseline.median)).c_str(),
              ratio.c_str());
}

// Each run counts once, whatever get returns for it; a run without the figure must return NaN to
// be left out.
template <typename Get>
Spread over(const std::vector<RunFigures>& runs, Get get) {
  std::vector<double> v;
  for (const RunFigures& r : runs) v.push_back(get(r));
  return spread(v);
}

}  // namespace

// Any protocol other than "h2" is labelled as HTTP/1.1.
void printTable(const std::string& protocol, const std::vector<RunFigures>& runs) {
  std::printf("\n%s listener (%s), %zu runs: median, min..max, baseline, ratio to the baseline\n\n",
              protocol == "h2" ? "HTTP/2" : "HTTP/1.1",
              protocol == "h2" ? "ALPN h2" : "ALPN http/1.1 only", runs.size());
  std::printf("| %-44s | %9s | %-17s | %-28s | %5s |\n", "figure", "median", "min..max", "baseline",
              "ratio");
  // Each dash run is two longer than its column's width in the row format, to cover the spaces
  // beside the cell; change a width in row() and it must change here and in the heading as well.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(19, '-').c_str(), std::string(30, '-').c_str(),
              std::string(7, '-').c_str());
  const Spread none;
  // Targets where no baseline runs in the same session: the figures of a Go
  // client of the same loop, measured on this kind of machine.
  auto target = [](double x) { return Spread{x, x, x}; };
  // The traffic targets are applied to h2 only; for the other listener the empty name and the NaN
  // spread leave both baseline and ratio blank.
  row("bytes per idle poll, to the service", over(runs, [](auto& r) { return r.toServicePerPoll; }),
      protocol == "h2" ? "target" : "", protocol == "h2" ? target(39) : none);
  row("bytes per idle poll, from the service",
      over(runs, [](auto& r) { return r.fromServicePerPoll; }), protocol == "h2" ? "target" : "",
      protocol == "h2" ? target(62) : none);
  row("CPU per idle poll (ms)", over(runs, [](auto& r) { return r.cpuPerPollMs; }), "", none);
  row("voluntary context switches per idle poll",
      over(runs, [](auto& r) { return r.switchesPerPoll; }), "", none);
  row("private (RssAnon) memory while idle (MiB)", over(runs, [](auto& r) { return r.rssAnonMiB; }),
      "", none);
  row("resident memory while idle (MiB)", over(runs, [](auto& r) { return r.rssMiB; }), "", none);
  row("connections opened (host, whole run)", over(runs, [](auto& r) { return r.connections; }), "",
      none);
  // A run holds several starts, so these are pooled across runs instead of reduced per run: 3 runs
  // of 5 starts give a median over 15 samples, and a run with more starts weighs more.
  std::vector<double> startCpu, startWall;
  for (const RunFigures& r : runs) {
    startCpu.insert(startCpu.end(), r.startCpuMs.begin(), r.startCpuMs.end());
    startWall.insert(startWall.end(), r.startWallMs.begin(), r.startWallMs.end());
  }
  row("login start: CPU exec → first claim (ms)", spread(startCpu), "target", target(6));
  row("login start: exec → first claim (ms)", spread(startWall), "", none);

}

void printJobs(const std::string& protocol, const std::vector<RunFigures>& runs, int bigMiB) {
  std::printf(
      "\n%s listener, jobs: median (min..max) of %zu runs; ratios host / peer; curl's time to "
      "the report is its exec to exit\n\n",
      protocol == "h2" ? "HTTP/2" : "HTTP/1.1", runs.size());
  std::printf("| %-38s | %-22s | %-22s | %7s | %-22s | %9s |\n", "figure", "host", "Go net/http",
              "host/Go", "curl -o", "host/curl");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(24, '-').c_str(),
              std::string(24, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str(), std::string(11, '-').c_str());
  auto cell = [](const Spread& s) {
    return std::isnan(s.median) ? std::string("-")
                                : number(s.median) + " (" + number(s.min) + ".." + number(s.max) + ")";
  };
  using Pick = const DownloadFigures& (*)(const RunFigures&);
  using Field = double DownloadFigures::*;
  // Each of the three clients has its own field, since the same row may need a different figure
  // from one of them. The ratios divide the medians shown and are not medians of per-run ratios; a
  // missing side makes the ratio NaN, printed as a dash.
  auto line = [&](const std::string& name, Pick host, Field hostField, Pick go, Field goField,
                  Pick curl, Field curlField) {
    const Spread h = over(runs, [&](auto& r) { return host(r).*hostField; });
    const Spread g = over(runs, [&](auto& r) { return go(r).*goField; });
    const Spread c = over(runs, [&](auto& r) { return curl(r).*curlField; });
    std::printf("| %-38s | %-22s | %-22s | %7s | %-22s | %9s |\n", name.c_str(), cell(h).c_str(),
                cell(g).c_str(), number(h.median / g.median).c_str(), cell(c).c_str(),
                number(h.median / c.median).c_str());
  };
  auto rows = [&](const std::string& size, Pick host, Pick go, Pick curl) {
    // curl is given wallMs here, its whole process time, while the other two use the time to the
    // report.
    line(size + ": GET to report, ms", host, &DownloadFigures::getToReportMs, go,
         &DownloadFigures::getToReportMs, curl, &DownloadFigures::wallMs);
    line(size + ": GET to last byte, ms", host, &DownloadFigures::getToLastByteMs, go,
         &DownloadFigures::getToLastByteMs, curl, &DownloadFigures::getToLastByteMs);
    line(size + ": CPU, ms", host, &DownloadFigures::cpuMs, go, &DownloadFigures::cpuMs, curl,
         &DownloadFigures::cpuMs);
    line(size + ": peak resident, MiB", host, &DownloadFigures::peakRssMiB, go,
         &DownloadFigures::peakRssMiB, curl, &DownloadFigures::peakRssMiB);
  };
  // The explicit return type is needed: without it the lambdas would return copies and no longer
  // convert to Pick.
  rows(
      "1 MiB", [](const RunFigures& r) -> const DownloadFigures& { return r.small; },
      [](const RunFigures& r) -> const DownloadFigures& { return r.goSmall; },
      [](const RunFigures& r) -> const DownloadFigures& { return r.curlSmall; });
  // Only whole multiples of 1024 are named in GiB: 2048 becomes "2 GiB", 1536 stays "1536 MiB".
  const std::string big = bigMiB % 1024 == 0 ? std::to_string(bigMiB / 1024) + " GiB"
                                             : std::to_string(bigMiB) + " MiB";
  rows(
      big, [](const RunFigures& r) -> const DownloadFigures& { return r.big; },
      [](const RunFigures& r) -> const DownloadFigures& { return r.goBig; },
      [](const RunFigures& r) -> const DownloadFigures& { return r.curlBig; });
}

void printMemory(const std::vector<MemoryShare>& shares) {
  // Summed over the shares passed in, so the total row always matches the rows above it; an empty
  // list prints just the headings and a total of 0.
  uint64_t rss = 0, anon = 0;
  for (const MemoryShare& m : shares) {
    rss += m.rssKiB;
    anon += m.anonKiB;
  }
  std::printf("\nWhere the idle host's memory goes (first run): resident / private anonymous, KiB\n\n");
  std::printf("| %-34s | %8s | %8s |\n", "mapping", "resident", "private");
  std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str());
  for (const MemoryShare& m : shares) {
    std::printf("| %-34s | %8llu | %8llu |\n", m.name.c_str(),
                static_cast<unsigned long long>(m.rssKiB),
                static_cast<unsigned long long>(m.anonKiB));
  }
  // %llu needs exactly unsigned long long, and uint64_t is a different type on some platforms,
  // hence the casts.
  std::printf("| %-34s | %8llu | %8llu |\n", "total", static_cast<unsigned long long>(rss),
              static_cast<unsigned long long>(anon));
}

}  // namespace tavrel::bench
