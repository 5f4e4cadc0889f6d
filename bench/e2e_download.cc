// A job's download through the host (GET to the last body byte and to the
// report, CPU, peak memory), the same job through the Go client of the same
// loop, and the same file through `curl -o`, the host stopped: the peers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "e2e_files.h"
#include "e2e_proc.h"
#include "e2e_session.h"

namespace tavrel::bench {

namespace fs = std::filesystem;

namespace {

// The report of the latest job, as the stand-in received it.
std::optional<std::string> lastReportStatus(const std::string& lines, const std::string& jobId) {
  std::optional<std::string> status;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const auto j = nlohmann::json::parse(lines.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (j.is_discarded() || j.value("job_id", "") != jobId) continue;
    const auto body = nlohmann::json::parse(j.value("body", ""), nullptr, false);
    if (!body.is_discarded() && body.is_object()) status = body.value("status", "?");
  }
  return status;
}

// A job's exchange on the wire after its claim went out.
struct Exchange {
  int64_t get = -1, lastByte = -1, reportEnd = -1;
  uint64_t fromService = 0;  // the body's bursts, TLS included
};

// The body is the run of large bursts from the service (the claim's answer,
// TLS session tickets and the report's answer are small); the GET is the last
// thing the client sent before the body's first burst (an HTTP/2 client's
// acknowledgements of the server's settings come before it), and the report
// is the last thing it sent after the body's last one.
Exchange findDownload(const std::vector<Burst>& bursts, int64_t claimNs) {
  constexpr uint64_t kSmall = 1024;
  Exchange x;
  int64_t lastSent = -1;
  for (const Burst& b : bursts) {
    if (b.startNs < claimNs) continue;
    if (b.direction == Direction::kToService) {
      if (x.lastByte < 0) lastSent = b.startNs;
      continue;
    }
    if (b.bytes <= kSmall) continue;
    if (x.get < 0) x.get = lastSent;
    x.lastByte = b.endNs;
    x.fromService += b.bytes;
  }
  for (const Burst& b : bursts) {
    if (b.direction == Direction::kToService && b.startNs > x.lastByte) x.reportEnd = b.endNs;
  }
  if (x.get < 0 || x.lastByte < 0) x.reportEnd = -1;
  return x;
}

// The usage of a finished child: user and system CPU in milliseconds.
double cpuMs(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

bool Session::job(const std::string& file, int64_t bytes, DownloadFigures* f,
                  std::string* error) {
  const pid_t pid = host_->pid();
  const auto id = admin_->post("/admin/jobs?file_name=job.pdf&download_url=/files/" + file, "", error);
  if (!id) return false;
  resetPeakRss(pid);
  const int64_t cpuBefore = processCpuNs(pid);
  const int64_t mark = monotonicNs();
  const uint64_t periods = relay_.activityPeriods();
  if (!relay_.waitForActivityPeriods(periods + 1, 10000)) {
    *error = "no claim for the job";
    return false;
  }
  // The job is over when the host has been quiet for a second and the
  // report is in.
  std::optional<std::string> status;
  const int64_t limit = monotonicNs() + 600'000 * kMs;
  while (monotonicNs() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (monotonicNs() - relay_.lastActivityNs() < 1000 * kMs) continue;
    std::string ignored;
    const auto reports = admin_->get("/admin/reports", &ignored);
    if (reports) status = lastReportStatus(*reports, *id);
    if (status) break;
  }
  const ProcSample after = sampleProcess(pid);
  if (!status || *status != "done" || !after.ok) {
    *error = "job " + *id + " was not reported done (" + status.value_or("no report") +
             "); the host's log:\n" + readText(home_ + "/Library/Application Support/Tavrel/tavrel.log");
    return false;
  }
  ++jobsDone_;

  // The timeline: claim, its answer, the GET, the body, the report.
  const std::vector<Burst> bursts = relay_.bursts(mark);
  if (o_.timeline) {
    std::fprintf(stderr, "job %s (%s): %zu bursts\n", id->c_str(), file.c_str(), bursts.size());
    for (const Burst& b : bursts) {
      std::fprintf(stderr, "  %10.3f..%10.3f ms  #%u %s %llu\n",
                   static_cast<double>(b.startNs - bursts.front().startNs) / 1e6,
                   static_cast<double>(b.endNs - bursts.front().startNs) / 1e6, b.connection,
                   b.direction == Direction::kToService ? "->" : "<-",
                   static_cast<unsigned long long>(b.bytes));
    }
  }
  const Exchange x = findDownload(bursts, mark);
  if (x.reportEnd < 0 || x.fromService < static_cast<uint64_t>(bytes)) {
    *error = "could not find the download on the wire (" + std::to_string(x.fromService) + " bytes)";
    return false;
  }
  f->getToReportMs = static_cast<double>(x.reportEnd - x.get) / 1e6;
  f->getToLastByteMs = static_cast<double>(x.lastByte - x.get) / 1e6;
  f->cpuMs = static_cast<double>(after.cpuNs - cpuBefore) / 1e6;
  f->peakRssMiB = static_cast<double>(after.peakRssKiB) / 1024.0;
  return true;
}

bool Session::curlDownload(const std::string& file, DownloadFigures* f, std::string* error) {
  const std::string out = tmp_ + "/curl-download";
  const int64_t mark = monotonicNs();
  const uint32_t connectionsBefore = relay_.totals().connections;
  Child curl;
  if (!curl.start({"curl", "-q", "-sS", "--cacert", ca_, "-o", out,
                   "https://localhost:" + std::to_string(kServicePort) + "/files/" + file},
                  std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home_}},
                  dir_ + "/curl.log", error)) {
    return false;
  }
  const ChildExit e = curl.wait(600000);
  std::error_code ec;
  fs::remove(out, ec);
  if (e.status != 0) {
    *error = "curl failed: " + readText(dir_ + "/curl.log");
    return false;
  }
  const uint32_t connection = connectionsBefore + 1;
  int64_t get = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = firstRequestNs_.find(connection); it != firstRequestNs_.end()) get = it->second;
  }
  int64_t lastByte = -1;
  for (const Burst& b : relay_.bursts(mark)) {
    if (b.connection == connection && b.direction == Direction::kFromService) lastByte = b.endNs;
  }
  if (get < 0 || lastByte < get) {
    *error = "could not find curl's download on the wire";
    return false;
  }
  f->wallMs = static_cast<double>(e.wallNs) / 1e6;
  f->getToLastByteMs = static_cast<double>(lastByte - get) / 1e6;
  f->cpuMs = cpuMs(e.usage);
  f->peakRssMiB = static_cast<double>(e.peakRssKiB) / 1024.0;
  return true;
}

