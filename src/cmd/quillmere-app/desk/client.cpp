/*
 * Talks to the host over a WebSocket driven by one thread of its own, while callers wait on other
 * threads. Dial connects, starts the read loop and sends hello. CallRaw registers an ID in
 * waiting_, queues the request and sleeps until read stores the answer; events go into a bounded
 * queue that NextEvent takes from and Sessions follows. mu_ guards what the two sides share, and
 * cv_ is notified after an answer, an event or the end. A failed read or an undecodable message
 * goes to finish, which wakes the waiters and makes later calls fail.
 */
#include "cmd/quillmere-app/desk/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "lib/base/gofmt.hpp"
#include "lib/base/log.hpp"
#include "lib/http/addr.hpp"
#include "proto/frame.hpp"

namespace qm::desk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// A control message from the host: an answer or an event.
struct Incoming {
  uint64_t ID = 0;
  json::RawJSON Result;
  std::optional<proto::Error> Error;
  std::string Event;
  json::RawJSON Data;
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &Incoming::ID, O), json::Field("result", &Incoming::Result, O),
                      json::Field("error", &Incoming::Error, O), json::Field("event", &Incoming::Event, O),
                      json::Field("data", &Incoming::Data, O)};
  }
};

Error errorOf(const proto::Error& e) { return base::Coded(e.Code, e.Message, e.Detail, e.Reason); }

Error netError(const beast::error_code& ec) { return base::New(ec.message()); }

}  // namespace

