#include "lib/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"

namespace qm::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's url.Error names the method with only its first letter in capitals.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    op.push_back(c);
  }
  return op;
}

Error URLErr(const ClientRequest& req, Error cause) {
  auto n = std::make_shared<base::URLError>();
  n->op = OpName(req.method);
  n->url = req.url;
  n->err = std::move(cause);
  return Error(n);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Exchange {
  const ClientRequest* req = nullptr;
  ClientResponse resp;
  bool got_status = false;
  bool stopped_body = false;  // the body was closed on purpose
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim answer came before): start again.
    x->resp.header = Header();
    size_t sp = line.find(' ');
    x->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->resp.status_line = sp == std::string_view::npos ? std::string() : std::string(Trim(line.substr(sp + 1)));
    x->got_status = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) x->resp.header.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->req->skip_body || (x->req->read_body_of && !x->req->read_body_of(x->resp.status))) {
    x->stopped_body = true;
    return 0;  // closes the transfer: the answer is what we wanted
  }
  size_t room = x->req->max_body - std::min(x->req->max_body, x->resp.body.size());
  if (len > room) {
    x->resp.body.append(data, room);
    x->resp.cut = true;
    x->stopped_body = true;
    return 0;
  }
  x->resp.body.append(data, len);
  return len;
}

// Wakes the transfer's poll when the context ends; safe against the transfer
// finishing at the same moment.
struct Waker {
  base::Mutex mu;
  CURLM* multi QM_GUARDED_BY(mu) = nullptr;
};

}  // namespace

Result<ClientResponse> Do(const Ctx& ctx, const ClientRequest& req) {
  GlobalInit();
  if (ctx.Done()) return Fail(URLErr(req, ctx.Err()));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Fail(URLErr(req, base::New("could not make an HTTP client")));
  CURL* e = easy.get();

  Exchange x;
  x.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.https ? "http,https" : "http");
  if (req.https && !req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  struct curl_slist* headers = nullptr;
  // No "Expect: 100-continue" pause before large bodies, and no form type the
  // caller did not ask for.
  headers = curl_slist_append(headers, "Expect:");
  if (!req.header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  for (const auto& f : req.header.Fields()) {
    std::string line = f.name + (f.value.empty() ? ";" : ": " + f.value);
    if (line.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(headers);
      return Fail(URLErr(req, base::Errorf("net/http: invalid header field %q", f.name)));
    }
    headers = curl_slist_append(headers, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  // The tighter of the two limits decides what a time-out is called.
  bool deadline_rules = false;
  long limit_ms = 0;
  if (req.timeout.count() > 0)
    limit_ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count());
  if (auto d = ctx.Deadline()) {
    long left = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count() + 1);
    if (limit_ms == 0 || left < limit_ms) {
      limit_ms = left;
      deadline_rules = true;
    }
  }
  if (limit_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);

  curl_multi_add_handle(multi.get(), e);
  auto waker = std::make_shared<Waker>();
  {
    base::Lock l(waker->mu);
    waker->multi = multi.get();
  }
  base::Registration reg = ctx.OnDone([waker] {
    base::Lock l(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      break;
    }
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  {
    base::Lock l(waker->mu);
    waker->multi = nullptr;
  }
  reg.Stop();
  curl_multi_remove_handle(multi.get(), e);

  if (canceled) return Fail(URLErr(req, ctx.Err()));
  if (rc == CURLE_WRITE_ERROR && x.stopped_body && x.got_status) rc = CURLE_OK;
  if (rc == CURLE_OK && x.got_status) return std::move(x.resp);

  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (deadline_rules || ctx.Done()) return Fail(URLErr(req, ctx.Done() ? ctx.Err() : base::ErrDeadlineExceeded()));
    return Fail(URLErr(req, Error(std::make_shared<ClientTimeoutError>())));
  }
  if (rc == CURLE_GOT_NOTHING) return Fail(URLErr(req, base::ErrEOF()));
  if (rc == CURLE_PARTIAL_FILE) return Fail(URLErr(req, base::ErrUnexpectedEOF()));
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
    // The address as the URL wrote it, as Go's dialer names it.
    std::string_view rest = req.url;
    if (size_t p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    std::string addr(rest.substr(0, rest.find_first_of("/?#")));
    Error sys = base::Errno(static_cast<int>(os_errno));
    return Fail(URLErr(req, base::Wrap("dial tcp " + addr + ": connect: " + sys.Text(), {sys})));
  }
  if (os_errno != 0) {
    Error sys = base::Errno(static_cast<int>(os_errno));
    return Fail(URLErr(req, base::Wrap(detail + ": " + sys.Text(), {sys})));
  }
  if (rc == CURLE_OK) return Fail(URLErr(req, base::ErrUnexpectedEOF()));
  return Fail(URLErr(req, base::New(detail)));
}

}  // namespace qm::http
