#pragma once
// The launcher's HTTP client, on libcurl. The one place that turns curl's
// errors into texts, reads an answer up to a limit, and decides which status
// is a refusal.
//
// Only http and https are spoken, redirects included. No request waits
// forever: each has the connect and stall limits of app/net/time_limits.hpp,
// and a request for a small answer (`Wait::Answer`, the default) also its
// total limit. A limit that trips fails the request with curl's text.
// `http_global_init()` must run once at start-up, before any thread exists.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/net/time_limits.hpp"
#include "core/result.hpp"

namespace quilmora::http {

inline constexpr std::uint64_t k_two_gib = 2ULL * 1024 * 1024 * 1024;

// The one rule for every request of the launcher: an answer with a status of
// 400 or above is a refusal; anything below is an answer.
bool is_failure_status(long status);

// The text of a refusal where the client's text is passed on: curl's own
// wording for the same thing, "The requested URL returned error: <status>".
std::string status_error_text(long status);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // GET, POST, PATCH, PUT, DELETE
  std::string url;
  std::vector<Header> headers;               // for example {"Content-Type", "application/json"}
  std::string body;                          // sent for every method but GET
  std::uint64_t max_body_bytes = k_two_gib;  // a longer body fails the request
  bool follow_redirects = true;              // to http and https only
  Wait wait = Wait::Answer;                  // Download: no total limit
  // When set and it turns true, the transfer stops within about a second and
  // fails with curl's "aborted" text.
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::string final_url;        // the address answered, after redirects
  std::vector<Header> headers;  // of the final response, names in lower case
  std::string body;             // empty for streamed requests

  // The first header named `name` (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// A request whose body was read whole, up to the request's `max_body_bytes`.
struct Answer {
  enum class Outcome {
    Complete,  // the whole body arrived
    TooLarge,  // the body is longer than the limit; reading stopped there
    Failed,    // no complete answer: connection, TLS, a time limit, ...
  };
  Outcome outcome = Outcome::Failed;
  // Complete: all of it. TooLarge and Failed: the status, address and headers
  // when the head had arrived (status 0 when it had not), and no body.
  Response response;
  std::string error;  // TooLarge and Failed: the reason, in the client's words

  // Whether the server refused (a failure status), however the body ended.
  bool refused() const { return response.status != 0 && is_failure_status(response.status); }
};

// Callbacks of a streamed request. An error text returned by either stops the
// transfer, and `stream` fails with that text.
struct StreamHandler {
  // Once, when the final response's status line and headers are complete,
  // before any byte of its body.
  std::function<Result<void, std::string>(const Response& head)> on_head;
  // For every chunk of the body, in order.
  std::function<Result<void, std::string>(std::string_view chunk)> on_data;
};

// One libcurl easy handle. Requests made through the same client reuse its
// connection (keep-alive). Use from one thread at a time; movable.
class Client {
 public:
  static Result<Client, std::string> create();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends `request` and reads the whole body (at most `max_body_bytes`).
  // Fails only when no answer arrived (curl's text) or the body is too long;
  // any HTTP status is an answer.
  Result<Response, std::string> send(const Request& request);

  // The same, telling a body that is too long apart from a failed request.
  Answer read(const Request& request);

  // Sends `request` and hands the body to `handler` as it arrives. The
  // returned response has no body.
  Result<Response, std::string> stream(const Request& request, const StreamHandler& handler);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// One job of `stream_in_parallel`, owned by the caller until its end is
// reported.
struct StreamJob {
  Request request;
  StreamHandler handler;
};

// What becomes of a job once its end was reported.
enum class AfterJob {
  Done,   // finished, well or not
  Again,  // start the same index once more, before any job not yet started
};

// Several streamed requests at once on one libcurl multi handle, with HTTP/2
// multiplexing where the server offers it (HTTP/1.1 gets a connection a job).
// Every request keeps the limits of a single one (time_limits.hpp).
struct ParallelStreams {
  std::size_t count = 0;     // the jobs 0 .. count-1, started in that order
  std::size_t parallel = 4;  // at most this many run at once
  // The job for `index`, just before it starts; it must stay valid until
  // `finished` was called for that index. A failure text ends the job at
  // once: it goes to `finished` as the job's outcome.
  std::function<Result<StreamJob*, std::string>(std::size_t index)> start;
  // The end of a job, on the calling thread: its response (no body), or the
  // text Client::stream would have failed with.
  std::function<AfterJob(std::size_t index, Result<Response, std::string> outcome)> finished;
  // Asked after each end: jobs at or above the index returned never start,
  // and running ones there are stopped at once without a `finished` call.
  // Null: every job runs.
  std::function<std::size_t()> stop_from;
};

// Runs `plan` on the calling thread until every job that may run has ended.
// Fails only when libcurl cannot set up the transfers; the jobs' own
// failures go to `finished`. Callbacks run on this thread only.
Result<void, std::string> stream_in_parallel(const ParallelStreams& plan);

// One request on a fresh client.
Result<Response, std::string> send(const Request& request);
Answer read(const Request& request);

// application/x-www-form-urlencoded encoding of one name or value.
std::string form_encode(std::string_view text);

void http_global_init();

}  // namespace quilmora::http
