// "devices.list" of a full list (64 devices, each with its safety code against
// the machine's identity) over "/ws" of a running host, against "settings.get"
// on the same connection, interleaved. The ratio is the list's p50 over the
// settings' p50; the goal is at most 3.
#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "host/secure/identity.hpp"
#include "lib/base/base64.hpp"

namespace {

using namespace qm::bench::host;
using qm::bench::must;
using nlohmann::json;

// A list as the host writes it: keys as standard base64.
void writeDevices(const std::string& dataDir) {
  json devices = json::array();
  for (int i = 0; i < 64; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0xd0000000 + i);
    devices.push_back({{"id", id},
                       {"name", "Device " + std::to_string(i)},
                       {"role", i % 4 ? "watch" : "owner"},
                       {"mldsa", qm::base::Base64(std::string(2592, char('a' + i % 26)) + std::to_string(i))},
                       {"ed25519", qm::base::Base64(std::string(31, char(i)) + char(i * 7))},
                       {"addedAt", "2026-03-01T10:00:00Z"},
                       {"verifiedAt", "2026-03-01T10:00:05Z"},
                       {"lastSeen", "2026-03-02T08:00:00Z"},
                       {"addedBy", "shell"},
                       {"verifiedBy", "shell"},
                       {"routeId", std::string("route-") + id},
                       {"routeHash", std::string("hash-") + id}});
  }
  Write(dataDir + "/devices.json", json{{"devices", devices}}.dump(2));
}

}  // namespace

int main() {
  return Main("bench_devices", [] {
    Home home;
    writeDevices(home.data);
    must(bool(qm::secure::EnsureHostIdentity(home.data)), "identity");
    Env env(home.root);
    Host host(home, env);
    Client c(host.addr, host.token);
    json list = Result(c, "devices.list", json::object());
    must(list["devices"].size() == 64 && list["devices"][0]["safetyCode"].size() == 8, "a full list with codes");
    auto time = [&](const char* method) {
      auto t0 = Clock::now();
      c.Call(method, "{}");
      return Micros(Clock::now() - t0);
    };
    for (int i = 0; i < 50; ++i) time("devices.list"), time("settings.get");
    std::vector<double> ls, ss;
    for (int i = 0; i < 500; ++i) {
      ss.push_back(time("settings.get"));
      ls.push_back(time("devices.list"));
    }
    double l50 = Quantile(ls, 0.5), s50 = Quantile(ss, 0.5);
    size_t listBytes = c.Call("devices.list", "{}").size(), settingsBytes = c.Call("settings.get", "{}").size();
    std::printf("devices.list of 64 devices (%zu bytes): %.1f us; settings.get (%zu bytes): %.1f us; ratio %.2f (goal <= 3)\n",
                listBytes, l50, settingsBytes, s50, l50 / s50);
  });
}
