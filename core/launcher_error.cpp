/*
 * Builds the launcher's errors and turns them into text. The factories store a kind and a payload,
 * and display() adds the fixed wording for that kind when the text is asked for, so detail() keeps
 * the payload as given. Errors made from errno hold the finished text and the number itself, which
 * lets system_text() produce the message again without its context.
 */
#include "core/launcher_error.hpp"

#include <system_error>

namespace quilmora {

LauncherError LauncherError::invalid_manifest(std::string reason) {
  return {Kind::InvalidManifest, std::move(reason)};
}
LauncherError LauncherError::signature_invalid() {
  return {Kind::SignatureInvalid, {}};
}
LauncherError LauncherError::artifact_mismatch(std::string path) {
  return {Kind::ArtifactMismatch, std::move(path)};
}
LauncherError LauncherError::unsafe_url(std::string url) {
  return {Kind::UnsafeUrl, std::move(url)};
}
LauncherError LauncherError::io(std::string text) {
  return {Kind::Io, std::move(text)};
}
LauncherError LauncherError::json(std::string text) {
  return {Kind::Json, std::move(text)};
}
LauncherError LauncherError::database(std::string text) {
  return {Kind::Database, std::move(text)};
}

std::string errno_text(int error_number, std::string_view context) {
  std::string text = std::generic_category().message(error_number);
  if (context.empty()) {
    return text;
  }
  return std::string(context) + ": " + text;
}

LauncherError LauncherError::io_errno(int error_number, std::string_view context) {
  return {Kind::Io, errno_text(error_number, context), error_number};
}

std::string LauncherError::system_text() const {
  // With ENOENT and context "/a", display() gives "/a: No such file or directory" and this gives
  // the part after the colon. 0 marks an error without an errno value.
  return m_error_number != 0 ? errno_text(m_error_number) : display();
}

std::string LauncherError::display() const {
  switch (m_kind) {
    case Kind::InvalidManifest:
      return "invalid manifest: " + m_detail;
    case Kind::SignatureInvalid:
      return "manifest signature is invalid";
    case Kind::ArtifactMismatch:
      return "artifact integrity mismatch: " + m_detail;
    case Kind::UnsafeUrl:
      return "unsafe update URL: " + m_detail;
    case Kind::Io:
    case Kind::Json:
    case Kind::Database:
      return m_detail;
  }
  return m_detail;
}

}  // namespace quilmora
