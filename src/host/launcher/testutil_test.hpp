// Test helpers: a private temporary folder, environment changes undone at the
// end, fake programs that record how they were called, and a host stand-in that
// answers the host proof on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/state/state.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::launcher::testing {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qm-launcher-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Sets variables for the life of the object and puts the old values back.
class Env {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~Env() {
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A shell script at path that appends each argument on a line of its own to
// record, then a line "." (one call ended), and its environment to record.env;
// then runs the extra shell lines.
inline void FakeProgram(const std::string& path, const std::string& record, const std::string& extra = "") {
  WriteFile(path,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record + "'; done\n"
            "printf '.\\n' >> '" + record + "'\n"
            "/usr/bin/env >> '" + record + ".env'\n" + extra,
            0755);
}

// The calls a fake program recorded: each call's arguments.
inline std::vector<std::vector<std::string>> Calls(const std::string& record) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> cur;
  std::istringstream in(ReadAll(record));
  for (std::string line; std::getline(in, line);) {
    if (line == ".") {
      calls.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return calls;
}

// Waits (polling) until a condition holds, within a generous limit.
using testkit::Eventually;

// Answers the host proof for a token on 127.0.0.1, one request per connection,
// and records itself in the data folder's "host.json" when started.
class FakeHost {
 public:
  explicit FakeHost(std::string token) : token_(std::move(token)) {}
  ~FakeHost() { Stop(); }

  bool Start(const std::string& dir) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
    return bool(state::WriteHost(dir, Addr(), port_, token_, ::getpid()));
  }
  void Stop() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
      fd_ = -1;
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Page() const { return "http://" + Addr() + "/#token=" + token_; }
  int Probes() const { return probes_; }
  // The first line of every request that was not a probe.
  std::vector<std::string> Visits() {
    std::lock_guard g(mu_);
    return visits_;
  }

 private:
  void serve() {
    auto proof = state::ProofHandler(token_);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string challenge;
      std::istringstream in(req);
      for (std::string line; std::getline(in, line);) {
        std::string lower = line;
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.rfind("x-quillmere-challenge:", 0) == 0) {
          challenge = line.substr(22);
          while (!challenge.empty() && (challenge.front() == ' ')) challenge.erase(0, 1);
          while (!challenge.empty() && (challenge.back() == '\r' || challenge.back() == ' ')) challenge.pop_back();
        }
      }
      std::string first = req.substr(0, req.find("\r\n"));
      state::HTTPAnswer ans;
      if (first.rfind("GET /quillmere/host-proof ", 0) == 0) {
        ++probes_;
        ans = proof("GET", challenge);
      } else {
        // The page: it tells where it was opened, fragment and all.
        {
          std::lock_guard g(mu_);
          visits_.push_back(first);
        }
        ans.status = 200;
        ans.headers = {{"Content-Type", "text/html"}};
        ans.body =
            "<html><body><script>var x = new XMLHttpRequest(); x.open('GET', '/seen?' + location.hash.slice(1), "
            "false); x.send();</script></body></html>";
      }
      std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " X\r\n";
      for (auto& [k, v] : ans.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\nConnection: close\r\n\r\n" + ans.body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::string token_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> probes_{0};
  std::mutex mu_;
  std::vector<std::string> visits_;
};

}  // namespace qm::launcher::testing
