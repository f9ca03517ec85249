/*
 * Fills in a status record from the program found on the host, two short runs of it and the keys
 * at hand, leaving a field at its default when its answer is missing.
 */
#include "host/claude/account.hpp"

#include <thread>

#include "host/claude/text.hpp"
#include "lib/json/record.hpp"
#include "lib/base/text.hpp"

namespace qm::claude {

namespace {

struct AuthStatus {
  std::optional<bool> LoggedIn;
  static constexpr auto JsonFields() { return std::tuple{json::Field("loggedIn", &AuthStatus::LoggedIn)}; }
};

}  // namespace

proto::ClaudeStatus account(const Ctx& ctx, const Finder& finder, const std::string& program, const Env& keys) {
  proto::ClaudeStatus st;
  auto path = finder.Find(program);
  if (!path) return st;
  st.Installed = true;
  st.APIKey = signsIn(finder.env()) || signsIn(keys) || apiKeyHelper(configDir(finder.env()));

  Env env = environment(finder.env(), {std::string(NoCurrentDir)});
  // The two answers are independent: asked side by side, the status costs one run.
  RunOutput a;
  {
    // The jthread joins at the end of this block, which is why a is declared outside it and read
    // only afterwards.
    std::jthread auth([&] { a = runShort(ctx, *path, {"auth", "status"}, env, StatusLimit, std::chrono::seconds(1)); });
    auto v = runShort(ctx, *path, {"--version"}, env, StatusLimit, std::chrono::seconds(1));
    st.Version = shorten(firstWord(v.out));
  }
  if (!st.Version.empty() && !atLeast(st.Version, MinVersion)) st.Needs = tripleText(MinVersion);

  AuthStatus auth;
  // DecodeInto returns an error, so the negation means success; without a loggedIn key SignedIn
  // stays unset rather than false.
  if (!json::DecodeInto(base::TrimSpace(a.out), auth)) st.SignedIn = auth.LoggedIn;
  return st;
}

proto::ClaudeStatus Inspect(const Ctx& ctx) { return account(ctx, Finder(hostEnv()), "claude", {}); }

}  // namespace qm::claude
