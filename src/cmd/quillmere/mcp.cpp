// "mcp": the Model Context Protocol server Claude Code starts for a session, one
// process per session, speaking JSON-RPC one message a line on standard input and
// output. It answers the handshake, the ping and the tool list itself and
// forwards every tool call to the host's "/spawn" endpoint; it keeps no state and
// starts nothing of the host, since Claude Code starts it with every session.
//
// Threads: the calling thread reads; each tools/call runs on a thread of its own.
// One mutex guards the table of calls in flight and the writing of answers, so
// lines never interleave; no lock is held while a call is forwarded.
#include <atomic>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/text.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/flags.hpp"
#include "lib/guard/guard.hpp"
#include "lib/hostcall/hostcall.hpp"
#include "lib/json/first.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "proto/digest.hpp"

namespace qm::quillmere {

namespace {

// A line, its end included, may hold 1 MiB and "\r\n".
constexpr size_t MaxLine = (1u << 20) + 2;
// The part of an answer of "/spawn" that is read.
constexpr size_t MaxReply = 4u << 20;

constexpr std::string_view Unreachable = "Quillmere could not be reached";
constexpr std::string_view Refused = "Quillmere refused this call";

// The tools, sent as they stand.
constexpr std::string_view Tools = R"([{"name":"spawn",)"
    R"("description":"Starts a helper Claude session on a task. The user is asked first unless they turned that off. Returns the helper's id at once.",)"
    R"("inputSchema":{"type":"object","properties":{)"
    R"("task":{"type":"string","description":"The helper's first prompt."},)"
    R"("worktree":{"type":"string","description":"A new branch that gives the helper its own working tree; empty shares this folder."},)"
    R"("repos":{"type":"array","items":{"type":"string"},"description":"In a project folder that holds several git repositories, the ones the worktree is of, as paths in the folder (such as api or libs/shared); several give the helper the branch in each, in one folder laid out as the project folder is; empty uses this session's repository, or the one holding the file it changed last."},)"
    R"("model":{"type":"string","description":"Empty uses the role's, or else the one this session runs on."},)"
    R"("provider":{"type":"string","description":"By name or id, such as a local model the user set up; empty uses the role's, or else this session's."},)"
    R"("role":{"type":"string","description":"Role id; worker if empty."}},)"
    R"("required":["task"]}},)"
    R"({"name":"wait",)"
    R"("description":"Waits until one of your helpers finishes, runs out of Claude usage, needs the user or exits; returns the final answers of those that stopped, and when a limited one resets.",)"
    R"("inputSchema":{"type":"object","properties":{)"
    R"("ids":{"type":"array","items":{"type":"string"},"description":"Helper ids, every helper if empty."},)"
    R"("timeout":{"type":"integer","description":"Seconds, at most 540."}}}},)"
    R"({"name":"result",)"
    R"("description":"A helper's state, final answer, branch, commits and changed files.",)"
    R"("inputSchema":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}}])";

// One incoming message; raw members are JSON text as written.
struct Message {
  std::optional<std::string> id;  // none: a notification
  std::string method;
  std::string protocolVersion;
  std::string name;
  std::string arguments;
  std::string requestId;
};

// A member that must be a text: null leaves it empty, any other type refuses the message.
bool text(std::string_view raw, std::string& into) {
  if (raw == "null") return true;
  if (raw.empty() || raw[0] != '"') return false;
  auto s = proto::ScanString(raw);
  if (!s) return false;
  into = std::move(*s);
  return true;
}

// The message a line holds, or none when it does not have the message's shape. Keys
// match in any letter case; a repeated key's last value counts.
std::optional<Message> decode(std::string_view line) {
  auto members = proto::ScanObject(line);
  if (!members) return std::nullopt;
  Message m;
  for (const auto& mem : *members) {
    if (base::EqualFoldASCII(mem.Key, "id")) {
      m.id = std::string(mem.Value);
    } else if (base::EqualFoldASCII(mem.Key, "method")) {
      if (!text(mem.Value, m.method)) return std::nullopt;
    } else if (base::EqualFoldASCII(mem.Key, "params")) {
      if (mem.Value == "null") continue;
      auto params = proto::ScanObject(mem.Value);
      if (!params) return std::nullopt;
      for (const auto& p : *params) {
        if (base::EqualFoldASCII(p.Key, "protocolVersion")) {
          if (!text(p.Value, m.protocolVersion)) return std::nullopt;
        } else if (base::EqualFoldASCII(p.Key, "name")) {
          if (!text(p.Value, m.name)) return std::nullopt;
        } else if (base::EqualFoldASCII(p.Key, "arguments")) {
          m.arguments = std::string(p.Value);
        } else if (base::EqualFoldASCII(p.Key, "requestId")) {
          m.requestId = std::string(p.Value);
        }
      }
    }
  }
  return m;
}

enum class Read { Line, TooLong, End };

// Reads one line to its "\n" (or the end of input), keeping at most MaxLine bytes;
// a longer one is read to its end and dropped.
Read readLine(std::streambuf& in, std::string& line) {
  line.clear();
  size_t n = 0;
  for (;;) {
    int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    if (++n <= MaxLine) line.push_back(char(c));
    if (c == '\n') break;
  }
  if (n == 0) return Read::End;
  if (n > MaxLine) return Read::TooLong;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return Read::Line;
}

hostcall::ToolReply forward(const Ctx& ctx, const hostcall::HostTarget& target, const std::string& tool,
                            const std::string& arguments) {
  hostcall::ToolCall call{tool, {arguments.empty() || arguments == "null" ? "{}" : arguments}};
  auto r = target.Post(ctx, "", json::Encode(call), MaxReply);
  if (!r) return {std::string(Unreachable), true};
  if (r->status != 200) return {std::string(Refused), true};
  auto v = json::ParseFirst(r->body);
  hostcall::ToolReply reply;
  json::ReadState st;
  if (v && v->is_object()) json::Read(*v, reply, st);
  if (!v || !v->is_object() || st.err) return {std::string(Refused), true};
  return reply;
}

class Bridge {
 public:
  Bridge(const Ctx& ctx, hostcall::HostTarget target, std::ostream& out)
      : target_(std::move(target)), out_(out) {
    auto made = base::WithCancel(ctx);
    ctx_ = made.first;
    cancel_ = made.second;
  }

