#!/usr/bin/env bash
# Makes the release package of a built launcher: one ZIP that the launcher's
# self-update installs, named launcher-<version>-<platform>.zip.
#
#   scripts/package.sh [BUILD_DIR] [OUT_DIR]     (defaults: build/release, dist)
#
# Linux: the ZIP's top level holds bin/ and resources/ of BUILD_DIR/bundle.
# macOS: it holds the whole application, Quilmora.app. The app is signed
# first, inside out under the hardened runtime with
# shell/macos/Quilmora.entitlements: with the identity in
# $QUILMORA_CODESIGN_IDENTITY (a Developer ID for a release), or ad hoc when
# it is unset. Notarisation comes after this
# script, on its ZIP; with QUILMORA_SKIP_CODESIGN=1 a second run zips the
# notarised, stapled app as it is (see README.md, "Platforms").
#
# Sign the ZIP for the release feed with:  minisign -S -s release.key -m <zip>
set -euo pipefail

build_dir="${1:-build/release}"
out_dir="${2:-dist}"

die() {
  echo "package.sh: $*" >&2
  exit 1
}

[[ -f "$build_dir/CMakeCache.txt" ]] || die "$build_dir is not a build folder (no CMakeCache.txt)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ -n "$version" ]] || die "no project version in $build_dir/CMakeCache.txt"

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux-x86_64 ;;
  Linux-aarch64) platform=linux-aarch64 ;;
  Darwin-arm64) platform=darwin-aarch64 ;;
  Darwin-x86_64) platform=darwin-x86_64 ;;
  *) die "no release platform for $(uname -s) $(uname -m)" ;;
esac

command -v zip >/dev/null || die "zip is not installed"
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
package="$out_dir/launcher-$version-$platform.zip"
rm -f "$package"

require_executable() {
  [[ -f "$1" && -x "$1" ]] || die "the build has no executable $1"
}

case "$platform" in
  linux-*)
    bundle="$build_dir/bundle"
    require_executable "$bundle/bin/quilmora_launcher"
    require_executable "$bundle/bin/quilmora-devserver"
    [[ -f "$bundle/resources/service-config.json" ]] ||
      die "the build has no resources/service-config.json"
    # Players get the launcher and its devserver; an older build folder may
    # still hold other programs (the publisher's tool was built here once).
    for entry in "$bundle"/bin/*; do
      case "$(basename "$entry")" in
        quilmora_launcher | quilmora-devserver) ;;
        *) die "the bundle's bin/ holds $(basename "$entry"), which is not part of the launcher: remove it" ;;
      esac
    done
    # -y keeps links as links; zip keeps the Unix permission bits.
    (cd "$bundle" && zip -q -r -y "$package" bin resources)
    ;;
  darwin-*)
    app="$build_dir/bundle/Quilmora.app"
    main_executable="$app/Contents/MacOS/Quilmora"
    require_executable "$main_executable"
    require_executable "$app/Contents/MacOS/quilmora-devserver"
    [[ -f "$app/Contents/Info.plist" ]] || die "the build has no Contents/Info.plist"
    [[ -f "$app/Contents/Resources/service-config.json" ]] ||
      die "the build has no Contents/Resources/service-config.json"
    # The signature seals Contents/ only; anything beside it would fail the
    # strict check (and has no business in the players' app).
    for entry in "$app"/* "$app"/.[!.]*; do
      [[ -e "$entry" || -L "$entry" ]] || continue
      [[ "$(basename "$entry")" == Contents ]] ||
        die "Quilmora.app holds $(basename "$entry") outside Contents/: remove it"
    done
    if [[ "${QUILMORA_SKIP_CODESIGN:-0}" != 1 ]]; then
      # Notarisation needs the hardened runtime and a secure timestamp; an ad
      # hoc signature can have no timestamp.
      identity="${QUILMORA_CODESIGN_IDENTITY:--}"
      timestamp=--timestamp
      [[ "$identity" != "-" ]] || timestamp=--timestamp=none
      entitlements="$(cd "$(dirname "$0")/.." && pwd)/shell/macos/Quilmora.entitlements"
      sign() {
        codesign --force --options runtime "$timestamp" --entitlements "$entitlements" \
          --sign "$identity" "$@"
      }
      # Inside out, each on its own (never --deep): every other program of
      # the app first, then the app, whose signature seals them.
      while IFS= read -r -d '' nested; do
        file -b "$nested" | grep -q '^Mach-O' || continue
        sign --identifier "game.quilmora.launcher.$(basename "$nested")" "$nested"
      done < <(find "$app/Contents" -type f -perm -u+x ! -path "$main_executable" -print0)
      sign "$app"
    fi
    codesign --verify --strict --verbose=2 "$app"
    (cd "$(dirname "$app")" && zip -q -r -y "$package" Quilmora.app)
    ;;
esac

echo "$package"
