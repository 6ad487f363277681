/*
 * Fetches one URL into one file, hashing the bytes and reporting progress as they pass through.
 * PartDownload::begin() resets the state of a transfer and fills the job; while the HTTP client
 * runs it, on_head settles the offset, checks the size and opens the file, and on_data fills the
 * buffer that write_buffer() empties. finish() must come last, because it writes what is left in
 * the buffer and closes the digest. The download_file overloads run this sequence for a new file,
 * while a caller that resumes can look at restart_asked() when the transfer fails.
 */
#include "app/builds/download.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "app/builds/install_io.hpp"
#include "app/os/os_services.hpp"
#include "core/launcher_error.hpp"
#include "core/strict_json.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

// Clamping keeps a huge length above the size limit; a wrapped sum would come out small and pass
// the check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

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
    // Tested before multiplying, so value never wraps. With value at 1844674407370955161, a digit
    // 5 gives exactly the 64-bit maximum and passes, while a digit 6 is refused.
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
  PartDownload download(app, channel, destination, largest);
  // With offset 0 no Range header is sent, so on_head cannot ask for a restart and one attempt is
  // enough.
  if (auto begun = download.begin(url, 0); !begun) {
    return begun;
  }
  if (auto answered = client.stream(download.job().request, download.job().handler); !answered) {
    return fail(std::move(answered).error());
  }
  return download.finish();
}

// The open end asks for everything from the offset on: 1048576 gives "bytes=1048576-".
std::string range_from(std::uint64_t offset) {
  return "bytes=" + std::to_string(offset) + "-";
}

// For offset 100, "bytes 100-299/300" is accepted because 299 is the last byte of 300, and "bytes
// 100-199/300" is refused.
bool continues_at(std::string_view content_range, std::uint64_t offset) {
  constexpr std::string_view k_unit = "bytes ";
  if (content_range.substr(0, k_unit.size()) != k_unit) {
    return false;
  }
  content_range.remove_prefix(k_unit.size());
  const std::size_t dash = content_range.find('-');
  const std::size_t slash = content_range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  const auto first = parse_content_length(content_range.substr(0, dash));
  const auto last = parse_content_length(content_range.substr(dash + 1, slash - dash - 1));
  const std::string_view size_text = content_range.substr(slash + 1);
  // parse_content_length lets a leading "+" through, so signs are refused here. Both numbers have
  // parsed by the time the characters are indexed, so neither part is empty.
  if (!first || !last || *first != offset || *last < *first || content_range[0] == '+' ||
      content_range[dash + 1] == '+') {
    return false;
  }
  if (size_text == "*") {
    return true;
  }
  // A size of 0 is refused before 1 is taken from it, which would otherwise wrap to the largest
  // value.
  const auto size = parse_content_length(size_text);
  // The request asked for the rest of the file: an answer that stops short
  // of its end would leave a file cut off.
  return size && size_text[0] != '+' && *size > 0 && *last == *size - 1;
}

PartDownload::PartDownload(App& app, std::string_view channel, std::filesystem::path part,
                           std::uint64_t largest, BuildProgress* build)
    : m_app(app),
      m_channel(channel),
      m_part(std::move(part)),
      m_largest(largest),
      m_build(build),
      m_buffer(new char[k_download_buffer_bytes]) {}

Result<void, std::string> PartDownload::begin(std::string_view url, std::uint64_t offset) {
  auto address = checked_request_url(url);
  if (!address) {
    return fail(address.error().display());
  }
  m_filled = 0;
  m_offset = offset;
  m_declared.reset();
  m_received = 0;
  m_written = 0;
  m_digest.clear();
  m_restart = false;
  // An empty descriptor is how finish() tells that no answer got as far as opening the file.
  m_file = UniqueFd();
  m_hash = Sha256Stream::create();
  if (!m_hash) {
    return fail(std::string("cannot start SHA-256"));
  }
  if (m_offset > 0) {
    // The kept bytes count towards the digest the file must have in the end.
    if (auto fed = sha256_feed_file(m_part, *m_hash, m_offset); !fed) {
      return fail(fed.error().display());
    }
  }
  m_job = http::StreamJob{};
  m_job.request.url = std::move(address).value();
  // An artifact may be gigabytes: a live download is never cut off by a total
  // limit, only a stalled one by the stall limit.
  m_job.request.wait = http::Wait::Download;
  if (m_offset > 0) {
    m_job.request.headers.push_back({"Range", range_from(m_offset)});
  }
  // The callbacks capture this, so the object must outlive the transfer.
  m_job.handler.on_head = [this](const http::Response& head) { return on_head(head); };
  m_job.handler.on_data = [this](std::string_view chunk) { return on_data(chunk); };
  return {};
}

