// Transport: the channel beneath one RPC connection. Every message is whole and
// holds one frame. The loopback WebSocket and the relay's secure channel implement
// it. The connection calls Read from its reading task and Write/WriteAll from its
// writer task only, both coroutines on the connection's strand; Close may come
// from any thread, more than once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/ctx.hpp"

namespace qm::api {

namespace asio = boost::asio;

class Transport {
 public:
  virtual ~Transport() = default;
  // The next whole message; fails when the transport is closed, the peer went
  // away or ctx ended.
  virtual asio::awaitable<Result<std::string>> Read(Ctx ctx) = 0;
  // Sends one whole message; may wait; fails when ctx ends or the transport
  // fails. msg stays valid until the call completes.
  virtual asio::awaitable<Status> Write(Ctx ctx, std::string_view msg) = 0;
  // Closes at once without waiting for the peer; a pending Read then fails.
  virtual void Close() = 0;
};

// Optional: a transport that can send several messages in one go, in order.
class WritesAll {
 public:
  virtual ~WritesAll() = default;
  virtual asio::awaitable<Status> WriteAll(Ctx ctx, const std::vector<std::string_view>& msgs) = 0;
};

// Optional: a transport that knows whether the message its last Read returned had
// already been received with an earlier one, so that the next one may be there
// too (the reader then has no reason to let the writer go first). Asked by the
// reader, between its reads.
class ReadsAhead {
 public:
  virtual ~ReadsAhead() = default;
  virtual bool LastWasBuffered() const = 0;
};

// Optional: a transport that knows whether it reaches the host through the relay.
class ReportsRemote {
 public:
  virtual ~ReportsRemote() = default;
  virtual bool Remote() const = 0;
};

}  // namespace qm::api
