#include "app/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace quilmora::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// State of one transfer, shared with curl's callbacks. The callbacks never
// throw: a failure is kept here and the transfer is stopped.
struct Transfer {
  const Request* request = nullptr;
  const StreamHandler* handler = nullptr;  // null: keep the body
  CURL* curl = nullptr;
  Response response;
  bool head_done = false;
  bool too_large = false;
  std::string stop_reason;

  // Called when the first body byte (or the end) arrives: the headers seen
  // last belong to the final response.
  bool finish_head() {
    if (head_done) {
      return true;
    }
    head_done = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      response.final_url = url;
    }
    if (handler != nullptr && handler->on_head) {
      auto accepted = handler->on_head(response);
      if (!accepted) {
        stop_reason = accepted.error();
        return false;
      }
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or a 100 Continue): forget the
      // headers of the previous one.
      transfer->response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->response.headers.push_back(
          {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
  } catch (...) {
    transfer->stop_reason = "out of memory";
    return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  try {
    if (!transfer->finish_head()) {
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->handler != nullptr) {
      if (transfer->handler->on_data) {
        auto accepted = transfer->handler->on_data(chunk);
        if (!accepted) {
          transfer->stop_reason = accepted.error();
          return CURL_WRITEFUNC_ERROR;
        }
      }
      return chunk.size();
    }
    std::string& body = transfer->response.body;
    if (chunk.size() >
        transfer->request->max_body_bytes -
            std::min<std::uint64_t>(body.size(), transfer->request->max_body_bytes)) {
      transfer->too_large = true;
      transfer->stop_reason = "response body is larger than " +
                              std::to_string(transfer->request->max_body_bytes) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    body.append(chunk);
    return chunk.size();
  } catch (const std::exception& error) {
    transfer->stop_reason = error.what();
  } catch (...) {
    transfer->stop_reason = "transfer failed";
  }
  return CURL_WRITEFUNC_ERROR;
}

// Stops the transfer once the request's cancel flag turns true. curl calls it
// often while data moves and about once a second while nothing does.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

void apply_time_limits(CURL* handle, const Request& request) {
  const TimeLimits limits = time_limits();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(limits.stall_bytes_per_second));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_window.count()));
  if (request.wait == Wait::Answer) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.answer_total.count()));
  }
  if (request.cancel != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, request.cancel);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
}

}  // namespace

bool is_failure_status(long status) {
  return status >= 400;
}

std::string status_error_text(long status) {
  return "The requested URL returned error: " + std::to_string(status);
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const Header& item : headers) {
    if (item.name == wanted) {
      return item.value;
    }
  }
  return std::nullopt;
}

namespace {

// The options of one request on `handle`, whose callbacks fill `transfer`.
// `headers` keeps the header list alive for the transfer.
Result<void, std::string> configure(CURL* handle, const Request& request, Transfer& transfer,
                                    SlistHandle& headers, char* error_buffer) {
  error_buffer[0] = '\0';
  transfer.request = &request;
  transfer.curl = handle;
  for (const Header& header : request.headers) {
    // A value from outside (a stored token, say) must not end the header
    // line and start another of its own.
    if (header.name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(std::string("a request header holds a line break or NUL"));
    }
    const std::string line = header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      return fail(std::string("out of memory"));
    }
    (void)headers.release();
    headers.reset(appended);
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once a request started on it: what the
  // URL rule allowed over https must not go on in the clear.
  const bool started_secure = request.url.rfind("https://", 0) == 0;
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, started_secure ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "quilmora-launcher/" QUILMORA_VERSION_TEXT);
  apply_time_limits(handle, request);
  if (headers) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  }
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return {};
}

