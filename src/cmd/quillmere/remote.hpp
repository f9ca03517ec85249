// The remote command's parts that its tests reach: the call that reaches the
// dispatcher, the texts it builds, the refusal it makes before asking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillmere/commands.hpp"
#include "host/trust/control.hpp"

namespace qm::quillmere {

// One call of the dispatcher: over the running host's endpoint or in process.
using RemoteDo = std::function<Result<trust::Reply>(const Ctx&, const std::string&, const trust::Request&)>;

struct Reach {
  RemoteDo call;
  std::function<void()> close;  // after the sub-command, failed or not
};

// The running host over HTTP, else the trust store in this process under the host lock.
Result<Reach> ReachHost();

// Whether standard input and output are terminals.
struct Terminals {
  bool in = false, out = false;
};

// The command with its way of reaching the dispatcher; terminals as given, else
// asked of the process's own standard input and output behind s.
int RunRemote(const Ctx& ctx, const Args& args, Streams s, const std::function<Result<Reach>()>& reach,
              std::optional<Terminals> terminals = std::nullopt);

// The whole usage text, exit-code line included.
std::string RemoteUsage();

// The refusal of a sub-command that can grant access, asked inside Claude Code or
// one of the host's terminals; none otherwise.
std::optional<std::string> RefuseHere(const std::string& command, bool seen, bool elsewhere, bool emailOn);

// The QR code of the text in half blocks with a quiet zone of 4 modules: light
// modules drawn, dark ones left as the terminal's background.
Result<std::vector<std::string>> DrawQR(std::string_view text);

// One notice as notices prints it; by is the name of the device that acted, when listed.
std::string NoticeText(const trust::Notice& n, const std::string& by);

// What delete-account says before it asks.
std::string DeleteAccountText(const trust::reply::Deletable& d);

}  // namespace qm::quillmere
