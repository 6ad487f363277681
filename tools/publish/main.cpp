// quilmora-publish: the community's side of what the launcher verifies.
// See publish.hpp for what each command guarantees.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "tools/publish/publish.hpp"

namespace {

using namespace quilmora;
using namespace quilmora::publish;

// Only printed, never parsed: an option added to one of the run_ functions has to be added here by
// hand.
constexpr const char* k_usage =
    R"(quilmora-publish: keys, game builds, update channels and launcher releases

usage:
  quilmora-publish keygen --secret-key FILE --public-key FILE
      A new Ed25519 key pair. The secret key (mode 0600) signs manifests;
      keep it off the web server. The public key is what channel files carry.

  quilmora-publish build --build main|skyrend --version VERSION --from DIR
                         --out DIR --base-url URL --secret-key FILE
                         [--zip FOLDER]... [--minecraft V] [--loader V] [--java N]
                         [--published-at TEXT] [--platform P]... [--force]
      Publishes the files of DIR as one version of the build under
      OUT/<wave11|skyrend>/, for a static web server that serves OUT at URL.
      Each --zip FOLDER of DIR becomes the runtime archive FOLDER.zip. The main
      build needs launch-profile.json, Skyrend launch-profile.P.json for each
      --platform P (macos-arm64, linux-x86_64; by default this machine's).

  quilmora-publish channel --build main|skyrend --base-url URL --public-key FILE
                           (--bundle DIR | --out FILE)
      Writes the build's update channel file, into DIR/resources/ of a
      launcher bundle or to FILE.

  quilmora-publish release --bundle DIR --version VERSION --out DIR --base-url URL
                           --minisign-key FILE --minisign-pubkey FILE
                           [--platform KEY] [--executable NAME]... [--notes TEXT]
                           [--force]
      Packs the bundle into launcher-VERSION-PLATFORM.zip, signs it with
      minisign, checks the signature and writes OUT/latest.json.

  quilmora-publish --help
)";

// The parsed options, keyed by name without the leading dashes. A name is in `values` only once it
// has at least one value, which is what lets one() and maybe() take front() without a check;
// `flags` holds only the flags that were given.
struct Arguments {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
};

// `allowed` names the options taking a value (repeatable ones marked with
// a trailing '*'); `flags` those without.
std::optional<Arguments> parse(const std::vector<std::string>& args,
                               const std::vector<std::string>& allowed,
                               const std::vector<std::string>& flags, std::string& error) {
  Arguments parsed;
  // Walks the words once. A word that is neither a flag nor a known option ends the parse, so
  // stray positional words are refused as well.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool known = false;
    for (const std::string& flag : flags) {
      if (arg == "--" + flag) {
        // A repeated flag is harmless: it sets the same entry again.
        parsed.flags[flag] = true;
        known = true;
      }
    }
    for (const std::string& option : allowed) {
      // The '*' is only a mark in the table and is cut off before comparing: "zip*" matches the
      // word --zip and stores its values under "zip".
      const bool repeatable = option.ends_with('*');
      const std::string name = repeatable ? option.substr(0, option.size() - 1) : option;
      if (arg != "--" + name) {
        continue;
      }
      known = true;
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return std::nullopt;
      }
      // Checked before the value is stored, so a second --version is an error and not a silent
      // override. For a repeatable option the values add up.
      if (!repeatable && parsed.values.contains(name)) {
        error = arg + " is given twice";
        return std::nullopt;
      }
      // Steps over the value, so the outer loop does not read it as an option. The next word is
      // taken whatever it looks like: after --notes, the word --force becomes the note and sets no
      // flag.
      parsed.values[name].push_back(args[++i]);
    }
    if (!known) {
      error = "unknown option: " + arg;
      return std::nullopt;
    }
  }
  return parsed;
}

// Returns an empty string for an option that was not given. Use it where the option is required or
// where empty already means the default; maybe() keeps the two cases apart.
std::string one(const Arguments& args, const std::string& name) {
  const auto found = args.values.find(name);
  return found == args.values.end() ? std::string() : found->second.front();
}