// What a finished transfer gives its caller: the response, or the text of
// the first thing that stopped it (a callback's own reason before curl's).
Result<Response, std::string> conclude(CURLcode code, Transfer& transfer,
                                       const char* error_buffer) {
  if (!transfer.stop_reason.empty()) {
    return fail(transfer.stop_reason);
  }
  if (code != CURLE_OK) {
    return fail(error_buffer[0] != '\0' ? std::string(error_buffer)
                                        : std::string(curl_easy_strerror(code)));
  }
  // An empty body never reached the write callback.
  if (!transfer.finish_head()) {
    return fail(transfer.stop_reason);
  }
  return std::move(transfer.response);
}

}  // namespace

struct Client::Impl {
  CurlHandle curl;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Runs one request. `too_large` (when given) learns whether the body was
  // cut at `max_body_bytes`; `head` (when given) receives the status, address
  // and headers of a failed transfer whose head had arrived.
  Result<Response, std::string> perform(const Request& request, const StreamHandler* handler,
                                        bool* too_large = nullptr, Response* head = nullptr) {
    CURL* handle = curl.get();
    // Options from an earlier request must not leak into this one, but the
    // connection cache survives a reset.
    curl_easy_reset(handle);
    Transfer transfer;
    transfer.handler = handler;
    SlistHandle headers;
    if (auto configured = configure(handle, request, transfer, headers, error_buffer);
        !configured) {
      return fail(std::move(configured).error());
    }
    const CURLcode code = curl_easy_perform(handle);
    if (too_large != nullptr) {
      *too_large = transfer.too_large;
    }
    if (head != nullptr && transfer.head_done) {
      *head = transfer.response;
      head->body.clear();
    }
    return conclude(code, transfer, error_buffer);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client, std::string> Client::create() {
  auto impl = std::make_unique<Impl>();
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) {
    return fail(std::string("cannot create an HTTP client"));
  }
  // Cookies live in memory for this client only, and a reset keeps them: a
  // server that answers a form with a redirect and its message in a cookie is
  // understood, and nothing is ever written to disk. An empty cookie line
  // starts the engine at once; a cookie file name would only be read at the
  // first transfer, and the reset before it would drop (and leak) the name.
  curl_easy_setopt(impl->curl.get(), CURLOPT_COOKIELIST, "Set-Cookie:");
  return Client(std::move(impl));
}

Result<Response, std::string> Client::send(const Request& request) {
  return m_impl->perform(request, nullptr);
}

Answer Client::read(const Request& request) {
  Answer answer;
  bool too_large = false;
  auto response = m_impl->perform(request, nullptr, &too_large, &answer.response);
  if (response) {
    answer.outcome = Answer::Outcome::Complete;
    answer.response = std::move(*response);
    return answer;
  }
  answer.outcome = too_large ? Answer::Outcome::TooLarge : Answer::Outcome::Failed;
  answer.error = std::move(response).error();
  return answer;
}

Result<Response, std::string> Client::stream(const Request& request, const StreamHandler& handler) {
  return m_impl->perform(request, &handler);
}

Result<Response, std::string> send(const Request& request) {
  auto client = Client::create();
  if (!client) {
    return fail(client.error());
  }
  return client->send(request);
}

Answer read(const Request& request) {
  auto client = Client::create();
  if (!client) {
    Answer answer;
    answer.error = client.error();
    return answer;
  }
  return client->read(request);
}

namespace {

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// One running job of a parallel run.
struct RunningJob {
  std::size_t index = 0;
  CurlHandle curl;
  Transfer transfer;
  SlistHandle headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

class ParallelRun {
 public:
  ParallelRun(const ParallelStreams& plan, CURLM* multi) : m_plan(plan), m_multi(multi) {}

  ~ParallelRun() {
    // A running job leaves the multi handle before its easy handle goes.
    for (auto& job : m_running) {
      curl_multi_remove_handle(m_multi, job->curl.get());
    }
  }

  Result<void, std::string> run() {
    for (;;) {
      if (auto started = start_jobs(); !started) {
        return started;
      }
      if (m_running.empty()) {
        return {};
      }
      int still = 0;
      if (const CURLMcode code = curl_multi_perform(m_multi, &still); code != CURLM_OK) {
        return fail(std::string(curl_multi_strerror(code)));
      }
      if (reap_finished()) {
        stop_jobs_from(limit());
        continue;  // start the next jobs before waiting
      }
      if (const CURLMcode code = curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
          code != CURLM_OK) {
        return fail(std::string(curl_multi_strerror(code)));
      }
    }
  }

