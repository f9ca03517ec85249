// The remote command's endpoint on a busy machine: "/api/remote/pair", which
// finds the process at the other end of its connection and asks whether it
// runs in a host terminal, against "/api/remote/status", on a running host
// with one terminal open and 500 extra processes, each request on a fresh
// connection as the command makes it. Remote access is off, so pair ends with
// its answer that it is off once the terminal test has passed.
//
// The ratio is pair's p50 over status's (above 1: pair is slower). Goal: at most 3x.
#include <boost/beast/http.hpp>

#include "../common/host.hpp"

namespace {

using namespace qm::bench::host;
namespace http = beast::http;

// One POST of the command on a new connection, to the end of the answer, in
// microseconds; throws unless the answer is 200 with the expected text.
double Post(const Host& host, const std::string& command, const std::string& body, std::string_view expect) {
  auto t0 = Clock::now();
  net::io_context io;
  tcp::socket s(io);
  auto colon = host.addr.rfind(':');
  s.connect(tcp::endpoint(net::ip::make_address(host.addr.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(host.addr.substr(colon + 1)))));
  http::request<http::string_body> req(http::verb::post, "/api/remote/" + command, 11);
  req.set(http::field::host, host.addr);
  req.set(http::field::authorization, "Bearer " + host.token);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  double us = Micros(Clock::now() - t0);
  if (res.result_int() != 200 || res.body().find(expect) == std::string::npos)
    throw std::runtime_error(command + " answered " + std::to_string(res.result_int()) + ": " + res.body());
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  return us;
}

}  // namespace

int main() {
  return Main("bench_remotectl", [] {
    Home home;
    Env env(home.root, {"QUILLMERE_NO_OPEN=1"});
    Host host(home, env);
    Client c(host.addr, host.token);
    std::string term = c.Call("term.open", R"({"cols":80,"rows":24})");
    if (term.find("\"result\"") == std::string::npos) throw std::runtime_error("term.open: " + term);

    DevNull null;
    std::vector<pid_t> extra;
    for (int i = 0; i < 500; i++) extra.push_back(Spawn({"/bin/sleep", "300"}, env, null.fd, null.fd));
    struct Reaped {
      std::vector<pid_t>& pids;
      ~Reaped() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
      }
    } reaped{extra};

    const std::string pair = "{\"pid\":" + std::to_string(getpid()) + "}";
    for (int i = 0; i < 20; i++) Post(host, "status", "{}", "\"status\""), Post(host, "pair", pair, "remote access is off");
    std::vector<double> st, pr;
    for (int i = 0; i < 200; i++) {
      st.push_back(Post(host, "status", "{}", "\"status\""));
      pr.push_back(Post(host, "pair", pair, "remote access is off"));
    }
    double s50 = Quantile(st, 0.5), p50 = Quantile(pr, 0.5);
    std::printf("\"/api/remote/\" with one terminal and 500 extra processes (p50 of 200 each, interleaved)\n");
    std::printf("  %-8s %10s\n", "status", (std::to_string(s50 / 1000).substr(0, 5) + "ms").c_str());
    std::printf("  %-8s %10s %8.2fx status\n", "pair", (std::to_string(p50 / 1000).substr(0, 5) + "ms").c_str(),
                p50 / s50);
    std::printf("  goal: pair <= 3x status\n");
  });
}
