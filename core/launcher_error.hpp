#pragma once
// The core library's one error type. Its display texts reach the page
// unchanged (often behind a Russian prefix), so they are part of the UI.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

class LauncherError {
 public:
  enum class Kind {
    InvalidManifest,   // "invalid manifest: <reason>"
    SignatureInvalid,  // "manifest signature is invalid"
    ArtifactMismatch,  // "artifact integrity mismatch: <path>"
    UnsafeUrl,         // "unsafe update URL: <url>"
    Io,                // the I/O error's own text
    Json,              // the JSON reader's own text
    Database,          // the SQLite text
  };

  static LauncherError invalid_manifest(std::string reason);
  static LauncherError signature_invalid();
  static LauncherError artifact_mismatch(std::string path);
  static LauncherError unsafe_url(std::string url);
  static LauncherError io(std::string text);
  // errno_text(error_number, context) as an Io error that remembers
  // `error_number`, so a caller can still tell ENOENT apart or show the
  // bare system text.
  static LauncherError io_errno(int error_number, std::string_view context = {});
  static LauncherError json(std::string text);
  static LauncherError database(std::string text);

  Kind kind() const { return m_kind; }
  // The payload as given: the reason, path, URL or lower layer's text.
  const std::string& detail() const { return m_detail; }
  // The errno value an io_errno error was made from; 0 for every other error.
  int error_number() const { return m_error_number; }
  // The operating system's own text of an io_errno error, without the
  // context; the display text of every other error.
  std::string system_text() const;
  // The exact display text.
  std::string display() const;

  bool operator==(const LauncherError&) const = default;

 private:
  LauncherError(Kind kind, std::string detail, int error_number = 0)
      : m_kind(kind), m_detail(std::move(detail)), m_error_number(error_number) {}

  Kind m_kind;
  std::string m_detail;
  int m_error_number = 0;
};

// The operating system's text for an errno value ("No such file or
// directory"), after `context` and ": " when a context is given, so the user
// learns which file failed. The one place where the launcher turns errno into
// text; safe from any thread (unlike strerror).
std::string errno_text(int error_number, std::string_view context = {});

template <typename T>
using CoreResult = Result<T, LauncherError>;

}  // namespace quilmora
