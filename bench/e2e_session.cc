#include "e2e_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "e2e_files.h"
#include "e2e_nginx.h"
#include "e2e_proc.h"

namespace tavrel::bench {

namespace fs = std::filesystem;

namespace {

// Writes back whatever is dirty in the page cache (the job files, logs, an
// earlier client's leftovers), so that each large download starts alike
// instead of one of them meeting the kernel's writeback.
void settleDisk() { ::sync(); }

}  // namespace

Session::~Session() {
  host_.reset();
  relay_.stop();
  nginx_.stop();
  standIn_.stop();
  // dir_ is empty when setUp() never got a directory; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  if (!o_.keep && !dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Session::setUp(std::string* error) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/tavrel-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  for (const char* sub : {"certs", "www/files", "nginx/body", "nginx/proxy", "bin"}) {
    fs::create_directories(dir_ + "/" + sub);
  }
  ca_ = dir_ + "/certs/ca.pem";

  Child certs;
  if (!certs.start({o_.standInExe, "--make-certs", dir_ + "/certs"}, std::nullopt,
                   dir_ + "/certs.log", error)) {
    return false;
  }
  // A timeout also ends up here, since a killed child has status -1.
  if (certs.wait(30000).status != 0) {
    *error = "making certificates failed: " + readText(dir_ + "/certs.log");
    return false;
  }

  // The job files: random bytes, on disk, read through once so that both
  // the host and curl find them in the page cache.
  for (const auto& [name, mib] : {std::pair<std::string, int>{"small.bin", 1}, {"big.bin", o_.bigMiB}}) {
    Child dd;
    const std::string path = dir_ + "/www/files/" + name;
    // With 1 MiB blocks, count is the size in MiB: small.bin gets 1 × 1,048,576 bytes, the same 1
    // << 20 that run() passes to job().
    if (!dd.start({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=" + std::to_string(mib),
                   "status=none"},
                  std::nullopt, dir_ + "/dd.log", error) ||
        dd.wait(600000).status != 0) {
      // A failed start has already set *error, while a failing dd has not; this relies on the
      // caller passing in an empty string.
      if (error->empty()) *error = "dd failed: " + readText(dir_ + "/dd.log");
      return false;
    }
  }
  // The directory holding this copy is the host's entire PATH (see hostEnvironment), so looking up
  // lp there finds the substitute.
  const std::string lp = dir_ + "/bin/lp";
  fs::copy_file(o_.fakeLp, lp, fs::copy_options::overwrite_existing);
  chmod(lp.c_str(), 0755);

  if (!standIn_.start({o_.standInExe, "--port", std::to_string(kStandInPort), "--cert",
                       dir_ + "/certs/server.pem", "--key", dir_ + "/certs/server.key"},
                      std::nullopt, dir_ + "/standin.log", error)) {
    return false;
  }
  if (!waitForPort(kStandInPort, 10000)) {
    *error = "the stand-in did not listen: " + readText(dir_ + "/standin.log");
    return false;
  }
  const std::string conf = dir_ + "/nginx/nginx.conf";
  writeText(conf, nginxConfig(dir_ + "/nginx", dir_ + "/www", dir_ + "/certs/server.pem",
                              dir_ + "/certs/server.key", ca_,
                              {kHttp2Port, kHttp1Port, kStandInPort}));
  // -e names the error log for the time before nginx has read its configuration.
  if (!nginx_.start({"nginx", "-c", conf, "-p", dir_ + "/nginx/", "-e", dir_ + "/nginx/error.log"},
                    std::nullopt, dir_ + "/nginx/out.log", error)) {
    return false;
  }
  if (!waitForPort(kHttp2Port, 10000) || !waitForPort(kHttp1Port, 10000)) {
    *error = "nginx did not listen: " + readText(dir_ + "/nginx/error.log");
    return false;
  }
  // Listens before it has an upstream; run() sets that before it starts a host.
  if (!relay_.start(kServicePort, error)) return false;
  relay_.setFirstRequestHook(
      [this](uint32_t connection, int64_t atNs) { onFirstRequest(connection, atNs); });

  admin_ = std::make_unique<StandInAdmin>("https://localhost:" + std::to_string(kStandInPort), ca_);
  if (!admin_->post("/admin/pairing-code?code=" + std::string(kToken), "", error)) return false;
  return true;
}

