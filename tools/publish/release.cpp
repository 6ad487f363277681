// Publishing a launcher release: the bundle packed, signed by minisign and
// checked with the updater's own check, then put in place with its feed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "app/os/platform.hpp"
#include "app/os/posix/process.hpp"
#include "app/self_update/release_feed.hpp"
#include "core/crypto.hpp"
#include "core/launcher_error.hpp"
#include "core/minisign.hpp"
#include "core/semver.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "core/url_policy.hpp"
#include "tools/publish/publish.hpp"
#include "tools/publish/publish_io.hpp"
#include "tools/publish/source_tree.hpp"
#include "tools/publish/zip_writer.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// What the options ask for, checked, before anything is written.
struct ReleasePlan {
  std::string platform;
  MinisignPublicKey public_key;
  std::string package_name;
  fs::path package;
  fs::path feed;
  std::string package_url;
  std::string feed_url;
};

// The package and its minisign signature's text, verified.
struct SignedPackage {
  fs::path file;
  std::string signature;
};

Result<void, std::string> check_bundle(const ReleaseOptions& options) {
  std::error_code error;
  for (const char* folder : {"bin", "resources"}) {
    if (!fs::is_directory(options.bundle / folder, error)) {
      return fail(options.bundle.string() + " is not a launcher bundle: it has no " + folder +
                  "/ folder");
    }
  }
  std::vector<std::string> executables = options.executables;
  if (executables.empty()) {
    executables.push_back("quilmora_launcher");
  }
  for (const std::string& name : executables) {
    const fs::path file = options.bundle / "bin" / name;
    if (!fs::is_regular_file(file, error) || ::access(file.c_str(), X_OK) != 0) {
      return fail(options.bundle.string() + " has no executable bin/" + name +
                  ": the updater would refuse the package");
    }
  }
  return {};
}

Result<MinisignPublicKey, std::string> read_minisign_key(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    return fail(text.error());
  }
  auto key = parse_minisign_public_key(*text);
  if (!key) {
    return fail(file.string() + ": " + key.error());
  }
  return std::move(*key);
}

Result<ReleasePlan, std::string> plan_release(const ReleaseOptions& options) {
  if (!parse_semver(options.version)) {
    return fail("the release version must be a semantic version: " + options.version);
  }
  auto base = checked_base_url(options.base_url);
  if (!base) {
    return fail(base.error());
  }
  ReleasePlan plan;
  plan.platform =
      options.platform.empty() ? std::string(os::platform_release_key()) : options.platform;
  if (!plain_relative_folder(plan.platform) || plan.platform.find('/') != std::string::npos) {
    return fail("not a platform key: " + plan.platform);
  }
  if (auto bundle = check_bundle(options); !bundle) {
    return fail(bundle.error());
  }
  auto key = read_minisign_key(options.minisign_public_key);
  if (!key) {
    return fail(key.error());
  }
  plan.public_key = std::move(*key);
  plan.package_name = "launcher-" + options.version + "-" + plan.platform + ".zip";
  plan.package = options.out / plan.package_name;
  plan.feed = options.out / "latest.json";
  plan.package_url = *base + "/" + url_path_encode(plan.package_name);
  plan.feed_url = *base + "/latest.json";
  if (auto checked = validate_update_url(plan.package_url); !checked) {
    return fail(checked.error().display());
  }
  return plan;
}

