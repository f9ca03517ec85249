/*
 * Wraps the proof function made from the token as an HTTP handler, giving it the method and
 * challenge header and copying its answer over.
 */
#include "host/httpd/proof.hpp"

#include "lib/state/state.hpp"

namespace qm::httpd {

http::Handler HostProof(std::string token) {
  state::ProofFunc proof = state::ProofHandler(std::move(token));
  return [proof](http::Request& req) {
    state::HTTPAnswer a = proof(req.method, req.header.Get("X-Quillmere-Challenge"));
    http::Response r;
    r.status = a.status;
    for (auto& [k, v] : a.headers) r.header.Add(k, v);
    r.body = std::move(a.body);
    return r;
  };
}

}  // namespace qm::httpd