// This is meant as the child's whole environment, with nothing inherited. home_ and tmp_ are set
// by freshHome(), which has to run first.
std::map<std::string, std::string> Session::hostEnvironment() const {
  return {{"HOME", home_},
          {"PATH", dir_ + "/bin"},
          {"TMPDIR", tmp_},
          {"SSL_CERT_FILE", ca_},
          {"FAKE_LP_LOG", dir_ + "/lp.log"}};
}

// A home as a paired host leaves it: the installed program, and the
// configuration with the token.
bool Session::freshHome(std::string* error) {
  std::error_code ec;
  home_ = dir_ + "/home";
  tmp_ = dir_ + "/tmp";
  // Clears what an earlier run left, so that the second protocol does not start with the first
  // one's state.
  fs::remove_all(home_, ec);
  fs::remove_all(tmp_, ec);
  const std::string data = home_ + "/Library/Application Support/Tavrel";
  fs::create_directories(data);
  fs::create_directories(tmp_);
  // installedPath() is derived from home_, so home_ must be set by now, and its directory has to
  // match data above.
  fs::copy_file(o_.hostExe, installedPath(), fs::copy_options::overwrite_existing, ec);
  if (ec || chmod(installedPath().c_str(), 0700) != 0 ||
      !writeText(data + "/config.json", std::string("{\"token\":\"") + kToken + "\"}", 0600)) {
    *error = "cannot prepare " + home_ + ": " + ec.message();
    return false;
  }
  return true;
}

// Appends to the start figures, so one run adds o_.starts + 1 entries: with 5 quick starts, six.
// Anything other than "h2" selects the HTTP/1.1 listener.
bool Session::run(const std::string& protocol, RunFigures* f, std::string* error) {
  relay_.setUpstream(protocol == "h2" ? kHttp2Port : kHttp1Port);
  relay_.clearBursts();
  if (!freshHome(error)) return false;

  // Quick starts: the start-up alone, ended once the first claim is in.
  for (int i = 0; i < o_.starts; ++i) {
    Start s;
    if (!startHost(&s, error)) return false;
    // Destroying the Child stops the host; dropping the connections then makes the next start open
    // its own. Times are kept in milliseconds: 2,500,000 ns becomes 2.5.
    host_.reset();
    relay_.dropConnections();
    f->startWallMs.push_back(static_cast<double>(s.wallNs) / 1e6);
    f->startCpuMs.push_back(static_cast<double>(s.cpuNs) / 1e6);
  }

  // clearBursts() leaves the totals alone, so connections are counted as a difference: 5 before
  // and 7 after give 2. Taken here, it leaves out the quick starts.
  const uint32_t connectionsBefore = relay_.totals().connections;
  Start s;
  if (!startHost(&s, error)) return false;
  f->startWallMs.push_back(static_cast<double>(s.wallNs) / 1e6);
  f->startCpuMs.push_back(static_cast<double>(s.cpuNs) / 1e6);
  if (!idlePolls(f, error)) return false;
  if (!job("small.bin", 1 << 20, &f->small, error)) return false;
  settleDisk();
  // Widened before shifting: 2048 MiB is 2^31 bytes, one more than a 32-bit int can hold.
  if (!job("big.bin", int64_t{o_.bigMiB} << 20, &f->big, error)) return false;
  // Read before the Go client and curl run, so that their connections are not counted as the
  // host's.
  f->connections = relay_.totals().connections - connectionsBefore;
  // The host must be gone before the Go client starts, as both claim jobs from the same service.
  host_.reset();
  relay_.dropConnections();

  if (!o_.goClient.empty()) {
    if (!goDownload("small.bin", 1 << 20, &f->goSmall, error)) return false;
    settleDisk();
    if (!goDownload("big.bin", int64_t{o_.bigMiB} << 20, &f->goBig, error)) return false;
    relay_.dropConnections();
  }
  if (!curlDownload("small.bin", &f->curlSmall, error)) return false;
  settleDisk();
  if (!curlDownload("big.bin", &f->curlBig, error)) return false;
  relay_.clearBursts();
  return true;
}

}  // namespace tavrel::bench