 private:
  std::size_t limit() const { return m_plan.stop_from ? m_plan.stop_from() : m_plan.count; }

  Result<void, std::string> start_jobs() {
    const std::size_t until = std::min(limit(), m_plan.count);
    while (m_running.size() < std::max<std::size_t>(m_plan.parallel, 1)) {
      std::size_t index = 0;
      if (!m_again.empty()) {
        index = m_again.front();
        m_again.erase(m_again.begin());
      } else if (m_next < until) {
        index = m_next++;
      } else {
        return {};
      }
      if (index >= until) {
        continue;
      }
      if (auto started = start(index); !started) {
        return started;
      }
    }
    return {};
  }

  Result<void, std::string> start(std::size_t index) {
    auto prepared = m_plan.start(index);
    if (!prepared) {
      report(index, fail(std::move(prepared).error()));
      return {};
    }
    StreamJob& job = **prepared;
    auto running = std::make_unique<RunningJob>();
    running->index = index;
    running->curl.reset(curl_easy_init());
    if (!running->curl) {
      return fail(std::string("cannot create an HTTP client"));
    }
    running->transfer.handler = &job.handler;
    if (auto configured = configure(running->curl.get(), job.request, running->transfer,
                                    running->headers, running->error_buffer);
        !configured) {
      report(index, fail(std::move(configured).error()));
      return {};
    }
    // Over TLS the server may offer HTTP/2: wait for that connection rather
    // than open one a job.
    if (job.request.url.rfind("https://", 0) == 0) {
      curl_easy_setopt(running->curl.get(), CURLOPT_PIPEWAIT, 1L);
    }
    curl_easy_setopt(running->curl.get(), CURLOPT_PRIVATE, running.get());
    if (const CURLMcode code = curl_multi_add_handle(m_multi, running->curl.get());
        code != CURLM_OK) {
      return fail(std::string(curl_multi_strerror(code)));
    }
    m_running.push_back(std::move(running));
    return {};
  }

  // Reports every job that ended; true when at least one did.
  bool reap_finished() {
    bool any = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      const auto found = std::find_if(m_running.begin(), m_running.end(), [&](const auto& job) {
        return job->curl.get() == message->easy_handle;
      });
      if (found == m_running.end()) {
        continue;
      }
      std::unique_ptr<RunningJob> job = std::move(*found);
      m_running.erase(found);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(m_multi, job->curl.get());
      report(job->index, conclude(code, job->transfer, job->error_buffer));
      any = true;
    }
    return any;
  }

  void report(std::size_t index, Result<Response, std::string> outcome) {
    if (m_plan.finished(index, std::move(outcome)) == AfterJob::Again) {
      m_again.push_back(index);
    }
  }

  void stop_jobs_from(std::size_t until) {
    for (auto it = m_running.begin(); it != m_running.end();) {
      if ((*it)->index >= until) {
        curl_multi_remove_handle(m_multi, (*it)->curl.get());
        it = m_running.erase(it);
      } else {
        ++it;
      }
    }
  }

  const ParallelStreams& m_plan;
  CURLM* m_multi;
  std::vector<std::unique_ptr<RunningJob>> m_running;
  std::vector<std::size_t> m_again;
  std::size_t m_next = 0;
};

}  // namespace

Result<void, std::string> stream_in_parallel(const ParallelStreams& plan) {
  MultiHandle multi(curl_multi_init());
  if (!multi) {
    return fail(std::string("cannot create an HTTP client"));
  }
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max<std::size_t>(plan.parallel, 1)));
  ParallelRun run(plan, multi.get());
  return run.run();
}

std::string form_encode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0x0f]);
    }
  }
  return out;
}

void http_global_init() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace quilmora::http
