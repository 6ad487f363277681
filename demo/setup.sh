#!/usr/bin/env bash
# Sets up the demo community in WORK for a demo server that is already
# running at AUTH_API (its Drasl server) and SITE (its static site):
#   - the demo's build key (quilmora-publish keygen) and release key
#     (minisign -G -W), made once in WORK/keys and never committed;
#   - the demo game (demo/game/DemoGame.java) compiled with the machine's javac;
#   - both builds published with quilmora-publish into WORK/site, which the
#     demo server serves;
#   - the demo bundle in WORK/bundle: the demo window, the shipped resources,
#     and settings pointing at the demo (service-config.json, both channels,
#     demo-updater.json);
#   - a newer demo bundle (0.2.7) packed, signed and offered in the release
#     feed at SITE/_quilmora/launcher/latest.json.
# The demo server asks for the ports of its last run, but takes others when
# they are busy, so everything that names the addresses is published again
# (--force) on every run.
#
# usage: demo/setup.sh BUILD_DIR WORK AUTH_API SITE
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: demo/setup.sh BUILD_DIR WORK AUTH_API SITE" >&2; exit 2; }
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "$1" && pwd)"
work="$2"
auth_api="$3"
site_url="$4"
publish="$build_dir/bin/quilmora-publish"
demo_launcher="$build_dir/demo/bin/quilmora_launcher"
mkdir -p "$work/keys" "$work/site"
keys="$work/keys"

# Keys: made once, kept in the work folder.
if [[ ! -f "$keys/builds.key" ]]; then
  "$publish" keygen --secret-key "$keys/builds.key" --public-key "$keys/builds.pub" >/dev/null
fi
if [[ ! -f "$keys/release.key" ]]; then
  minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null
fi

# The game, run by the machine's Java.
java_bin="$(readlink -f "$(command -v java)")"
classes="$work/game-classes"
if [[ ! -f "$classes/DemoGame.class" || "$source_dir/demo/game/DemoGame.java" -nt "$classes/DemoGame.class" ]]; then
  mkdir -p "$classes"
  javac -d "$classes" "$source_dir/demo/game/DemoGame.java"
fi

case "$(uname -s)" in Darwin) os=macos ;; *) os=linux ;; esac
case "$(uname -m)" in arm64 | aarch64) arch=$([[ $os == macos ]] && echo arm64 || echo aarch64) ;; *) arch="$(uname -m)" ;; esac
platform_profile="launch-profile.$os-$arch.json"

profile() { # build pack_version
  cat <<JSON
{
  "java": "$java_bin",
  "working_directory": "\${version_root}/game",
  "main_class": "DemoGame",
  "classpath": ["\${version_root}/game/classes"],
  "jvm_args": ["-Xmx128m"],
  "game_args": ["--username", "\${auth_player_name}", "--uuid", "\${auth_uuid}",
                "--accessToken", "\${auth_access_token}", "--build", "$1"],
  "pack_version": "$2",
  "installation_id": "quilmora-demo",
  "report_url": "$site_url/reports"
}
JSON
}

sources="$work/sources"
rm -rf "$sources"
mkdir -p "$sources/main/game/classes" "$sources/skyrend/game/classes" "$sources/skyrend/game/mods"
cp "$classes/DemoGame.class" "$sources/main/game/classes/"
cp "$classes/DemoGame.class" "$sources/skyrend/game/classes/"
profile main "26.2-demo" >"$sources/main/launch-profile.json"
profile skyrend "skyrend-11.0-demo" >"$sources/skyrend/$platform_profile"
echo "demo options" >"$sources/main/game/options.txt"
# A resource pack of a few MiB, so an install shows its progress moving. Made
# once: the same bytes every run, so a build installed before a restart is
# still the current one.
if [[ ! -f "$work/demo-pack.bin" ]]; then
  head -c 3145728 /dev/urandom >"$work/demo-pack.bin"
fi
mkdir -p "$sources/main/game/resourcepacks"
cp "$work/demo-pack.bin" "$sources/main/game/resourcepacks/demo-pack.bin"
for mod in quilmora-core skyrend-worldgen skyrend-quests demo-maps demo-music; do
  echo "demo mod $mod" >"$sources/skyrend/game/mods/$mod.jar"
done

"$publish" build --build main --version 26.2-demo.1 --from "$sources/main" --zip game \
  --out "$work/site/_quilmora/builds" --base-url "$site_url/_quilmora/builds" \
  --secret-key "$keys/builds.key" --force >/dev/null
"$publish" build --build skyrend --version 11.0-demo.1 --from "$sources/skyrend" --zip game \
  --out "$work/site/_quilmora/builds" --base-url "$site_url/_quilmora/builds" \
  --secret-key "$keys/builds.key" --force >/dev/null

# The demo bundle.
bundle="$work/bundle"
rm -rf "$bundle"
mkdir -p "$bundle/bin"
cp -r "$build_dir/bundle/resources" "$bundle/resources"
cp "$demo_launcher" "$bundle/bin/quilmora_launcher"
cat >"$bundle/resources/service-config.json" <<JSON
{"auth_api": "$auth_api", "server_address": "127.0.0.1:25565"}
JSON
for build in main skyrend; do
  "$publish" channel --build "$build" --base-url "$site_url/_quilmora/builds" \
    --public-key "$keys/builds.pub" --bundle "$bundle" >/dev/null
done
cat >"$bundle/resources/demo-updater.json" <<JSON
{"endpoint": "$site_url/_quilmora/launcher/latest.json", "public_key": "$(base64 -w0 "$keys/release.pub")"}
JSON

# A newer demo bundle in the release feed: the same bundle without debug
# information (smaller), offered as 0.2.7.
next="$work/next-bundle"
rm -rf "$next"
cp -r "$bundle" "$next"
strip --strip-debug "$next/bin/quilmora_launcher"
echo "0.2.7" >"$next/resources/demo-release.txt"
"$publish" release --bundle "$next" --version 0.2.7 --out "$work/site/_quilmora/launcher" \
  --base-url "$site_url/_quilmora/launcher" --minisign-key "$keys/release.key" \
  --minisign-pubkey "$keys/release.pub" --notes "Демо-выпуск" --force >/dev/null
echo "demo community ready: bundle $bundle"