  // Ends every call in flight and waits until each has written its answer.
  ~Bridge() {
    cancel_();
    for (auto& t : tasks_) t.thread.join();
  }

  void Handle(const Message& m) {
    if (!m.id) {
      if (m.method == "notifications/cancelled") {
        base::Lock l(mu_);
        if (auto it = inFlight_.find(m.requestId); it != inFlight_.end()) it->second.cancel();
      }
      return;
    }
    const std::string& id = *m.id;
    if (m.method == "ping") {
      answer(id, "result", "{}");
    } else if (m.method == "initialize") {
      json::Writer w;
      w.BeginObject();
      w.Key("protocolVersion");
      w.String(m.protocolVersion);
      w.Key("capabilities");
      w.Raw(R"({"tools":{}})");
      w.Key("serverInfo");
      w.Raw(R"({"name":"quillmere","version":"1"})");
      w.EndObject();
      answer(id, "result", w.str());
    } else if (m.method == "tools/list") {
      answer(id, "result", std::string(R"({"tools":)") + std::string(Tools) + "}");
    } else if (m.method == "tools/call") {
      start(id, m.name, m.arguments);
    } else {
      answer(id, "error", R"({"code":-32601,"message":"method not found"})");
    }
  }

  void TooLong() { answer("null", "error", R"({"code":-32600,"message":"the request is over 1 MB"})"); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Entry {
    uint64_t serial;
    CancelFunc cancel;
  };

  void answer(const std::string& id, std::string_view kind, std::string_view body) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + id + ",\"" + std::string(kind) + "\":" + std::string(body) + "}\n";
    base::Lock l(mu_);
    out_.write(line.data(), std::streamsize(line.size()));
    out_.flush();
  }

  void start(const std::string& id, const std::string& tool, const std::string& arguments) {
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto [c, cancel] = base::WithCancel(ctx_);
    uint64_t serial = 0;
    {
      base::Lock l(mu_);
      serial = ++serial_;
      inFlight_[id] = Entry{serial, cancel};
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([this, c = c, cancel = cancel, id, tool, arguments, serial, done] {
                        base::Defer finished([&] {
                          cancel();
                          done->store(true);
                        });
                        try {
                          auto reply = forward(c, target_, tool, arguments);
                          {
                            base::Lock l(mu_);
                            // A later call under the same id keeps its own entry.
                            if (auto it = inFlight_.find(id); it != inFlight_.end() && it->second.serial == serial)
                              inFlight_.erase(it);
                          }
                          json::Writer w;
                          w.BeginObject();
                          w.Key("content");
                          w.BeginArray();
                          w.BeginObject();
                          w.Key("type");
                          w.String("text");
                          w.Key("text");
                          w.String(reply.text);
                          w.EndObject();
                          w.EndArray();
                          w.Key("isError");
                          w.Bool(reply.isError);
                          w.EndObject();
                          answer(id, "result", w.str());
                        } catch (...) {
                          guard::Recover("a helper tool call");
                        }
                      }),
                      done});
  }

  const hostcall::HostTarget target_;
  std::ostream& out_;  // written under mu_
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  base::Mutex mu_;
  std::map<std::string, Entry> inFlight_ QM_GUARDED_BY(mu_);
  uint64_t serial_ QM_GUARDED_BY(mu_) = 0;
  std::vector<Task> tasks_;  // the reading thread's only
};

}  // namespace

int mcp(const Ctx& ctx, const Args& args, Streams s) {
  cli::FlagSet fs("mcp", s.err);
  auto& endpoint = fs.String("endpoint", "", "the host's spawn endpoint");
  auto& session = fs.String("session", "", "the session id");
  if (!fs.Parse(args)) return cli::NotUnderstood;
  auto target = hostcall::ToHost(endpoint, session);
  if (!target) return cli::NotUnderstood;

  Bridge bridge(ctx, std::move(*target), s.out);
  std::streambuf& in = *s.in.rdbuf();
  std::string line;
  for (;;) {
    Read r = readLine(in, line);
    if (r == Read::End) break;
    if (r == Read::TooLong) {
      bridge.TooLong();
      continue;
    }
    if (auto m = decode(line)) bridge.Handle(*m);
  }
  return cli::Done;
}

}  // namespace qm::quillmere
