#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need,
# skipping those already installed. As root it runs apt-get; otherwise it
# prints the command to run. Usage: install-deps.sh [GROUP...]
# A group is a list scripts/packages/GROUP.list plus the lists whose names
# start with GROUP- (build takes build.list and every build-*.list: all that
# `make test` needs). With no group: build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

wanted=()
for group in "${groups[@]}"; do
  lists=()
  for list in "$here/packages/$group.list" "$here/packages/$group"-*.list; do
    [ -f "$list" ] && lists+=("$list")
  done
  [ ${#lists[@]} -gt 0 ] || { echo "install-deps: no package list for '$group'" >&2; exit 2; }
  for list in "${lists[@]}"; do
    while read -r pkg _; do
      [ -n "$pkg" ] && [ "${pkg#\#}" = "$pkg" ] && wanted+=("$pkg")
    done < "$list"
  done
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
