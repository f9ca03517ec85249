// A TLS 1.3 server of one profile: the X25519MLKEM768 group, ML-DSA-87
// certificates on both sides (the client's required, no chain checked), ALPN
// and the keying-material exporter. No tickets, PSK, early data or
// renegotiation; records are always full size.
//
// Server is the protocol without I/O: the peer's bytes go in through Feed, bytes
// for the peer come out of TakeOutput, so any byte stream can carry it (a
// socket, a tunnel stream, a coroutine's awaited reads and writes). Accept and
// Conn drive it over a blocking Stream.
//
// Threads: a Server or Conn is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::tls13 {

inline constexpr uint16_t VersionTLS13 = 0x0304;
inline constexpr uint16_t GroupX25519MLKEM768 = 0x11EC;
inline constexpr uint16_t SchemeMLDSA87 = 0x0906;
inline constexpr uint16_t AES128GCM = 0x1301;
inline constexpr uint16_t AES256GCM = 0x1302;
inline constexpr uint16_t ChaCha20Poly1305 = 0x1303;
inline constexpr size_t MaxPlaintext = 1 << 14;

enum class Alert : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  IllegalParameter = 47,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  MissingExtension = 109,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};
// The RFC's name ("handshake_failure"), or "alert N".
std::string AlertName(uint8_t alert);

// A connection that failed: the alert sent, or the one the peer sent.
struct AlertError : base::ErrorNode {
  uint8_t alert = 0;
  bool received = false;
  std::string what;
  std::string Text() const override;
};
const AlertError* AlertOf(const Error& e);

// What the connection check sees, once the client's certificates are known.
struct Negotiated {
  uint16_t version = 0;
  uint16_t group = 0;
  uint16_t suite = 0;
  std::string protocol;                   // empty when none is shared
  std::vector<std::string> certificates;  // the client's, DER, end-entity first
};

struct Config {
  std::string certificate;  // DER, sent as the only certificate
  // ML-DSA-87 signature with an empty context by the certificate's key.
  std::function<Result<std::string>(std::string_view message)> sign;
  std::vector<std::string> protocols;  // in order of preference
  // Runs inside the handshake: after the client's CertificateVerify verified, or
  // at once when there is no single ML-DSA-87 key to verify; always before the
  // client's Finished. An error ends the handshake with an alert (the one of an
  // AlertError in its chain, else handshake_failure) and is returned unchanged.
  std::function<Status(const Negotiated&)> check;
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Takes bytes from the peer, in any split. An error is final; the alert for
  // the peer is already in the output.
  Status Feed(std::string_view bytes);
  // Bytes to send, in order; empties the queue.
  std::string TakeOutput();
  // The same into buf, whose old storage (cleared) takes the next bytes, so a
  // steady writer allocates nothing.
  void TakeOutput(std::string& buf);
  // Whether there are bytes to send.
  bool Pending() const;

  bool Established() const;
  // The peer sent close_notify.
  bool PeerClosed() const;
  // Application data received so far; empties it.
  std::string TakeData();
  void TakeData(std::string& buf);
  bool HasData() const;

  // Protects application data (once established) into the output.
  Status Write(std::string_view data);
  // Sends a KeyUpdate and moves to the next write key; with requestPeer the
  // peer is asked to do the same.
  Status UpdateKeys(bool requestPeer);
  // Queues close_notify; nothing is written after it.
  void Close();

  // The keying-material exporter (RFC 8446 section 7.5), once established.
  Result<std::string> Export(std::string_view label, std::string_view context, size_t n) const;
  const Negotiated& Params() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// A blocking byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view bytes) = 0;
};

// A Stream over a connected socket, which stays the caller's. Writes never
// raise SIGPIPE.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

// A Server over a Stream after its handshake.
class Conn {
 public:
  // Runs the handshake. On failure the alert has been written; the caller closes
  // the stream.
  static Result<Conn> Accept(Stream& stream, Config config);

  // Up to n bytes of application data; 0 after the peer's close_notify.
  Result<size_t> Read(char* buf, size_t n);
  Status Write(std::string_view data);
  Status UpdateKeys(bool requestPeer);
  Status Close();
  Result<std::string> Export(std::string_view label, std::string_view context, size_t n) const {
    return server_.Export(label, context, n);
  }
  const Negotiated& Params() const { return server_.Params(); }

 private:
  Conn(Stream& stream, Server server) : stream_(&stream), server_(std::move(server)) {}
  Status Flush();
  Stream* stream_;
  Server server_;
  std::string out_;
  std::string data_;
  size_t dataAt_ = 0;
};

// The SubjectPublicKeyInfo (DER) of an X.509 certificate; a certificate that
// does not parse is "tls13: the certificate does not parse".
Result<std::string> CertificateKeyInfo(std::string_view der);

}  // namespace qm::tls13
