// Private instances of real servers for the remote-input tests: a test CA
// and server certificates made with openssl, and nginx serving a folder
// over http and https on free ports of 127.0.0.1, with an access log of
// connection, method, range and status.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace remotetest {

// A port nothing listens on at the moment of asking.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A child process killed with the object.
class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> args, const std::string& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A helper script that writes its port to a file once it listens.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<std::string> args) {
    portFile_ = dir_ / "port";
    args.push_back(portFile_);
    args.push_back(dir_ / "log");
    child_ = Child(args, dir_ / "stderr.log");
    for (int i = 0; i < 1000 && child_.started() && !testutil::exists(portFile_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = testutil::readFile(portFile_);
  }
  bool ready() const { return !port_.empty(); }
  int port() const { return ready() ? std::stoi(port_) : -1; }
  std::string log() const { return testutil::readFile(dir_ / "log"); }
  std::string errors() const { return testutil::readFile(dir_ / "stderr.log"); }

 private:
  testutil::TempDir dir_;
  std::string portFile_, port_;
  Child child_;
};

// Waits until something listens on the port (at most 10 s).
inline bool waitForPort(int port) {
  for (int i = 0; i < 1000; ++i) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A certificate signed by the test CA for the given names (DNS: or IP:
// entries of subjectAltName); files NAME.pem and NAME.key in dir, the CA
// (ca.pem) made there first when absent.
inline bool makeCertificates(const std::string& dir, const std::string& name, const std::string& altNames) {
  const std::string q = testutil::quote(dir);
  std::string script =
      "cd " + q + " && "
      "{ [ -f ca.pem ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=vq-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign; } && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
      ".csr -subj /CN=" + name + " && "
      "printf 'subjectAltName=" + altNames + "\\nbasicConstraints=CA:FALSE\\n' > " + name + ".ext && "
      "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
      ".pem -extfile " + name + ".ext";
  int status = -1;
  testutil::shell("( " + script + " ) >/dev/null 2>&1", &status);
  return status == 0;
}

// Starts nginx with the given server blocks, its files and logs in dir;
// the access log has "connection method path range status" per request
// ("-" for no range).
inline Child startNginx(const std::string& dir, const std::string& servers) {
  std::string user;
  if (geteuid() == 0) user = "user root;\n";  // workers must read the test's private folders
  const std::string& d = dir;
  testutil::writeFile(
      d + "/nginx.conf",
      user + "daemon off;\nworker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
          "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
          "  log_format probe '$connection $request_method $uri $http_range $status';\n"
          "  access_log " + d + "/access.log probe;\n"
          "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
          "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
          "  scgi_temp_path " + d + "/scgi;\n  keepalive_requests 10000;\n" + servers + "}\n");
  return Child({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, d + "/stderr.log");
}

// nginx serving `root` over http and https (certificate for localhost from
// the CA in certDir, chosen by the server name; default.pem otherwise) with keep-alive, answering 403 under /forbidden/ on
// http.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& certDir) {
    httpPort_ = freePort();
    httpsPort_ = freePort();
    child_ = startNginx(
        dir_.path(),
        "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort_) + ";\n    root " + root + ";\n"
        "    location /forbidden/ { return 403; }\n  }\n"
        // The default server of the https port shows another certificate:
        // only a client that sends the server name reaches localhost's.
        "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl default_server;\n"
        "    ssl_certificate " + certDir + "/default.pem;\n    ssl_certificate_key " + certDir +
            "/default.key;\n    return 421;\n  }\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl;\n    server_name localhost;\n"
        "    root " + root + ";\n"
        "    ssl_certificate " + certDir + "/localhost.pem;\n    ssl_certificate_key " + certDir +
            "/localhost.key;\n  }\n");
    ready_ = child_.started() && waitForPort(httpPort_) && waitForPort(httpsPort_);
  }
  bool ready() const { return ready_; }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  std::string https() const { return "https://localhost:" + std::to_string(httpsPort_); }
  int httpsPort() const { return httpsPort_; }
  std::string errors() const { return testutil::readFile(dir_ / "error.log") + testutil::readFile(dir_ / "stderr.log"); }
  // Access-log lines written so far, then emptied; nginx writes each line
  // when its request ends.
  std::vector<std::vector<std::string>> takeLog() {
    auto lines = testutil::lines(testutil::readFile(dir_ / "access.log"));
    testutil::writeFile(dir_ / "access.log", "");
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : lines) out.push_back(testutil::fields(l, ' '));
    return out;
  }

 private:
  testutil::TempDir dir_;
  int httpPort_, httpsPort_;
  Child child_;
  bool ready_ = false;
};

// The object stores' TLS front: nginx on one port with a certificate (from
// the CA in certDir, file stores.pem) for the S3 and OSS virtual hosts,
// passing S3 hosts to one local port and OSS hosts to another.
class StoreFront {
 public:
  StoreFront(const std::string& certDir, int s3Port, int ossPort) {
    port_ = freePort();
    auto server = [&](const char* names, int to) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n    server_name " + names +
             ";\n    ssl_certificate " + certDir + "/stores.pem;\n    ssl_certificate_key " + certDir +
             "/stores.key;\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(to) +
             ";\n      proxy_set_header Host $http_host;\n      proxy_http_version 1.1;\n"
             "      proxy_buffering off;\n    }\n  }\n";
    };
    child_ = startNginx(dir_.path(), server("*.s3.us-east-1.amazonaws.com", s3Port) +
                                         server("*.oss-cn-hangzhou.aliyuncs.com", ossPort));
    ready_ = child_.started() && waitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string errors() const { return testutil::readFile(dir_ / "error.log") + testutil::readFile(dir_ / "stderr.log"); }

