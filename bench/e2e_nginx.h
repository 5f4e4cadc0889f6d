// nginx in front of the stand-in print service, as the end-to-end benchmark
// runs it: two TLS listeners (HTTP/2 offered, and HTTP/1.1 only) that serve
// the job files themselves and pass /api/ on to the stand-in.
#pragma once

#include <string>

namespace tavrel::bench {

struct NginxPorts {
  int http2 = 0;      // TLS, HTTP/2 and HTTP/1.1 offered
  int http1 = 0;      // TLS, HTTP/1.1 only
  int standIn = 0;    // where /api/ goes
};

// nginx.conf for dir (logs, pid, temporary files), www as the root for
// static files, /api/ passed on to the stand-in over kept TLS connections.
std::string nginxConfig(const std::string& dir, const std::string& www, const std::string& cert,
                        const std::string& key, const std::string& caFile, NginxPorts ports);

}  // namespace tavrel::bench
