// The JSON work on the print host's hot paths, each measured side by side
// with a baseline that does the same job with nlohmann/json's DOM: writing a
// status report, and reading a claim answer. Prints each pair's ratio
// (ours / baseline CPU time); below 1 means ours is faster.
//
//   build/bench/tavrel_bench [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host.h"
#include "json_read.h"
#include "json_write.h"

namespace {

// A failure text as printing produces it: Chinese, ASCII and characters that
// need escaping.
std::string failureText() {
  std::string text;
  while (text.size() < 2048) {
    text += "系统打印失败：exit status 1 lp: <queue> \"office\" & tray 2\tempty\n";
  }
  return text;
}

const char kClaimAnswer[] =
    R"({"job":{"id":"4f1c2a","file_name":"季度报告 final.pdf","copies":2,"color":"mono",)"
    R"("duplex":1,"download_url":"https://files.example.com/j/4f1c2a?sig=abc%2Bdef&e=1",)"
    R"("complete_url":"/api/host/jobs/4f1c2a/complete"},"server_time":"2026-12-14T07:00:00Z"})";

void ReportBody(benchmark::State& state) {
  const std::string text = failureText();
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::statusReportBody("failed", text));
}
BENCHMARK(ReportBody);

void ReportBody_Baseline(benchmark::State& state) {
  const std::string text = failureText();
  for (auto _ : state) {
    nlohmann::json report = {{"error", text}, {"status", "failed"}};
    benchmark::DoNotOptimize(report.dump());
  }
}
BENCHMARK(ReportBody_Baseline);

void DecodeClaim(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream body(kClaimAnswer);
    tavrel::claimPayload payload;
    benchmark::DoNotOptimize(tavrel::decodeClaimPayload(body, &payload).ok());
  }
}
BENCHMARK(DecodeClaim);

void DecodeClaim_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream body(kClaimAnswer);
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    const auto& job = doc["job"];
    tavrel::printJob out{job["id"], job["file_name"], job["copies"], job["color"],
                         job["duplex"], job["download_url"], job["complete_url"]};
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DecodeClaim_Baseline);

// The largest answer the host reads: most of a mebibyte of text in members
// it keeps and members it passes over.
std::string largeClaimAnswer() {
  const std::string name(400 * 1024, 'n');
  const std::string note(500 * 1024, 'x');
  return R"({"note":")" + note + R"(","job":{"id":"4f1c2a","file_name":")" + name +
         R"(.pdf","copies":2,"download_url":"/f","complete_url":"/c"}})";
}

void DecodeLargeClaim(benchmark::State& state) {
  const std::string answer = largeClaimAnswer();
  for (auto _ : state) {
    std::istringstream body(answer);
    tavrel::claimPayload payload;
    benchmark::DoNotOptimize(tavrel::decodeClaimPayload(body, &payload).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeLargeClaim);

void DecodeLargeClaim_Baseline(benchmark::State& state) {
  const std::string answer = largeClaimAnswer();
  for (auto _ : state) {
    std::istringstream body(answer);
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    const auto& job = doc["job"];
    tavrel::printJob out{job["id"], job["file_name"], job["copies"], "", 0,
                         job["download_url"], job["complete_url"]};
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(DecodeLargeClaim_Baseline);

// Collects CPU times so that each benchmark can be set against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ours] : times_) {
      const auto base = times_.find(name + "_Baseline");
      if (base == times_.end() || base->second <= 0) continue;
      std::printf("%-12s ours/baseline = %.2f\n", name.c_str(), ours / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
