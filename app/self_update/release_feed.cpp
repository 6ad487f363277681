/*
 * Turns the text of a release feed into one of three results: a newer release with this platform's
 * package, nothing, or an error text. The text passes a size limit and a strict JSON parse, then
 * the top-level fields and each platform entry are read. Only after that are the offered and
 * running versions compared, so a malformed feed is an error even when it offers nothing new.
 */
#include "app/self_update/release_feed.hpp"

#include "core/semver.hpp"
#include "core/strict_json.hpp"

namespace quilmora {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

Result<PlatformEntry, std::string> read_platform_entry(const Json& value, const std::string& path) {
  PlatformEntry entry;
  if (!value.is_object()) {
    return fail("the release feed is malformed: " + path + " is not an object");
  }
  ObjectReader reader(value, path);
  reader.read("url", entry.url);
  reader.read("signature", entry.signature);
  if (auto done = reader.finish(); !done) {
    return fail("the release feed is malformed: " + done.error());
  }
  return entry;
}

}  // namespace

Result<std::optional<LauncherRelease>, std::string> read_release_feed(
    std::string_view text, std::string_view current_version, std::string_view platform_key) {
  if (text.size() > k_release_feed_max_bytes) {
    return fail(std::string("the release feed is too large"));
  }
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail("the release feed is malformed: " + parsed.error());
  }
  if (!parsed->is_object()) {
    return fail(std::string("the release feed is malformed: not a JSON object"));
  }
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;
  // The results of the single reads are not looked at here; a failure shows up in finish(), so the
  // fields must not be used before that check.
  ObjectReader reader(*parsed);
  reader.read("version", version);
  reader.read_optional("notes", notes);
  reader.read_optional("pub_date", pub_date);
  reader.read("platforms", platforms);
  if (auto done = reader.finish(); !done) {
    return fail("the release feed is malformed: " + done.error());
  }
  if (!platforms.is_object()) {
    return fail(std::string("the release feed is malformed: platforms is not an object"));
  }
  // Every entry is checked, not only ours, so a broken feed is noticed on
  // whichever platform reads it first.
  std::optional<PlatformEntry> ours;
  for (const auto& [key, value] : platforms.items()) {
    auto entry = read_platform_entry(value, "platforms." + key);
    if (!entry) {
      return fail(entry.error());
    }
    // Set aside instead of returned: later entries still have to be checked, and the versions are
    // not compared yet.
    if (key == platform_key) {
      ours = std::move(*entry);
    }
  }

  const auto offered = parse_semver(version);
  if (!offered) {
    return fail("the release feed's version is not a semantic version: " + version);
  }
  const auto running = parse_semver(current_version);
  if (!running) {
    return fail("the running version is not a semantic version: " + std::string(current_version));
  }
  // Equal precedence is a success with nothing to install: 0.2.7 offered to a running 0.2.7
  // compares as 0 and gives the empty optional.
  if (compare_semver(*offered, *running) <= 0) {
    return std::optional<LauncherRelease>();
  }
  // Comes after the version comparison, so a platform that the feed leaves out gets an error only
  // when there is a newer release it cannot have.
  if (!ours) {
    return fail("the release " + version + " has no package for " + std::string(platform_key));
  }
  return std::optional<LauncherRelease>(
      LauncherRelease{std::move(version), std::move(ours->url), std::move(ours->signature)});
}

}  // namespace quilmora
