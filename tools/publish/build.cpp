// Publishing a version of a game build: the files collected and staged, the
// manifest made and signed, the version read back and installed as the
// launcher would, and only then put in place and made current.

#include <algorithm>
#include <exception>
#include <system_error>

#include "app/os/os_services.hpp"
#include "core/version_store.hpp"
#include "tools/publish/build_check.hpp"
#include "tools/publish/publish.hpp"
#include "tools/publish/publish_io.hpp"
#include "tools/publish/source_tree.hpp"
#include "tools/publish/zip_writer.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// What the options ask for, checked, before anything is written.
struct VersionPlan {
  const GameBuild* build = nullptr;
  std::string base;  // the checked base URL
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  fs::path source;  // absolute
  SourceRule rule;
  UpdateManifest manifest;  // everything but the artifacts
  std::vector<std::string> platforms;
  std::vector<fs::path> zipped;    // folders of `source`, lexically normal
  std::vector<std::string> plain;  // the other files, as artifact paths
  fs::path build_dir;              // out/<site folder>
};

// An artifact's path and where its bytes lie in the staged version.
struct Planned {
  std::string path;
  fs::path file;
};

// A folder removed when the publish that made it ends, however it ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : m_path(std::move(path)) { remove_quietly(m_path); }
  ~ScratchFolder() { remove_quietly(m_path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

Result<void, std::string> read_signing_key(const BuildOptions& options, VersionPlan& plan) {
  auto seed = read_secret_key(options.secret_key);
  if (!seed) {
    return fail(seed.error());
  }
  auto public_key = ed25519_public_key(*seed);
  if (!public_key) {
    return fail(std::string("the secret key cannot be used"));
  }
  plan.seed = *seed;
  plan.public_key = *public_key;
  return {};
}

// The identity the publisher names must be the build's: the launcher
// accepts no other.
Result<void, std::string> describe_version(const BuildOptions& options, VersionPlan& plan) {
  const BuildIdentity identity = build_identity(*plan.build);
  UpdateManifest& manifest = plan.manifest;
  manifest.schema = 1;
  manifest.channel = "stable";
  manifest.version = options.version;
  manifest.minecraft = options.minecraft.value_or(identity.minecraft);
  manifest.neoforge = options.loader.value_or(identity.neoforge);
  manifest.java = options.java.value_or(identity.java);
  manifest.published_at = options.published_at.value_or(utc_now());
  if (!is_plain_version_name(options.version)) {
    // Checked again by the manifest rules; here it guards the folder name
    // made from it.
    return fail(
        "the launcher would refuse this version: invalid manifest: target/channel "
        "identity mismatch (version \"" +
        options.version + "\")");
  }
  return {};
}

Result<void, std::string> choose_platforms(const BuildOptions& options, VersionPlan& plan) {
  plan.platforms = options.platforms;
  if (plan.platforms.empty()) {
    plan.platforms.push_back(std::string(this_platform()));
  }
  for (const std::string& platform : plan.platforms) {
    if (std::find(std::begin(k_platforms), std::end(k_platforms), platform) ==
        std::end(k_platforms)) {
      return fail("unknown platform \"" + platform + "\" (known: macos-arm64, linux-x86_64)");
    }
  }
  return {};
}

Result<void, std::string> choose_zipped_folders(const BuildOptions& options, VersionPlan& plan) {
  std::error_code error;
  for (const std::string& folder : options.zip_folders) {
    if (!plain_relative_folder(folder) || !fs::is_directory(plan.source / folder, error)) {
      return fail("--zip " + folder + ": not a folder inside " + plan.source.string());
    }
    plan.zipped.push_back((plan.source / folder).lexically_normal());
  }
  for (std::size_t i = 0; i < plan.zipped.size(); ++i) {
    for (std::size_t j = 0; j < plan.zipped.size(); ++j) {
      const std::string inner = plan.zipped[i].string();
      const std::string outer = plan.zipped[j].string() + "/";
      if (i != j && (plan.zipped[i] == plan.zipped[j] || inner.starts_with(outer))) {
        return fail("--zip " + options.zip_folders[i] + " overlaps another zipped folder");
      }
    }
  }
  return {};
}

// The plain files of the source, skipping the zipped folders, as artifact
// paths; links followed only inside the source, and never to the key.
Result<void, std::string> collect_plain_files(const BuildOptions& options, VersionPlan& plan) {
  auto rule = publishing_rule(plan.source, options.secret_key);
  if (!rule) {
    return fail(rule.error());
  }
  plan.rule = std::move(*rule);
  auto entries = list_tree(plan.source, plan.source, plan.rule, plan.zipped);
  if (!entries) {
    return fail(entries.error());
  }
  for (const TreeEntry& entry : *entries) {
    if (entry.folder) {
      continue;
    }
    if (entry.size == 0) {
      return fail(entry.name + " is empty: the launcher refuses artifacts of size 0");
    }
    plan.plain.push_back(entry.name);
  }
  return {};
}

Result<VersionPlan, std::string> plan_version(const BuildOptions& options) {
  VersionPlan plan;
  plan.build = options.build;
  if (plan.build == nullptr) {
    return fail(std::string("no build given"));
  }
  auto base = checked_base_url(options.base_url);
  if (!base) {
    return fail(base.error());
  }
  plan.base = std::move(*base);
  if (auto key = read_signing_key(options, plan); !key) {
    return fail(key.error());
  }
  std::error_code error;
  if (!fs::is_directory(options.source, error)) {
    return fail(options.source.string() + " is not a folder");
  }
  plan.source = fs::absolute(options.source).lexically_normal();
  for (auto step :
       {describe_version, choose_platforms, choose_zipped_folders, collect_plain_files}) {
    if (auto done = step(options, plan); !done) {
      return fail(done.error());
    }
  }
  plan.build_dir = options.out / plan.build->site_folder;
  return plan;
}

// Brings the files into `files`: plain files copied, zipped folders packed
// with the same rule. Sorted by path, so the same files make the same
// manifest.
Result<std::vector<Planned>, std::string> stage_files(const BuildOptions& options,
                                                      const VersionPlan& plan,
                                                      const fs::path& files) {
  std::error_code error;
  std::vector<Planned> planned;
  for (const std::string& path : plan.plain) {
    const fs::path target = files / path;
    fs::create_directories(target.parent_path(), error);
    fs::copy_file(plan.source / path, target, error);
    if (error) {
      return fail(path + ": " + error.message());
    }
    planned.push_back({path, target});
  }
  for (std::size_t i = 0; i < plan.zipped.size(); ++i) {
    const std::string path = options.zip_folders[i] + ".zip";
    const fs::path target = files / path;
    if (fs::exists(target, error)) {
      return fail(path + " is both a file and a zipped folder");
    }
    fs::create_directories(target.parent_path(), error);
    if (auto written = write_zip(target, ZipInput{plan.source, {plan.zipped[i]}, plan.rule});
        !written) {
      return fail(written.error());
    }
    planned.push_back({path, target});
  }
  std::sort(planned.begin(), planned.end(),
            [](const Planned& a, const Planned& b) { return a.path < b.path; });
  return planned;
}

Result<std::vector<Artifact>, std::string> describe_artifacts(const VersionPlan& plan,
                                                              const std::vector<Planned>& planned) {
  const std::string files_url = plan.base + "/" + std::string(plan.build->site_folder) + "/" +
                                url_path_encode(plan.manifest.version) + "/files/";
  std::vector<Artifact> artifacts;
  for (const Planned& item : planned) {
    std::error_code error;
    Artifact artifact;
    artifact.path = item.path;
    artifact.url = files_url + url_path_encode(item.path);
    artifact.size = fs::file_size(item.file, error);
    auto digest = sha256_file(item.file);
    if (error || !digest) {
      return fail(item.path + ": " + (error ? error.message() : digest.error().display()));
    }
    artifact.sha256 = std::move(*digest);
    artifact.side = Side::Client;
    artifacts.push_back(std::move(artifact));
  }
  return artifacts;
}

OrderedJson manifest_document(const UpdateManifest& manifest) {
  OrderedJson artifacts = OrderedJson::array();
  for (const Artifact& artifact : manifest.artifacts) {
    artifacts.push_back(OrderedJson{{"path", artifact.path},
                                    {"url", artifact.url},
                                    {"size", artifact.size},
                                    {"sha256", artifact.sha256},
                                    {"side", artifact.side == Side::Both ? "both" : "client"}});
  }
  return OrderedJson{{"schema", manifest.schema},
                     {"channel", manifest.channel},
                     {"version", manifest.version},
                     {"minecraft", manifest.minecraft},
                     {"neoforge", manifest.neoforge},
                     {"java", manifest.java},
                     {"published_at", manifest.published_at},
                     {"artifacts", artifacts}};
}

// The manifest's bytes and their signature's text, checked against the
// launcher's rules before anything is published.
struct SignedManifest {
  std::string bytes;
  std::string signature;
  std::size_t artifacts = 0;
};

Result<SignedManifest, std::string> sign_manifest(const VersionPlan& plan,
                                                  const UpdateManifest& manifest) {
  SignedManifest signed_manifest;
  try {
    signed_manifest.bytes = manifest_document(manifest).dump(2) + "\n";
  } catch (const std::exception& failure) {
    return fail("the manifest cannot be written (a file name that is not UTF-8?): " +
                std::string(failure.what()));
  }
  auto signature = ed25519_sign(signed_manifest.bytes, plan.seed);
  if (!signature) {
    return fail(std::string("signing failed"));
  }
  signed_manifest.signature = base64_encode(*signature) + "\n";
  signed_manifest.artifacts = manifest.artifacts.size();
  const BuildIdentity identity = build_identity(*plan.build);
  if (auto valid = parse_and_validate_manifest_for(signed_manifest.bytes, identity.minecraft,
                                                   identity.neoforge, identity.java);
      !valid) {
    return fail("the launcher would refuse this version: " + valid.error().display());
  }
  if (manifest.artifacts.empty()) {
    return fail(plan.source.string() + " holds no files");
  }
  return signed_manifest;
}

// Writes the manifest and its signature into `folder`, the signature first:
// a launcher that meets the new signature with the old manifest for a moment
// refuses it and keeps its version; nothing worse.
Result<void, std::string> write_manifest(const fs::path& folder, const SignedManifest& manifest) {
  if (auto written = write_public_file(folder / "manifest.json.sig", manifest.signature);
      !written) {
    return written;
  }
  return write_public_file(folder / "manifest.json", manifest.bytes);
}

// Read back through the launcher's own verification, then an install in a
// private folder: a version that does not install is never made public.
Result<void, std::string> check_staged_version(const VersionPlan& plan, const fs::path& staging) {
  auto verified = verify_published(*plan.build, staging / "manifest.json", plan.public_key);
  if (!verified) {
    return fail("the published version does not verify: " + verified.error());
  }
  const ScratchFolder trial(plan.build_dir / (".trial-" + plan.manifest.version));
  if (auto installed = install_like_the_launcher(*plan.build, *verified, plan.platforms,
                                                 staging / "files", trial.path());
      !installed) {
    return fail("the launcher would not install this version: " + installed.error());
  }
  return {};
}

// Makes the whole version in `staging`, checked and flushed, and returns its
// signed manifest.
Result<SignedManifest, std::string> stage_version(const BuildOptions& options,
                                                  const VersionPlan& plan,
                                                  const fs::path& staging) {
  std::error_code error;
  fs::create_directories(staging / "files", error);
  if (error) {
    return fail((staging / "files").string() + ": " + error.message());
  }
  auto planned = stage_files(options, plan, staging / "files");
  if (!planned) {
    return fail(planned.error());
  }
  UpdateManifest manifest = plan.manifest;
  auto artifacts = describe_artifacts(plan, *planned);
  if (!artifacts) {
    return fail(artifacts.error());
  }
  manifest.artifacts = std::move(*artifacts);
  auto signed_manifest = sign_manifest(plan, manifest);
  if (!signed_manifest) {
    return signed_manifest;
  }
  if (auto written = write_manifest(staging, *signed_manifest); !written) {
    return fail(written.error());
  }
  if (auto checked = check_staged_version(plan, staging); !checked) {
    return fail(checked.error());
  }
  if (auto flushed = os::flush_folder_tree(staging); !flushed) {
    return fail(flushed.error());
  }
  return signed_manifest;
}

Result<PublishedBuild, std::string> publish_build_unchecked(const BuildOptions& options) {
  auto plan = plan_version(options);
  if (!plan) {
    return fail(plan.error());
  }
  const std::string& version = plan->manifest.version;
  const fs::path version_dir = plan->build_dir / version;
  std::error_code error;
  if (fs::exists(version_dir, error) && !options.force) {
    return fail("version " + version + " is already published in " + version_dir.string() +
                "; a published version is never changed silently (--force replaces it)");
  }
  const ScratchFolder staging(plan->build_dir / (".staging-" + version));
  auto signed_manifest = stage_version(options, *plan, staging.path());
  if (!signed_manifest) {
    return fail(signed_manifest.error());
  }
  // The version's folder first, then the current manifest that names it.
  if (auto placed = put_folder_in_place(staging.path(), version_dir); !placed) {
    return fail(placed.error());
  }
  if (auto written = write_manifest(plan->build_dir, *signed_manifest); !written) {
    return fail(written.error());
  }
  if (auto current =
          verify_published(*plan->build, plan->build_dir / "manifest.json", plan->public_key);
      !current) {
    return fail("the current manifest does not verify: " + current.error());
  }
  return PublishedBuild{manifest_url(plan->base, *plan->build),
                        signature_url(plan->base, *plan->build), version_dir,
                        signed_manifest->artifacts};
}

}  // namespace

Result<PublishedBuild, std::string> publish_build(const BuildOptions& options) {
  return without_exceptions("publishing failed", [&] { return publish_build_unchecked(options); });
}

}  // namespace quilmora::publish
