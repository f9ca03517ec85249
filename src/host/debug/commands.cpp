/*
 * Turns run commands into what the debugger needs, by handing them to the go and JavaScript
 * command readers and passing their errors on.
 */
#include "host/debug/commands.hpp"

#include "lib/gocmd/gocmd.hpp"
#include "lib/jscmd/jscmd.hpp"

namespace qm::debug {

Result<GoCommand> ReadGo(std::string_view command) {
  auto c = gocmd::Parse(command);
  if (!c) return Fail(c.error());
  return GoCommand{c->Verb, c->Flags, c->Packages, c->Args};
}

Status JSTests::Parse(std::string_view command) {
  if (auto c = jscmd::Parse(command); !c) return Fail(c.error());
  return {};
}

Result<std::vector<std::string>> JSTests::Args(std::string_view command, const std::string& checkout,
                                               const std::string& runFolder, const std::string& file,
                                               const std::vector<std::string>& name) {
  auto c = jscmd::Parse(command);
  if (!c) return Fail(c.error());
  const std::optional<std::vector<std::string>> files = std::vector<std::string>{file};
  const std::string pattern = jscmd::NamePattern({name});
  // Any kind but vitest needs only the narrowed arguments; checkout and runFolder go unused.
  if (c->Kind != jscmd::Vitest) return jscmd::NodeDebugArgs(*c, files, pattern, {});
  auto script = jscmd::VitestScript(checkout, runFolder);
  if (!script) return Fail(script.error());
  // For vitest the script found from checkout and runFolder comes first, with the arguments
  // narrowed to the file and test name after it.
  std::vector<std::string> args{*script};
  auto rest = jscmd::VitestDebugArgs(*c, files, pattern, {});
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace qm::debug