Result<void, std::string> PartDownload::on_head(const http::Response& head) {
  const bool resuming = m_offset > 0;
  // This comes before the general status check, which would turn a 416 into a plain failure
  // without setting m_restart. A 206 without a content-range header counts as a mismatch. The part
  // file is not open yet, so its kept bytes stay as they were.
  if (resuming && (head.status == 416 ||
                   (head.status == 206 &&
                    !continues_at(head.header("content-range").value_or(""), m_offset)))) {
    m_restart = true;
    return fail(std::string("the server did not continue the download"));
  }
  if (http::is_failure_status(head.status)) {
    return fail(http::status_error_text(head.status));
  }
  if (resuming && head.status != 206) {
    // The whole file again: the kept bytes are thrown away and fetched anew.
    if (m_build != nullptr) {
      m_build->total += m_offset;
    }
    // Offset and hash go back to zero together: the digest has already taken in the kept bytes,
    // and open_file() truncates the file when the offset is 0.
    m_offset = 0;
    m_hash = Sha256Stream::create();
    if (!m_hash) {
      return fail(std::string("cannot start SHA-256"));
    }
  }
  // A 206 declares only the remainder, so the offset is added: 200 bytes after 100 kept ones make
  // 300. For a full answer the offset is 0 by now. An unreadable length counts as undeclared, and
  // the limit is then enforced in on_data alone.
  if (const auto raw = head.header("content-length")) {
    if (const auto length = parse_content_length(*raw)) {
      m_declared = saturating_add(*length, m_offset);
    }
  }
  if (m_declared && *m_declared > m_largest) {
    return fail(std::string(k_artifact_too_large));
  }
  return open_file(head);
}

Result<void, std::string> PartDownload::open_file(const http::Response&) {
  auto file = m_offset > 0 ? open_for_appending(m_part, m_offset) : create_for_writing(m_part);
  if (!file) {
    return fail(std::move(file).error());
  }
  m_file = std::move(file).value();
  return {};
}

Result<void, std::string> PartDownload::on_data(std::string_view chunk) {
  // m_received counts bytes as they arrive, ahead of m_written by what waits in the buffer, so an
  // oversized body stops before its excess is buffered. A file of exactly m_largest bytes passes.
  m_received = saturating_add(m_received, chunk.size());
  if (saturating_add(m_received, m_offset) > m_largest) {
    return fail(std::string(k_artifact_too_large));
  }
  // A chunk may span several blocks. With 1,000,000 bytes buffered, a chunk of 100,000 fills the
  // remaining 48,576, the block is written, and 51,424 bytes start the next one.
  while (!chunk.empty()) {
    const std::size_t room = k_download_buffer_bytes - m_filled;
    const std::size_t taken = std::min(room, chunk.size());
    std::copy_n(chunk.data(), taken, m_buffer.get() + m_filled);
    m_filled += taken;
    chunk.remove_prefix(taken);
    if (m_filled == k_download_buffer_bytes) {
      if (auto written = write_buffer(); !written) {
        return written;
      }
    }
  }
  return {};
}

Result<void, std::string> PartDownload::finish() {
  if (!m_file) {
    return fail(std::string("no answer to the download request"));
  }
  if (auto written = write_buffer(); !written) {
    return written;
  }
  // Writeback needs the open descriptor, so it is started before the file is closed.
  os::begin_writeback(m_file.get());
  m_file = UniqueFd();
  m_digest = m_hash->finish_hex();
  send_progress();
  return {};
}

// One "read" of the body is one fill of the buffer (or the last, partial
// fill), so the file is written in 1 MiB blocks and the progress rule sees
// the same reads whatever chunk sizes the network delivers.
Result<void, std::string> PartDownload::write_buffer() {
  // A body that ended on a block boundary, or was empty, leaves nothing for finish() to write.
  if (m_filled == 0) {
    return {};
  }
  const std::size_t n = m_filled;
  m_filled = 0;
  const std::string_view bytes(m_buffer.get(), n);
  if (auto written = m_file.write_all(bytes); !written) {
    return fail(errno_text(written.error(), m_part.string()));
  }
  // Hashed only after the write succeeded, in file order, so the digest covers the bytes handed to
  // the file.
  if (!m_hash->update(bytes)) {
    return fail(std::string("SHA-256 update failed"));
  }
  m_written += n;
  if (m_build != nullptr) {
    m_build->downloaded += n;
  }
  // The first non-empty read, and each read that reaches or crosses a
  // multiple of the progress step.
  if (m_written == n || size() % k_progress_step < n) {
    // After 14.5 MiB kept, the first 1 MiB block reports as the first read. The second brings
    // size() to 16.5 MiB; the remainder of 0.5 MiB is smaller than the block, so a multiple was
    // crossed.
    send_progress();
  }
  return {};
}

// "downloaded" includes the bytes kept from before, while "build_downloaded" counts only fetched
// ones. "total" is null when no length was declared.
void PartDownload::send_progress() {
  // The file's own keys first, then the whole install's.
  OrderedJson payload = OrderedJson::object();
  payload["channel"] = m_channel;
  payload["downloaded"] = size();
  payload["total"] = m_declared ? OrderedJson(*m_declared) : OrderedJson(nullptr);
  if (m_build != nullptr) {
    payload["build_downloaded"] = m_build->downloaded;
    payload["build_total"] = m_build->total;
  }
  m_app.platform().emit_event(k_download_progress_event, payload);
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