 private:
  testutil::TempDir dir_;
  int port_;
  Child child_;
  bool ready_ = false;
};

// A forwarding proxy of one of three kinds on a free port of 127.0.0.1:
// squid (HTTP CONNECT, Basic authentication from an htpasswd file), dante
// (SOCKS5 without authentication) or microsocks (SOCKS5 with user name and
// password).  url() is the value for http_proxy.
class Proxy {
 public:
  enum Kind { kSquid, kDante, kMicrosocks };
  Proxy(Kind kind, const std::string& user, const std::string& password) : kind_(kind), user_(user), password_(password) {
    port_ = freePort();
    const std::string d = dir_.path();
    const std::string port = std::to_string(port_);
    // Servers started as root hand their work to unprivileged users, who
    // must reach the logs and the password file.
    chmod(d.c_str(), 0777);
    if (kind == kSquid) {
      int status = -1;
      testutil::shell("htpasswd -bc " + testutil::quote(d + "/htpasswd") + " " + testutil::quote(user) + " " +
                          testutil::quote(password) + " >/dev/null 2>&1",
                      &status);
      chmod((d + "/htpasswd").c_str(), 0644);
      testutil::writeFile(dir_ / "squid.conf",
                          "http_port 127.0.0.1:" + port + "\npid_filename " + d + "/squid.pid\ncache_log " + d +
                              "/cache.log\naccess_log " + d + "/access.log\ncoredump_dir " + d +
                              "\ncache deny all\nshutdown_lifetime 0 seconds\n"
                              "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/htpasswd\n"
                              "auth_param basic realm vq-test\nacl authed proxy_auth REQUIRED\n"
                              "http_access allow authed\nhttp_access deny all\n");
      child_ = Child({"squid", "-N", "-f", d + "/squid.conf"}, d + "/stderr.log");
    } else if (kind == kDante) {
      testutil::writeFile(dir_ / "danted.conf",
                          "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = " + port +
                              "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                              "user.privileged: root\nuser.unprivileged: nobody\n"
                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
      child_ = Child({"danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid"}, d + "/stderr.log");
    } else {
      child_ = Child({"microsocks", "-i", "127.0.0.1", "-p", port, "-u", user, "-P", password}, d + "/stderr.log");
    }
    ready_ = child_.started() && waitForPort(port_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return url(user_, password_); }
  // The same proxy named with other credentials.
  std::string url(const std::string& user, const std::string& password) const {
    std::string auth = kind_ == kDante ? "" : user + ":" + password + "@";
    return std::string(kind_ == kSquid ? "http://" : "socks5://") + auth + "127.0.0.1:" + std::to_string(port_);
  }
  std::string errors() const { return testutil::readFile(dir_ / "stderr.log") + testutil::readFile(dir_ / "cache.log"); }

 private:
  testutil::TempDir dir_;
  Kind kind_;
  std::string user_, password_;
  int port_;
  Child child_;
  bool ready_ = false;
};

}  // namespace remotetest
