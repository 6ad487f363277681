#include "app/builds/download.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "app/builds/install_io.hpp"
#include "core/launcher_error.hpp"
#include "core/strict_json.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The state of one download: the buffer, the file and the counters. One
// "read" of the body is one fill of the buffer (or the last, partial fill), so
// the file is written in 1 MiB blocks and the progress rule sees the same
// reads whatever chunk sizes the network delivers.
class Download {
 public:
  Download(App& app, const std::filesystem::path& destination, std::string_view channel,
           std::uint64_t largest)
      : m_app(app),
        m_destination(destination),
        m_channel(channel),
        m_largest(largest),
        m_buffer(k_download_buffer_bytes) {}

  Result<void, std::string> on_head(const http::Response& head) {
    if (http::is_failure_status(head.status)) {
      return fail(http::status_error_text(head.status));
    }
    if (const auto raw = head.header("content-length")) {
      m_declared = parse_content_length(*raw);
    }
    if (m_declared && *m_declared > m_largest) {
      return fail(std::string(k_artifact_too_large));
    }
    auto file = create_for_writing(m_destination);
    if (!file) {
      return fail(std::move(file).error());
    }
    m_file = std::move(file).value();
    return {};
  }

  Result<void, std::string> on_data(std::string_view chunk) {
    m_received = saturating_add(m_received, chunk.size());
    if (m_received > m_largest) {
      return fail(std::string(k_artifact_too_large));
    }
    while (!chunk.empty()) {
      const std::size_t room = m_buffer.size() - m_filled;
      const std::size_t taken = std::min(room, chunk.size());
      std::copy_n(chunk.data(), taken, m_buffer.data() + m_filled);
      m_filled += taken;
      chunk.remove_prefix(taken);
      if (m_filled == m_buffer.size()) {
        if (auto written = write_buffer(); !written) {
          return written;
        }
      }
    }
    return {};
  }

  // The body is complete: the last partial read, the flush, the final event.
  Result<void, std::string> finish() {
    if (!m_file) {
      return fail(std::string("no answer to the download request"));
    }
    if (auto written = write_buffer(); !written) {
      return written;
    }
    if (auto flushed = flush_to_disk(m_file, m_destination); !flushed) {
      return flushed;
    }
    send_progress();
    return {};
  }

 private:
  Result<void, std::string> write_buffer() {
    if (m_filled == 0) {
      return {};
    }
    const std::size_t n = m_filled;
    m_filled = 0;
    if (auto written = m_file.write_all({m_buffer.data(), n}); !written) {
      return fail(errno_text(written.error(), m_destination.string()));
    }
    m_written += n;
    // The first non-empty read, and each read that reaches or crosses a
    // multiple of the progress step.
    if (m_written == n || m_written % k_progress_step < n) {
      send_progress();
    }
    return {};
  }

  void send_progress() {
    Json payload = Json::object();
    payload["channel"] = m_channel;
    payload["downloaded"] = m_written;
    payload["total"] = m_declared ? Json(*m_declared) : Json(nullptr);
    m_app.platform().emit_event(k_download_progress_event, payload);
  }

  App& m_app;
  const std::filesystem::path& m_destination;
  std::string m_channel;
  std::uint64_t m_largest;
  std::vector<char> m_buffer;  // zero-filled once, reused for every read
  std::size_t m_filled = 0;
  std::optional<std::uint64_t> m_declared;
  std::uint64_t m_received = 0;
  std::uint64_t m_written = 0;
  UniqueFd m_file;
};

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return c < '!' || c > '~'; })) {
    return std::nullopt;
  }
  if (!raw.empty() && raw.front() == '+') {
    raw.remove_prefix(1);
  }
  if (raw.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<void, std::string> download_file(App& app, http::Client& client, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel) {
  return download_file(app, client, url, destination, channel, k_largest_artifact);
}

Result<void, std::string> download_file(App& app, http::Client& client, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel, std::uint64_t largest) {
  auto address = checked_request_url(url);
  if (!address) {
    return fail(address.error().display());
  }
  http::Request request;
  request.url = std::move(address).value();
  // An artifact may be gigabytes: a live download is never cut off by a total
  // limit, only a stalled one by the stall limit.
  request.wait = http::Wait::Download;

  Download download(app, destination, channel, largest);
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) { return download.on_head(head); };
  handler.on_data = [&](std::string_view chunk) { return download.on_data(chunk); };
  if (auto answered = client.stream(request, handler); !answered) {
    return fail(std::move(answered).error());
  }
  return download.finish();
}

Result<void, std::string> download_file(App& app, std::string_view url,
                                        const std::filesystem::path& destination,
                                        std::string_view channel) {
  auto client = http::Client::create();
  if (!client) {
    return fail(std::move(client).error());
  }
  return download_file(app, *client, url, destination, channel);
}

std::filesystem::path part_file_path(const std::filesystem::path& destination) {
  std::filesystem::path part = destination;
  part.replace_extension("download");
  return part;
}

}  // namespace quilmora
