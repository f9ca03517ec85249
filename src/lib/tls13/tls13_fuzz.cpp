// The server fed whatever the fuzzer makes, at three depths. The first byte
// picks one:
//   0: records from the start (the ClientHello path), fed in chunks of a size
//      the byte also gives;
//   1: after our flight, handshake bytes protected under the client's key
//      (its Certificate, CertificateVerify, Finished);
//   2: after the handshake, records of (type, 2-byte length, content), each
//      protected under the client's application key.
#include <cstddef>
#include <cstdint>

#include "lib/tls13/test_fixture.hpp"
#include "lib/tls13/tls13.hpp"

using namespace qm::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Our signature is never checked here; a real one would cost most of the run.
  Config cfg = testing::HostConfig();
  cfg.sign = [](std::string_view) -> qm::Result<std::string> { return std::string(4627, '\x01'); };
  Server server(cfg);
  switch (pick % 3) {
    case 0: {
      size_t step = 1 + pick / 3 * 97;
      for (size_t i = 0; i < in.size(); i += step)
        if (!server.Feed(in.substr(i, step))) break;
      break;
    }
    case 1: {
      testing::Client client;
      if (!server.Feed(client.Hello()) || !client.ServerFlight(server.TakeOutput())) __builtin_trap();
      for (size_t i = 0; i < in.size(); i += MaxPlaintext)
        if (!server.Feed(client.Sealed(22, in.substr(i, MaxPlaintext)))) break;
      break;
    }
    default: {
      testing::Client client;
      if (!server.Feed(client.Hello()) || !client.ServerFlight(server.TakeOutput())) __builtin_trap();
      if (!server.Feed(client.SecondFlight()) || !server.Established()) __builtin_trap();
      while (in.size() >= 3) {
        uint8_t type = uint8_t(in[0]);
        size_t n = std::min<size_t>((uint8_t(in[1]) << 8) | uint8_t(in[2]), in.size() - 3);
        n = std::min(n, MaxPlaintext);
        auto content = in.substr(3, n);
        in.remove_prefix(3 + n);
        if (!server.Feed(client.Sealed(type, content))) break;
        (void)server.Write(server.TakeData());
      }
      break;
    }
  }
  (void)server.TakeOutput();
  return 0;
}