bool Session::goDownload(const std::string& file, int64_t bytes, DownloadFigures* f,
                         std::string* error) {
  const auto id = admin_->post("/admin/jobs?file_name=job.pdf&download_url=/files/" + file, "", error);
  if (!id) return false;
  const int64_t mark = monotonicNs();
  const uint32_t connection = relay_.totals().connections + 1;
  Child go;
  if (!go.start({o_.goClient, "-base", "https://localhost:" + std::to_string(kServicePort) + "/",
                 "-token", kToken, "-jobs", "1"},
                std::map<std::string, std::string>{
                    {"HOME", home_}, {"TMPDIR", tmp_}, {"SSL_CERT_FILE", ca_}},
                dir_ + "/go-client.log", error)) {
    return false;
  }
  const ChildExit e = go.wait(600000);
  std::string ignored;
  const auto reports = admin_->get("/admin/reports", &ignored);
  const std::optional<std::string> status = reports ? lastReportStatus(*reports, *id) : std::nullopt;
  if (e.status != 0 || !status || *status != "done") {
    *error = "the Go client's job " + *id + " was not reported done (" +
             status.value_or("no report") + "): " + readText(dir_ + "/go-client.log");
    return false;
  }
  int64_t claim = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = firstRequestNs_.find(connection); it != firstRequestNs_.end()) claim = it->second;
  }
  const Exchange x = claim < 0 ? Exchange{} : findDownload(relay_.bursts(mark), claim);
  if (x.reportEnd < 0 || x.fromService < static_cast<uint64_t>(bytes)) {
    *error = "could not find the Go client's download on the wire (" +
             std::to_string(x.fromService) + " bytes)";
    return false;
  }
  f->getToReportMs = static_cast<double>(x.reportEnd - x.get) / 1e6;
  f->getToLastByteMs = static_cast<double>(x.lastByte - x.get) / 1e6;
  f->wallMs = static_cast<double>(e.wallNs) / 1e6;
  f->cpuMs = cpuMs(e.usage);
  f->peakRssMiB = static_cast<double>(e.peakRssKiB) / 1024.0;
  return true;
}

}  // namespace tavrel::bench
