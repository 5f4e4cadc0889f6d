#include "e2e_nginx.h"

#include <unistd.h>

#include <sstream>

namespace tavrel::bench {

std::string nginxConfig(const std::string& dir, const std::string& www, const std::string& cert,
                        const std::string& key, const std::string& caFile, NginxPorts ports) {
  std::ostringstream c;
  // One template for both listeners, so that they differ in port and listen options alone.
  // HTTP/1.1 with an emptied Connection header is what lets nginx keep its upstream connections
  // open for reuse.
  auto server = [&](int port, const char* listenOptions) {
    c << "  server {\n"
      << "    listen 127.0.0.1:" << port << " " << listenOptions << ";\n"
      << "    ssl_certificate " << cert << ";\n"
      << "    ssl_certificate_key " << key << ";\n"
      << "    root " << www << ";\n"
      << "    location /api/ {\n"
      << "      proxy_pass https://standin;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "      proxy_set_header Host $host;\n"
      << "      proxy_ssl_verify on;\n"
      << "      proxy_ssl_trusted_certificate " << caFile << ";\n"
      << "      proxy_ssl_name localhost;\n"
      << "      proxy_ssl_session_reuse on;\n"
      << "    }\n"
      << "  }\n";
  };
  // Workers run as root when the benchmark does, so they can read its
  // private directory.
  if (geteuid() == 0) c << "user root;\n";
  // With the daemon off, nginx stays the process that was started, so its starter can signal and
  // wait for it. The http block opened here is closed after the servers.
  c << "worker_processes 1;\n"
    << "daemon off;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  include /etc/nginx/mime.types;\n"
    << "  default_type application/octet-stream;\n"
    << "  access_log " << dir << "/access.log;\n"
    << "  client_body_temp_path " << dir << "/body;\n"
    << "  proxy_temp_path " << dir << "/proxy;\n"
    << "  gzip on; gzip_min_length 20;\n"
    << "  gzip_types text/plain application/json application/pdf;\n"
    << "  upstream standin { server 127.0.0.1:" << ports.standIn << "; keepalive 8; }\n";
  server(ports.http2, "ssl http2");
  server(ports.http1, "ssl");
  c << "}\n";
  return c.str();
}

}  // namespace tavrel::bench