std::optional<std::string> tokenIn(std::string_view fragment) {
  auto q = boost::urls::parse_query(fragment);
  if (!q) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;  // a query string's "+" is a space
  for (auto p : *q) {
    // The first token decides: token=a&token=b gives a, and token=&token=b gives nothing.
    if (p.key.decode(opts) != "token") continue;
    std::string v = p.value.decode(opts);
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The query has to stand before the fragment, so /#token=t becomes /?window=app#token=t.
std::string AppURL(std::string_view page) {
  auto hash = page.find('#');
  if (hash == std::string_view::npos) return std::string(page) + "?window=app";
  return std::string(page.substr(0, hash)) + "?window=app" + std::string(page.substr(hash));
}

Client::Client() : work_(asio::make_work_guard(io_)), ws_(io_) {}

Client::~Client() {
  // Close makes a pending read fail, dropping the work guard lets run return once its handlers are
  // done, and the join keeps the members alive until then. This must not happen on the
  // connection's own thread, which cannot join itself.
  Close();
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Client>> Client::Dial(const Ctx& ctx, std::string_view page,
                                             const std::string& clientVersion) {
  auto u = boost::urls::parse_uri(page);
  if (!u) return Fail(base::New(u.error().message()));
  std::string hostPort(u->encoded_host_and_port());
  auto hp = http::SplitHostPort(hostPort);
  // Checked before a socket is opened, because the handshake carries the token. An address without
  // a port fails here too; no default is assumed.
  if (!hp || hp->port.empty() || !http::LoopbackIP(hp->host)) {
    return Fail(base::Errorf("%s is not on this machine, and the token goes nowhere else", hostPort));
  }
  std::optional<std::string> token;
  if (u->has_fragment()) token = tokenIn(u->encoded_fragment());
  if (!token) return Fail(base::New("Quillmere's address has no token"));

  std::unique_ptr<Client> c(new Client());
  {
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->host, ec), 0);
    if (!ec) {
      ep.port(static_cast<uint16_t>(std::stoul(hp->port)));
      // The handshake runs on the connection's thread so the context can cut it short.
      base::Event shook;
      beast::error_code hsErr;
      const std::string origin = "http://" + hostPort;
      const std::string protocols = "quillmere.v1, token." + *token;
      // The token travels as a second entry of the subprotocol header, next to the protocol's
      // name. The decorator has to be set before the handshake, which applies it to the request.
      c->ws_.set_option(websocket::stream_base::decorator([origin, protocols](websocket::request_type& r) {
        r.set(beast::http::field::origin, origin);
        r.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
      Client* raw = c.get();
      raw->ws_.next_layer().async_connect(ep, [raw, hostPort, &hsErr, shook](beast::error_code e) mutable {
        if (e) {
          hsErr = e;
          shook.Set();
          return;
        }
        raw->ws_.async_handshake(hostPort, "/ws", [&hsErr, shook](beast::error_code e2) mutable {
          hsErr = e2;
          shook.Set();
        });
      });
      c->thread_ = std::thread([raw] { raw->io_.run(); });
      if (!shook.Wait(ctx)) {
        c->Close();
        // The handlers write hsErr, which lives on this stack, so even a cancelled Dial waits for
        // them; Close above makes the pending step fail.
        shook.Wait(Ctx::Background());
        return Fail(base::Errorf("connecting to Quillmere: %w", ctx.Err()));
      }
      ec = hsErr;
    }
    if (ec) return Fail(base::Errorf("connecting to Quillmere: %w", netError(ec)));
  }
  c->ws_.binary(true);
  c->ws_.read_message_max(ReadLimit);
  // The read loop has to run before hello is sent, since it delivers the answer that Call waits
  // for. Posting it keeps the reads on the connection's thread.
  asio::post(c->io_, [raw = c.get()] { raw->read(); });

  proto::HelloParams hp2;
  hp2.Major = 1;
  hp2.Minor = 20;
  hp2.ClientVersion = clientVersion;
  if (auto s = c->Call(ctx, "hello", hp2, &c->hello_); !s) {
    c->Close();
    return Fail(s.error());
  }
  return c;
}

void Client::read() {
  ws_.async_read(in_, [this](beast::error_code ec, size_t) {
    if (ec) return finish(netError(ec));
    std::string msg = beast::buffers_to_string(in_.data());
    // async_read appends to the buffer, so without this the next message would follow the old
    // bytes.
    in_.consume(in_.size());
    auto f = proto::Decode(msg);
    if (!f) return finish(f.error());
    if (f->Type != proto::TypeControl) return read();
    auto rec = json::Decode<Incoming>(f->Payload.view());
    if (!rec) return finish(rec.error());
    // A message with an event name is an event; otherwise the ID picks the waiting call. An answer
    // whose call has given up finds no entry and is dropped.
    if (!rec->Event.empty()) {
      base::Lock l(mu_);
      if (events_.size() < EventRoom) {
        events_.push_back(proto::Notification{std::move(rec->Event), std::move(rec->Data)});
      } else {
        stale_ = true;
      }
    } else {
      base::Lock l(mu_);
      auto it = waiting_.find(rec->ID);
      if (it != waiting_.end()) {
        proto::Response r;
        r.ID = rec->ID;
        r.Result = std::move(rec->Result);
        r.Error = std::move(rec->Error);
        it->second = std::move(r);
      }
    }
    cv_.notify_all();
    read();
  });
}

void Client::finish(Error e) {
  {
    base::Lock l(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = base::Errorf("the connection to Quillmere ended: %w", e);
  }
  done_.Set();
  cv_.notify_all();
  for (auto& o : out_) o.done(e);
  out_.clear();
}

void Client::writeNext() {
  // One write runs at a time, as the stream allows no second one; the handler starts the next.
  // writing_ and out_ are used on the connection's thread and so need no lock.
  if (writing_ || out_.empty()) return;
  writing_ = true;
  ws_.async_write(asio::buffer(out_.front().msg), [this](beast::error_code ec, size_t) {
    writing_ = false;
    if (out_.empty()) return;  // dropped when the connection ended
    auto done = std::move(out_.front().done);
    out_.pop_front();
    done(ec ? netError(ec) : Error());
    writeNext();
  });
}

Status Client::CallRaw(const Ctx& ctx, const std::string& method, std::string params, std::string* result) {
  uint64_t id;
  {
    base::Lock l(mu_);
    if (err_) return Fail(err_);
    id = ++nextID_;
    // Registered before the request is sent, so that a fast answer finds its entry.
    waiting_.emplace(id, std::nullopt);
  }
  struct Forget {
    Client* c;
    uint64_t id;
    ~Forget() {
      base::Lock l(c->mu_);
      c->waiting_.erase(id);
    }
  } forget{this, id};

  proto::Request req;
  req.ID = id;
  req.Method = method;
  req.Params.text = std::move(params);
  std::string payload = json::Encode(req);
  auto frame = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(payload)});
  if (!frame) return Fail(base::Errorf("%s: %w", method, frame.error()));

  // The write's outcome comes back on the connection's thread.
  auto wrote = std::make_shared<std::pair<base::Event, Error>>();
  // wrote is shared with the handler, because the caller may return at its context's end before
  // the handler has run.
  asio::post(io_, [this, msg = std::move(*frame), wrote]() mutable {
    bool ended;
    {
      base::Lock l(mu_);
      ended = ended_;
    }
    if (ended) {
      wrote->second = base::New("the connection has ended");
      wrote->first.Set();
      return;
    }
    out_.push_back(Out{std::move(msg), [wrote](Error e) {
                         wrote->second = std::move(e);
                         wrote->first.Set();
                       }});
    writeNext();
  });
  // Giving up here does not take the request back; it may still be sent, and its answer is then
  // dropped.
  if (!wrote->first.Wait(ctx)) return Fail(ctx.Err());
  if (wrote->second) return Fail(base::Errorf("%s: %w", method, wrote->second));

  auto wake = ctx.OnDone([this] {
    // Taking mu_ puts the notify either before the waiter's check of ctx.Done() or after it
    // sleeps; without the lock it could fall between the two and be lost.
    base::Lock l(mu_);
    cv_.notify_all();
  });
  // Declared after forget so that it is released first; forget's destructor locks mu_ again.
  base::UniqueLock l(mu_);
  for (;;) {
    auto& slot = waiting_[id];
    // Looked at before err_, so an answer that came before the connection ended still counts.
    if (slot) {
      proto::Response r = std::move(*slot);
      l.unlock();
      if (r.Error) return Fail(base::Errorf("%s: %w", method, errorOf(*r.Error)));
      if (result) *result = std::move(r.Result.text);
      return {};
    }
    if (err_) return Fail(base::Errorf("%s: %w", method, err_));
    if (ctx.Done()) return Fail(ctx.Err());
    cv_.wait(l.native());
  }
}

std::optional<proto::Notification> Client::NextEvent(const Ctx& ctx, bool* stale) {
  auto wake = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  base::UniqueLock l(mu_);
  for (;;) {
    if (stale_) {
      stale_ = false;
      *stale = true;
      return std::nullopt;
    }
    if (!events_.empty()) {
      auto n = std::move(events_.front());
      events_.pop_front();
      return n;
    }
    // Comes after the queue, so events received before the end are still handed out.
    if (ended_ || ctx.Done()) return std::nullopt;
    cv_.wait(l.native());
  }
}

Status Client::Sessions(const Ctx& ctx, const std::function<void(const std::vector<proto::Session>&)>& onList) {
  std::map<std::string, proto::Session> byID;
  std::vector<std::string> order;
  auto reread = [&]() -> Status {
    proto::SessionList list;
    if (auto s = Call(ctx, "sessions.list", proto::Empty{}, &list); !s) return s;
    byID.clear();
    order.clear();
    for (auto& s : list.Sessions) {
      if (byID.emplace(s.ID, s).second) order.push_back(s.ID);
    }
    return {};
  };
  auto hand = [&] {
    std::vector<proto::Session> out;
    out.reserve(order.size());
    for (const auto& id : order) out.push_back(byID[id]);
    onList(out);
  };
  if (auto s = reread(); !s) return s;
  hand();
  for (;;) {
    bool stale = false;
    auto ev = NextEvent(ctx, &stale);
    if (stale) {
      if (auto s = reread(); !s) return s;
      devices();
      hand();
      continue;
    }
    if (!ev) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Err());
    }
    if (ev->Event == "device.changed") {
      devices();
    } else if (ev->Event == "session.exited") {
      if (auto s = reread(); !s) return s;
      hand();
    } else if (ev->Event == "session.changed") {
      auto s = json::Decode<proto::Session>(ev->Data.text);
      if (!s) return Fail(s.error());
      // A change that leaves out the touched files keeps the ones known.
      auto keys = json::Parse(ev->Data.text);
      // The raw keys tell a missing list from an empty one: an empty list replaces the known
      // files, a missing one keeps them.
      bool hasFiles = keys && keys->is_object() && keys->contains("filesTouched");
      auto it = byID.find(s->ID);
      if (it == byID.end()) {
        order.push_back(s->ID);
        byID.emplace(s->ID, std::move(*s));
      } else {
        if (!hasFiles) s->FilesTouched = std::move(it->second.FilesTouched);
        it->second = std::move(*s);
      }
      hand();
    }
  }
}

void Client::OnDevicesChanged(std::function<void()> fn) {
  base::Lock l(mu_);
  devicesChanged_ = std::move(fn);
}

void Client::devices() {
  // The callback is copied under the lock and called without it, so it may use the client, whose
  // methods take mu_ themselves.
  std::function<void()> fn;
  {
    base::Lock l(mu_);
    fn = devicesChanged_;
  }
  if (fn) fn();
}

Error Client::Err() const {
  base::Lock l(mu_);
  return err_;
}

// Posted because the stream belongs to the connection's thread, so Close returns before the socket
// is shut. There is no closing handshake; the shutdown fails a pending read, and that leads to
// finish.
void Client::Close() {
  asio::post(io_, [this] {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  });
}

}  // namespace qm::desk