// Gives nullopt only when the option is absent; an option given with an empty value yields an
// empty string.
std::optional<std::string> maybe(const Arguments& args, const std::string& name) {
  const auto found = args.values.find(name);
  return found == args.values.end() ? std::nullopt : std::optional(found->second.front());
}

// Every value of a repeatable option, in the order given.
std::vector<std::string> all(const Arguments& args, const std::string& name) {
  const auto found = args.values.find(name);
  return found == args.values.end() ? std::vector<std::string>() : found->second;
}

// Tests presence, not content, and names the first missing option in the order of `names`. An
// empty value passes here and is left to the publishing functions.
bool require(const Arguments& args, const std::vector<std::string>& names, std::string& error) {
  for (const std::string& name : names) {
    if (!args.values.contains(name)) {
      error = "--" + name + " is required";
      return false;
    }
  }
  return true;
}

// What a build and a release are both given: the version, where it goes
// and is served, and whether it may replace a published one.
template <typename Options>
void read_shared_options(const Arguments& args, Options& options) {
  // The template works for BuildOptions and ReleaseOptions alike because both have these four
  // members under the same names.
  options.version = one(args, "version");
  options.out = one(args, "out");
  options.base_url = one(args, "base-url");
  options.force = args.flags.contains("force");
}

// Exit status 1 means the command was understood but its work failed; usage_error returns 2, so
// that scripts can tell the two apart.
int failed(const std::string& text) {
  std::fprintf(stderr, "quilmora-publish: %s\n", text.c_str());
  return 1;
}

// For mistakes on the command line, found before the publishing code is called, with a hint to the
// help text.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "quilmora-publish: %s\n(quilmora-publish --help shows the usage)\n",
               text.c_str());
  return 2;
}

// Returns null for an unknown name and fills `error` only then. The callers have already required
// --build, so the quoted name is what was typed.
const GameBuild* build_of(const Arguments& args, std::string& error) {
  const GameBuild* build = game_build_named(one(args, "build"));
  if (build == nullptr) {
    error = "--build must be main or skyrend, not \"" + one(args, "build") + "\"";
  }
  return build;
}

// Each command runs in the same order: parse, require, fill the options, call the library
// function, print the result. parse() and require() share one `error`, and the || stops at the
// first failure, so the text belongs to that failure.
int run_keygen(const std::vector<std::string>& rest) {
  std::string error;
  auto args = parse(rest, {"secret-key", "public-key"}, {}, error);
  if (!args || !require(*args, {"secret-key", "public-key"}, error)) {
    return usage_error(error);
  }
  auto key = make_key_pair(one(*args, "secret-key"), one(*args, "public-key"));
  if (!key) {
    return failed(key.error());
  }
  // Prints the public key and only the path of the secret one, so the secret does not end up in a
  // terminal log.
  std::printf(
      "public key %s written to %s\nsecret key written to %s (mode 0600)\n",
      base64_encode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()))
          .c_str(),
      one(*args, "public-key").c_str(), one(*args, "secret-key").c_str());
  return 0;
}

// Turns the command line into BuildOptions. Optional values stay empty when not given, and
// publish_build then fills in the build's own identity, the current time and this machine's
// platform.
int run_build(const std::vector<std::string>& rest) {
  std::string error;
  auto args = parse(rest,
                    {"build", "version", "from", "out", "base-url", "secret-key", "zip*",
                     "minecraft", "loader", "java", "published-at", "platform*"},
                    {"force"}, error);
  // `args` must be tested first: it is empty after a failed parse, and require() would read
  // through it.
  if (!args ||
      !require(*args, {"build", "version", "from", "out", "base-url", "secret-key"}, error)) {
    return usage_error(error);
  }
  auto build = build_of(*args, error);
  if (!build) {
    return usage_error(error);
  }
  BuildOptions options;
  read_shared_options(*args, options);
  options.build = build;
  options.source = one(*args, "from");
  options.secret_key = one(*args, "secret-key");
  options.zip_folders = all(*args, "zip");
  options.minecraft = maybe(*args, "minecraft");
  options.loader = maybe(*args, "loader");
  if (auto java = maybe(*args, "java")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(java->c_str(), &end, 10);
    // strtoul reads an empty text as 0 and stops at the first character that is no digit, so both
    // are tested: "21" passes, "21x" leaves end at the x and is refused. The limit keeps the cast
    // below from cutting the value: 4294967296 would become 0.
    if (java->empty() || *end != '\0' || value > 0xffffffffUL) {
      return usage_error("--java must be a whole number, not \"" + *java + "\"");
    }
    options.java = static_cast<std::uint32_t>(value);
  }
  options.published_at = maybe(*args, "published-at");
  options.platforms = all(*args, "platform");
  auto published = publish_build(options);
  if (!published) {
    return failed(published.error());
  }
  std::printf("published %s %s: %zu artifacts in %s\nmanifest  %s\nsignature %s\n",
              one(*args, "build").c_str(), options.version.c_str(), published->artifacts,
              published->version_dir.c_str(), published->manifest_url.c_str(),
              published->signature_url.c_str());
  return 0;
}

