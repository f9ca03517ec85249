// A loopback HTTP service scripted per test: each request is recorded (method,
// target, headers) and answered by a function with raw bytes, written as given
// (status lines, bodies, silence), plain or over TLS. The test CA and the
// server's certificate for 127.0.0.1 are made by the openssl program. Headers
// only; link OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lib/base/sync.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::testkit {

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

// A whole answer: status line, Content-Length and the body.
inline std::string Answer(std::string_view status, std::string_view body,
                          std::string_view type = "application/json", std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// A test certificate authority and a server certificate for 127.0.0.1 signed by it.
struct TestCA {
  TempDir dir{"qm-ca"};
  std::string caFile, certFile, keyFile;
  bool ok = false;
  TestCA() {
    caFile = dir / "ca.pem";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    const std::string d = dir.path;
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qm-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    ok = std::system(script.c_str()) == 0;
  }
};

class ScriptedServer {
 public:
  using Script = std::function<std::string(const SeenRequest&)>;

  // tls: the certificate and key files to serve with; empty: plain http.
  explicit ScriptedServer(Script script, std::string certFile = "", std::string keyFile = "")
      : script_(std::move(script)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client may leave before the answer is written
    if (!certFile.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Seen() {
    base::Lock l(mu_);
    return seen_;
  }
  // Answers now go unsent until the client gives up (the connection stays open).
  void Silent(bool on) { silent_ = on; }
  // Answers are written and then the connection stays open, silent, until the
  // client leaves or the server stops (headers, then nothing).
  void HoldAfter(bool on) { hold_ = on; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : int(::read(c, b, size_t(n))); };
    auto write = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        int k = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                    : int(::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (k <= 0) return;
        off += size_t(k);
      }
    };
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&p, 1, 5000) <= 0) break;
      int k = read(buf, sizeof buf);
      if (k <= 0) break;
      in.append(buf, size_t(k));
    }
    SeenRequest r;
    size_t eol = in.find("\r\n");
    std::string first = in.substr(0, eol);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 != std::string::npos && s2 > s1) {
      r.method = first.substr(0, s1);
      r.target = first.substr(s1 + 1, s2 - s1 - 1);
    }
    size_t at = eol == std::string::npos ? in.size() : eol + 2;
    while (at < in.size()) {
      size_t e = in.find("\r\n", at);
      if (e == std::string::npos || e == at) break;
      std::string line = in.substr(at, e - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
      }
      at = e + 2;
    }
    {
      base::Lock l(mu_);
      seen_.push_back(r);
    }
    if (!silent_) write(script_(r));
    if (silent_ || hold_) {
      // Hold the connection until the client leaves or the server stops.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && read(buf, sizeof buf) <= 0) break;
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, silent_{false}, hold_{false};
  std::thread thread_;
  base::Mutex mu_;
  std::vector<SeenRequest> seen_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::testkit