// Runs the signer with the administrator's terminal (standard input, output
// and errors), so a key with a password can ask for it. Succeeds when it
// exits with status 0.
Result<void, std::string> run_signer(const std::string& program,
                                     const std::vector<std::string>& args) {
  // Copies, so that each stream reaches the child by a real dup2 (a dup2 of
  // a descriptor onto itself is not one on every system); a closed stream
  // becomes the null device.
  const UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  const UniqueFd output(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  const UniqueFd errors(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  os::SpawnRequest request{program, args, std::nullopt, output.get(), errors.get(), input.get()};
  // What the terminal shows must come before the child's prompt.
  std::fflush(stdout);
  auto pid = os::spawn_process(request);
  if (!pid) {
    return fail(program + ": " + pid.error());
  }
  auto end = os::wait_for_process(*pid);
  if (!end) {
    return fail(program + ": " + end.error());
  }
  if (end->signaled || end->exit_code != 0) {
    return fail(program + " could not sign the package (" +
                (end->signaled ? "signal " + std::to_string(end->signal)
                               : "exit status " + std::to_string(end->exit_code)) +
                ")");
  }
  return {};
}

// Packs the bundle into `staging` and signs it; the signature is checked
// against the key the launchers are given, with the updater's own check.
Result<SignedPackage, std::string> pack_and_sign(const ReleaseOptions& options,
                                                 const ReleasePlan& plan, const fs::path& staging) {
  const fs::path staged = staging / plan.package_name;
  const fs::path bundle = fs::absolute(options.bundle).lexically_normal();
  // The same rule as a build's: links stay inside the bundle, and the signing
  // key is never packed, whatever name or link reaches it.
  auto rule = publishing_rule(bundle, options.minisign_secret_key);
  if (!rule) {
    return fail(rule.error());
  }
  if (auto written =
          write_zip(staged, ZipInput{bundle, {bundle / "bin", bundle / "resources"}, *rule});
      !written) {
    return fail(written.error());
  }
  const fs::path signature_file = staging / (plan.package_name + ".minisig");
  if (auto signed_ok = run_signer(options.minisign,
                                  {"-S", "-s", options.minisign_secret_key.string(), "-m",
                                   staged.string(), "-x", signature_file.string(), "-t",
                                   "quilmora launcher " + options.version + " " + plan.platform});
      !signed_ok) {
    return fail(signed_ok.error());
  }
  auto signature_text = read_text(signature_file);
  if (!signature_text) {
    return fail(signature_text.error());
  }
  auto signature = parse_minisign_signature(*signature_text);
  auto verified = signature ? verify_minisign_file(staged, *signature, plan.public_key)
                            : Result<void, std::string>(fail(signature.error()));
  if (!verified) {
    return fail("the package's signature does not verify against " +
                options.minisign_public_key.string() + ": " + verified.error() +
                "; nothing was published");
  }
  return SignedPackage{staged, std::move(*signature_text)};
}

// The platforms of the current feed when it offers the same version: another
// platform's package of one release joins its entry.
Result<OrderedJson, std::string> kept_platforms(const ReleaseOptions& options,
                                                const ReleasePlan& plan) {
  std::error_code error;
  if (!fs::exists(plan.feed, error)) {
    return OrderedJson::object();
  }
  auto current = read_text(plan.feed);
  if (!current) {
    return fail(current.error());
  }
  OrderedJson old = OrderedJson::parse(*current, nullptr, false);
  if (old.is_object() && old.value("version", "") == options.version && old.contains("platforms") &&
      old["platforms"].is_object()) {
    return old["platforms"];
  }
  return OrderedJson::object();
}

// The feed's new text, read back as the updater reads it: this release,
// offered to anyone older.
Result<std::string, std::string> feed_text(const ReleaseOptions& options, const ReleasePlan& plan,
                                           const SignedPackage& package) {
  auto platforms = kept_platforms(options, plan);
  if (!platforms) {
    return fail(platforms.error());
  }
  (*platforms)[plan.platform] =
      OrderedJson{{"url", plan.package_url}, {"signature", base64_encode(package.signature)}};
  OrderedJson document{{"version", options.version}};
  if (!options.notes.empty()) {
    document["notes"] = options.notes;
  }
  document["pub_date"] = utc_now();
  document["platforms"] = *platforms;
  std::string text;
  try {
    text = document.dump(2) + "\n";
  } catch (const std::exception& failure) {
    return fail("the feed cannot be written: " + std::string(failure.what()));
  }
  auto offered = read_release_feed(text, "0.0.0-0", plan.platform);
  if (!offered || !offered->has_value() || (*offered)->url != plan.package_url) {
    return fail("the updater would not read the feed: " +
                (offered ? std::string("no release offered") : offered.error()));
  }
  return text;
}

// The package first, flushed, then the feed that names it.
Result<void, std::string> put_release_in_place(const ReleasePlan& plan,
                                               const SignedPackage& package,
                                               const std::string& feed) {
  if (auto flushed = flush_path(package.file); !flushed) {
    return flushed;
  }
  if (std::rename(package.file.c_str(), plan.package.c_str()) != 0) {
    return fail(errno_text(errno, plan.package.string()));
  }
  if (auto flushed = flush_path(plan.package.parent_path()); !flushed) {
    return flushed;
  }
  return write_public_file(plan.feed, feed);
}

Result<PublishedRelease, std::string> publish_release_unchecked(const ReleaseOptions& options) {
  auto plan = plan_release(options);
  if (!plan) {
    return fail(plan.error());
  }
  std::error_code error;
  if (fs::exists(plan->package, error) && !options.force) {
    return fail(plan->package.string() +
                " is already published; a release is never changed silently "
                "(--force replaces it)");
  }
  const fs::path staging = options.out / (".staging-" + plan->package_name);
  remove_quietly(staging);
  fs::create_directories(staging, error);
  if (error) {
    return fail(staging.string() + ": " + error.message());
  }
  auto package = pack_and_sign(options, *plan, staging);
  auto feed = package ? feed_text(options, *plan, *package)
                      : Result<std::string, std::string>(fail(package.error()));
  auto placed = feed ? put_release_in_place(*plan, *package, *feed)
                     : Result<void, std::string>(fail(feed.error()));
  remove_quietly(staging);
  if (!placed) {
    return fail(placed.error());
  }
  return PublishedRelease{plan->package, plan->feed, plan->package_url, plan->feed_url};
}

}  // namespace

Result<PublishedRelease, std::string> publish_release(const ReleaseOptions& options) {
  return without_exceptions("publishing the release failed",
                            [&] { return publish_release_unchecked(options); });
}

}  // namespace quilmora::publish