// The target is either a fixed place inside a launcher bundle or a file of the caller's choice,
// and write_channel treats the two alike.
int run_channel(const std::vector<std::string>& rest) {
  std::string error;
  auto args = parse(rest, {"build", "base-url", "public-key", "bundle", "out"}, {}, error);
  if (!args || !require(*args, {"build", "base-url", "public-key"}, error)) {
    return usage_error(error);
  }
  auto build = build_of(*args, error);
  if (!build) {
    return usage_error(error);
  }
  const bool to_bundle = args->values.contains("bundle");
  // Equal answers mean that both were given or neither was, and the command needs exactly one.
  if (to_bundle == args->values.contains("out")) {
    return usage_error("give exactly one of --bundle and --out");
  }
  // The file name inside a bundle comes from the build, so the channels of two builds can lie side
  // by side in resources/.
  const std::filesystem::path target = to_bundle ? std::filesystem::path(one(*args, "bundle")) /
                                                       "resources" / build->channel_resource
                                                 : std::filesystem::path(one(*args, "out"));
  if (auto written =
          write_channel(*build, one(*args, "base-url"), one(*args, "public-key"), target);
      !written) {
    return failed(written.error());
  }
  std::printf("channel written to %s\n", target.c_str());
  return 0;
}

// Mirrors run_build for launcher packages. The options that are not required are passed on empty
// when absent.
int run_release(const std::vector<std::string>& rest) {
  std::string error;
  auto args = parse(rest,
                    {"bundle", "version", "out", "base-url", "minisign-key", "minisign-pubkey",
                     "platform", "executable*", "notes"},
                    {"force"}, error);
  if (!args ||
      !require(*args, {"bundle", "version", "out", "base-url", "minisign-key", "minisign-pubkey"},
               error)) {
    return usage_error(error);
  }
  ReleaseOptions options;
  read_shared_options(*args, options);
  options.bundle = one(*args, "bundle");
  options.minisign_secret_key = one(*args, "minisign-key");
  options.minisign_public_key = one(*args, "minisign-pubkey");
  // Empty stands for this machine's release key, an empty list of executables for the launcher's
  // default name, and empty notes leave the field out of the feed.
  options.platform = one(*args, "platform");
  options.executables = all(*args, "executable");
  options.notes = one(*args, "notes");
  auto published = publish_release(options);
  if (!published) {
    return failed(published.error());
  }
  std::printf("release %s: %s\nfeed %s (serve it at %s)\n", options.version.c_str(),
              published->package.c_str(), published->feed.c_str(), published->feed_url.c_str());
  return 0;
}

}  // namespace

// Picks the command by the first word and hands on the rest. Exit status is 0 for success and for
// help, 1 for failed work and 2 for wrong usage.
int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
      return usage_error("no command given");
    }
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(k_usage, stdout);
      return 0;
    }
    if (command == "keygen") {
      return run_keygen(rest);
    }
    if (command == "build") {
      return run_build(rest);
    }
    if (command == "channel") {
      return run_channel(rest);
    }
    if (command == "release") {
      return run_release(rest);
    }
    // Reached only when no command matched. It stays inside the try block, as the whole dispatch
    // does, so that an exception ends in a message and status 1 instead of a terminated process.
    return usage_error("unknown command: " + command);
  } catch (const std::exception& failure) {
    return failed(failure.what());
  }
}
