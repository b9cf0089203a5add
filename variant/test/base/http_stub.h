// A scripted HTTP server for the HTTP client's tests: http_stub.py run on
// 127.0.0.1 with a list of actions, and the request heads it received.
//
//   StubServer server({send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
//   initGetRequest(req, server.url("/x"));
//   ... server.requests()[0].head starts "GET /x HTTP/1.1"
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace httpstub {

using Json = nlohmann::json;

inline Json send(const std::string& text, bool close = false) { return Json{{"send", text}, {"close", close}}; }
inline Json stall() { return Json{{"stall", true}}; }
// A deterministic object served by ranges; faults by name (see http_stub.py).
inline Json object(int64_t size, Json faults = Json::object(), bool repeat = true) {
  faults["size"] = size;
  return Json{{"object", faults}, {"repeat", repeat}};
}
inline Json proxyAnswer(const std::string& text) { return Json{{"proxy", text}}; }

// Byte i of the stub's objects.
inline char objectByte(int64_t i) { return char((i * 7 + i / 251) % 256); }

struct Received {
  int conn;
  std::string head;
};

class StubServer {
 public:
  explicit StubServer(std::initializer_list<Json> actions, bool repeatLast = false) {
    const std::string script = dir_ / "script.json";
    testutil::writeFile(script, Json{{"actions", Json::array_t(actions)}, {"repeat_last", repeatLast}}.dump());
    portFile_ = dir_ / "port";
    logFile_ = dir_ / "log";
    const std::string stub = (std::filesystem::path(__FILE__).parent_path() / "http_stub.py").string();
    std::vector<std::string> args{"/usr/bin/python3", stub, script, portFile_, logFile_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 1000 && !testutil::exists(portFile_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = testutil::readFile(portFile_);
  }
  ~StubServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  std::vector<Received> requests() const {
    std::vector<Received> out;
    for (const std::string& line : testutil::lines(testutil::readFile(logFile_))) {
      Json j = Json::parse(line);
      out.push_back({j["conn"].get<int>(), j["head"].get<std::string>()});
    }
    return out;
  }
  // The number of distinct connections the requests came on.
  int connections() const {
    int most = 0;
    for (const Received& r : requests()) most = std::max(most, r.conn);
    return most;
  }

 private:
  testutil::TempDir dir_;
  std::string portFile_, logFile_, port_;
  pid_t pid_ = -1;
};

// The value of a header in a logged request head ("" when absent).
inline std::string headerOf(const std::string& head, const std::string& name) {
  for (const std::string& line : testutil::lines(head)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r')) v.pop_back();
      return v;
    }
  }
  return "";
}

}  // namespace httpstub
