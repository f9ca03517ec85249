/*
 * Turns an error into text for a user. Plain hands the error to plainPart, which steps down the
 * chain and asks plainOne about each link; a URL error goes on to unreachable, which looks through
 * its causes to choose a sentence. Plain then swaps the recognised link's own text for that
 * sentence.
 */
#include "host/api/plain.hpp"

#include <cerrno>
#include <optional>

#include <boost/url/parse.hpp>

namespace qm::api {

// notFound starts out true, so err shows in the text only once notFound is cleared and err is set.
std::string LookupError::Text() const {
  if (notFound || !err) return "lookup " + name + ": no such host";
  return "lookup " + name + ": " + err.Text();
}

std::vector<Error> LookupError::Causes() const {
  if (err) return {err};
  return {};
}

namespace {

// Searches every branch of causes, unlike plainPart, which stops where an error has several.
bool isTimeout(const Error& e) {
  if (!e) return false;
  if (e.Timeout()) return true;
  for (const auto& c : e.Causes())
    if (isTimeout(c)) return true;
  return false;
}

// The server's name for a sentence: the host part of the URL as written, port
// included.
std::string hostOf(const std::string& address) {
  // A relative reference parses too, so /relative/path gets past the parse and is caught by the
  // missing authority.
  auto u = boost::urls::parse_uri_reference(address);
  if (!u || !u->has_authority()) return "the server";
  auto hp = u->encoded_host_and_port();
  if (hp.empty()) return "the server";
  return std::string(hp);
}

std::string unreachable(const std::string& server, const Error& cause) {
  // The lookup is judged first; one that failed on the way falls through, so its cause can still
  // count as a time-out.
  if (auto* l = base::As<LookupError>(cause); l && l->notFound)
    return server + " could not be found. Check this machine's internet connection, then try again.";
  if (base::HasErrno(cause, ECONNREFUSED))
    return server + " refused the connection. Check that it is running and the address is right, then try again.";
  if (base::Is(cause, base::ErrDeadlineExceeded()) || isTimeout(cause))
    return server + " did not answer in time. Check this machine's internet connection, then try again.";
  if (base::Is(cause, base::ErrCanceled())) return "the request to " + server + " was stopped.";
  return server + " could not be reached. Check this machine's internet connection, then try again.";
}

bool readOp(const std::string& op) {
  return op == "open" || op == "read" || op == "stat" || op == "lstat" || op == "readdir";
}

// Judges one error by its own kind, not its causes.
std::optional<std::string> plainOne(const Error& e) {
  const base::ErrorNode* n = e.Node();
  if (auto* u = dynamic_cast<const base::URLError*>(n)) return unreachable(hostOf(u->url), u->err);
  if (auto* nf = dynamic_cast<const base::NotFoundError*>(n))
    return nf->name + " was not found. Install it and make sure it is on PATH, then restart Quillmere.";
  if (auto* pe = dynamic_cast<const base::PathError*>(n)) {
    int code = base::ErrnoOf(pe->err);
    if (code == EACCES || code == EPERM)
      return "Quillmere is not allowed to " + std::string(readOp(pe->op) ? "read" : "change") + " " + pe->path +
             ". Check its permissions, then try again.";
    if (code == ENOENT) return pe->path + " does not exist.";
    // Other codes have no sentence here, so the walk goes on to the cause, and the operation and
    // path stay in front.
    return std::nullopt;
  }
  if (e == base::ErrDeadlineExceeded()) return "it took too long and was stopped. Try again.";
  if (e == base::ErrEOF() || e == base::ErrUnexpectedEOF())
    return "the connection closed before the answer was complete. Try again.";
  if (dynamic_cast<const base::JSONSyntaxError*>(n) || dynamic_cast<const base::JSONTypeError*>(n))
    return "it could not be read. Try again, and if it keeps happening, update Quillmere.";
  return std::nullopt;
}

// The outermost recognised error of a chain of single causes, with its sentence.
std::optional<std::pair<Error, std::string>> plainPart(Error e) {
  while (e) {
    if (auto s = plainOne(e)) return std::pair{e, std::move(*s)};
    auto causes = e.Causes();
    // Picking one of several causes would hide the others, so the walk ends.
    if (causes.size() != 1) break;
    e = causes[0];
  }
  return std::nullopt;
}

}  // namespace

std::string Plain(const Error& e) {
  if (!e) return {};
  std::string full = e.Text();
  auto part = plainPart(e);
  if (!part) return full;
  std::string own = part->first.Text();
  // The size test comes first because the unsigned subtraction could wrap. With "saving: " before
  // the recognised text, those eight characters stay; when the text ends differently, the sentence
  // stands alone.
  if (full.size() >= own.size() && full.compare(full.size() - own.size(), own.size(), own) == 0)
    return full.substr(0, full.size() - own.size()) + part->second;
  return part->second;
}

}  // namespace qm::api
