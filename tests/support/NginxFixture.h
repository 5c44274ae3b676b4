#pragma once
// nginx serving a folder on a loopback port, run as the test's user with a
// configuration, pid file, logs and temporary folders of its own in a
// temporary folder (never the system's service). Its access log, one line a
// request in a format of ours, tells which paths were requested how often.
//
// Stopped (SIGTERM, a fast shutdown) when the object goes.
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace nxr::test {

struct NginxOptions {
  int port = 0;                        // 0: a free port
  std::map<std::string, int> slowPaths{};  // exact path -> bytes per second for its answers
  // https with this certificate chain and key (PEM files); empty: plain http.
  std::string tlsCertificate{};
  std::string tlsKey{};
};

struct AccessEntry {
  std::string method, path;
  int status = 0;
  long long bytes = 0;        // body bytes sent
  long long connection = 0;   // serial number of the connection
};

class NginxFixture {
 public:
  explicit NginxFixture(std::string root, NginxOptions options = {})
      : root_(std::move(root)), port_(options.port ? options.port : FreePort()), tls_(!options.tlsCertificate.empty()) {
    const std::string d = dir_.Path();
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) dir_.MakeDir(std::string("tmp/") + sub);
    std::ostringstream c;
    c << "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // Only a master started by root reads `user`; the workers then stay the test's user too.
    if (::geteuid() == 0) c << "user " << UserName() << " " << GroupName() << ";\n";
    c << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log info;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  types { text/xml xml; }\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format nxr '$request_method $request_uri $status $body_bytes_sent $connection';\n"
      << "  access_log " << d << "/access.log nxr;\n"
      << "  client_body_temp_path " << d << "/tmp/body;\n"
      << "  proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n"
      << "  sendfile on;\n"
      << "  keepalive_requests 100000;\n"
      << "  keepalive_timeout 60s;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
      << "    root " << root_ << ";\n";
    if (tls_)
      c << "    ssl_certificate " << options.tlsCertificate << ";\n"
        << "    ssl_certificate_key " << options.tlsKey << ";\n";
    for (const auto& [path, rate] : options.slowPaths)
      c << "    location = " << path << " { limit_rate " << rate << "; }\n";
    c << "  }\n}\n";
    dir_.Write("nginx.conf", c.str());
    process_ = std::make_unique<Process>(
        FindProgram("nginx", "nginx-light"),
        std::vector<std::string>{"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
        std::map<std::string, std::string>{}, d + "/stderr.log");
    WaitListening(*process_, port_, "nginx", d + "/error.log");
  }
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  int Port() const { return port_; }
  // The address by IP; an https server's certificate names a host name (see Url).
  std::string BaseUrl() const { return Url("127.0.0.1"); }
  std::string Url(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  const std::string& Root() const { return root_; }

  // Requests logged so far (a request is logged when its answer is over).
  std::vector<AccessEntry> AccessLog() const {
    std::vector<AccessEntry> out;
    for (const auto& line : ReadLines(dir_ / "access.log")) {
      std::istringstream ss(line);
      AccessEntry e;
      if (ss >> e.method >> e.path >> e.status >> e.bytes >> e.connection) {
        e.path = e.path.substr(0, e.path.find('?'));
        out.push_back(e);
      }
    }
    return out;
  }
  int Requests(const std::string& path) const {
    int n = 0;
    for (const auto& e : AccessLog()) n += e.path == path;
    return n;
  }
  std::string ErrorLog() const { return ReadFileText(dir_ / "error.log"); }

 private:
  TempDir dir_;
  std::string root_;
  int port_;
  bool tls_;
  std::unique_ptr<Process> process_;
};

}  // namespace nxr::test
