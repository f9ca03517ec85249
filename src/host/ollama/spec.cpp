/*
 * Turns a provider record into the settings and environment of an Ollama server, and turns
 * failures into codes and sentences. A record goes through SpecOf, Complete, ServerSettings and
 * ServerEnv in that order; the last two write values as they find them, so an incomplete spec
 * would put zeros into the environment. Failures rest on single static errors: callers wrap one,
 * and CodeOf and Explain look for that same object in the chain, so the wording around it does not
 * matter.
 */
#include "host/ollama/spec.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "host/api/plain.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/cli/flags.hpp"

namespace qm::ollama {

namespace {

// A fixed failure kind; its fix is what Explain appends.
struct Kind {
  Error err;
  std::string_view code;
  std::string fix;
};

// The static is built on first use and lives to the end of the program, so the references handed
// out stay valid and the error keeps one identity.
const Kind& notInstalled() {
  static const Kind k{base::New("Ollama is not installed"), CodeNotInstalled,
                      "Install it from " + std::string(Website) +
                          ". Quillmere looks for it again at the next Test or session, with no restart."};
  return k;
}
// The empty fix is never shown, because Explain leaves this kind out of its list.
const Kind& modelMissing() {
  static const Kind k{base::New("the model is not downloaded"), CodeModelMissing, ""};
  return k;
}
const Kind& noGPUFit() {
  static const Kind k{base::New("This model doesn't fit in GPU memory at this context length"), CodeNoGPUFit,
                      "Lower the context length in Settings > Providers, or choose a smaller model."};
  return k;
}
// Shares its code with noGPUFit; only the error and the fix tell the two apart.
const Kind& tooBig() {
  static const Kind k{base::New("this model is too big for this machine"), CodeNoGPUFit,
                      "Choose a smaller model for this provider in Settings > Providers."};
  return k;
}
const Kind& lowMemory() {
  static const Kind k{base::New("not enough free memory to load a model"), CodeLowMemory,
                      "Close programs that use a lot of memory, then try again."};
  return k;
}
// Has a fix but no code, so Explain lists it and CodeOf does not.
const Kind& noDiskSpace() {
  static const Kind k{base::New("there is not enough disk space for the model"), "",
                      "Free some space on that disk, then download it again."};
  return k;
}

}  // namespace

const Error& ErrNotInstalled() { return notInstalled().err; }
const Error& ErrModelMissing() { return modelMissing().err; }
// Not a Kind: it has neither code nor fix, so CodeOf gives "" and Explain only the wording.
const Error& ErrDownloading() {
  static const Error e = base::New("the model is being downloaded");
  return e;
}
const Error& ErrNoGPUFit() { return noGPUFit().err; }
const Error& ErrTooBig() { return tooBig().err; }
const Error& ErrLowMemory() { return lowMemory().err; }
const Error& ErrNoDiskSpace() { return noDiskSpace().err; }
const Error& ErrNoDownload() {
  static const Error e = base::New("no download of the model is under way");
  return e;
}

// Zero and negative numbers both count as unset, so port -4 becomes 11435. The id and the model
// have no default and stay as they are.
Spec Complete(Spec s) {
  if (s.ContextLength <= 0) s.ContextLength = DefaultContextLength;
  if (s.KVCacheType.empty()) s.KVCacheType = DefaultKVCacheType;
  if (s.Parallel <= 0) s.Parallel = DefaultParallel;
  if (s.IdleTimeout <= Duration::zero()) s.IdleTimeout = DefaultIdleTimeout;
  if (s.Port <= 0) s.Port = DefaultPort;
  return s;
}

Spec SpecOf(const provider::Provider& p) {
  Spec s;
  s.ID = p.ID;
  s.Model = p.Model;
  s.ContextLength = p.ContextLength;
  s.KVCacheType = p.KVCacheType;
  s.Parallel = p.Parallel;
  s.Port = p.Port;
  // Text that does not parse leaves the idle time at 0. A negative time such as "-5m" is stored as
  // read, and Complete replaces both.
  if (auto d = cli::ParseDuration(p.IdleTimeout)) s.IdleTimeout = *d;
  return s;
}

qm::Status Validate(const Spec& s) {
  if (s.ID.empty()) return Fail(base::New("the Ollama provider has no id"));
  if (base::TrimSpace(s.Model).empty()) return Fail(base::Errorf("the Ollama provider %s names no model", s.ID));
  // Only the upper end is refused, since Complete replaces a port of 0 or below.
  if (s.Port > 65535) return Fail(base::Errorf("port %d is not a port", s.Port));
  return {};
}

std::vector<std::pair<std::string, std::string>> ServerSettings(const Spec& s) {
  return {
      {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(s.Port)},
      {"OLLAMA_CONTEXT_LENGTH", std::to_string(s.ContextLength)},
      {"OLLAMA_FLASH_ATTENTION", "1"},
      {"OLLAMA_KV_CACHE_TYPE", s.KVCacheType},
      {"OLLAMA_NUM_PARALLEL", std::to_string(s.Parallel)},
      {"OLLAMA_MAX_LOADED_MODELS", "1"},
      {"OLLAMA_KEEP_ALIVE", base::DurationString(s.IdleTimeout)},
  };
}

std::vector<std::string> ServerEnv(const std::vector<std::string>& env, const Spec& s) {
  auto settings = ServerSettings(s);
  std::vector<std::string> out;
  out.reserve(env.size() + settings.size());
  for (const auto& e : env) {
    // Without a '=', find gives npos and substr takes the whole entry, so "X" is compared as the
    // name "X".
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool ours = false;
    for (const auto& [n, v] : settings) ours = ours || n == name;
    if (!ours) out.push_back(e);
  }
  // Inherited entries of the same names were dropped above, so each setting appears once and no
  // reader has to choose between two values.
  for (const auto& [n, v] : settings) out.push_back(n + "=" + v);
  return out;
}

std::string CodeOf(const Error& e) {
  // The first match in this order decides when an error wraps several kinds.
  for (const Kind* k : {&notInstalled(), &modelMissing(), &noGPUFit(), &tooBig(), &lowMemory()})
    if (base::Is(e, k->err)) return std::string(k->code);
  return "";
}

std::string Explain(const Error& e) {
  std::string text = api::Plain(e);
  if (!text.empty()) {
    // Only the first code point is raised, and it may take several bytes: the two bytes of "é" are
    // replaced by the two of "É".
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), utf8proc_ssize_t(text.size()), &cp);
    // The count is negative when the text does not start with valid UTF-8; the text then stays
    // unchanged.
    if (n > 0) {
      utf8proc_uint8_t buf[4];
      auto m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
      text.replace(0, size_t(n), reinterpret_cast<const char*>(buf), size_t(m));
    }
  }
  for (const Kind* k : {&notInstalled(), &noGPUFit(), &lowMemory(), &noDiskSpace(), &tooBig()}) {
    if (!base::Is(e, k->err)) continue;
    // One closing full stop is dropped before the fix is joined on, so "more." does not end up as
    // "more..".
    if (text.ends_with('.')) text.pop_back();
    return text + ". " + k->fix;
  }
  return text;
}

std::string GB(uint64_t bytes) {
  char buf[64];
  // Divides by 2^30, so 1610612736 bytes give "1.5 GB".
  std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / double(1ull << 30));
  return buf;
}

}  // namespace qm::ollama
