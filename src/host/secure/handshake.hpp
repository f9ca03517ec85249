// The host's side of a device's handshake: TLS 1.3 with the hybrid group and an
// ML-DSA-87 certificate each side, then a binding record from each side that
// ties the TLS session to the parties' Ed25519 keys, then, on a regular
// channel, admission by the device list and a status record.
//
// A stranger learns nothing about the list: Known is asked only once the
// device has proved it holds the certificate's key, inside the handshake.
//
// Threads: a Host is safe for concurrent Accepts; its slot pools never wait.
// It owns one timer thread for handshake deadlines, joined when it goes; the
// channels it made hold what they need of it and may outlive it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/secure/conn.hpp"
#include "host/secure/identity.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"

namespace qm::secure {

// "owner" or "watch"; empty on a pairing channel.
using Role = std::string;

struct Admission {
  bool Verified = false;  // false: listed but still pending
  Role role;
  std::function<void()> Release;  // when the channel closes, or none
};

// The device list as the handshake needs it.
class Devices {
 public:
  virtual ~Devices() = default;
  // Admits a device presenting these keys on a regular channel; closer cuts the
  // channel's stream (revocation).
  virtual Result<Admission> Admit(const PublicKeys& keys, std::function<void()> closer) = 0;
  // The listed Ed25519 key of a device with this ML-DSA-87 key, verified or pending.
  virtual std::optional<std::string> Known(std::string_view mldsa) = 0;
};

enum class Reason {
  Busy,
  Timeout,
  Handshake,
  TLSVersion,
  TLSGroup,
  TLSSuite,
  ALPN,
  Certificate,
  UnknownKey,
  NoPairing,
  Binding,
  StatedKey,
  DeviceList,
};
// The word of the audit log and the error's text: "busy", "tls_version", ….
std::string_view ReasonWord(Reason r);

// Why a device was turned away: "secure: refused: <reason>[: <err>]".
struct Refusal : base::ErrorNode {
  secure::Reason Reason = secure::Reason::Handshake;
  std::string Claimed;  // the ML-DSA-87 key the device presented, once it did
  Error Err;
  std::string Text() const override;
  std::vector<Error> Causes() const override;
};
const Refusal* RefusalOf(const Error& e);

// "secure: bad binding", wrapped by every binding error.
const Error& ErrBadBinding();
// "secure: the device is not verified yet".
const Error& ErrNotVerified();

struct Accepted {
  std::unique_ptr<Conn> conn;
  Role role;
};

class Host {
 public:
  struct Options {
    const Identity* identity = nullptr;
    std::shared_ptr<Devices> devices;
    // The open pairing link's deadline, or none (then pairing by link is never offered).
    std::function<std::pair<base::SysTime, bool>()> pairing;
    Timing timing;
    Duration bindTimeout{};  // 0: 10 s
    const base::Clock* clock = nullptr;  // none: the system's
  };
  explicit Host(Options o);
  ~Host();

  // The handshake over a tunnel stream; on failure the stream is closed and the
  // error is a Refusal or ErrNotVerified.
  Result<Accepted> Accept(const base::Ctx& ctx, std::shared_ptr<RawStream> stream);
  // For an e-mail pairing tunnel, whose keys the relay stated.
  Result<Accepted> AcceptStated(const base::Ctx& ctx, std::shared_ptr<RawStream> stream, const Fingerprint& stated);

  // Whether a pairing link is open now, and its deadline.
  std::pair<base::SysTime, bool> pairingOpen() const;

  struct Pools;

 private:
  Result<Accepted> accept(const base::Ctx& ctx, std::shared_ptr<RawStream> stream, const Fingerprint* stated);
  Options o_;
  const base::Clock& clock_;
  std::shared_ptr<Pools> pools_;
  std::unique_ptr<Timers> timers_;
};

// A device's double signature, as grants carry it: ML-DSA-87 with an empty
// context and plain Ed25519, both over the message.
bool VerifyGrant(std::string_view mldsaKey, std::string_view ed25519Key, std::string_view message,
                 std::string_view mldsaSig, std::string_view ed25519Sig);

namespace detail {
// The signed bytes of a binding: six length-prefixed fields.
std::string bindingMessage(std::string_view role, std::string_view protocol, std::string_view exporter,
                           std::string_view hostCert, std::string_view deviceCert);
bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view sig);
}  // namespace detail

}  // namespace qm::secure
