#!/usr/bin/env bash
# Downloading and verifying a 20 MiB release artifact from the fake service on 127.0.0.1: the
# updater (bench/update_download.cpp: the manifest, then the artifact written with its SHA-256
# computed on the way, synced to disk and renamed into place) beside `curl -o` writing the same file
# followed by `sha256sum` reading it back, and the same pair with the file synced to disk as the
# updater syncs its staged file. hyperfine times them; the target is the updater within 1.5 times the
# pair.
#
#   bench/update_download.sh [extra hyperfine flags]
#
# BUILD_DIR=<dir> runs the programs of an existing build instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release --target update_download orbika-fake-service
fi
updater=$(realpath "$build/bench/update_download")
service=$(realpath "$build/tools/fake-service/orbika-fake-service")

work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME=$work "$service" --port "$port" >"$work/service.log" 2>&1 &
service_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/print-agent/update-manifest" && break
  sleep 0.05
done
size=$((20 * 1024 * 1024))
artifact=$(curl -sf -d "{\"version\":\"9.9.9\",\"size\":$size}" "$base/fake/update" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["artifact"])')

printf 'old program' >"$work/orbika-agent"
chmod 755 "$work/orbika-agent"
hyperfine --warmup 3 --runs 30 -N \
  --command-name updater "$updater $base $work/orbika-agent" \
  --command-name "curl + sha256sum" "sh -c 'curl -sf -o $work/artifact $base$artifact && sha256sum $work/artifact'" \
  --command-name "curl + sha256sum + sync" \
  "sh -c 'curl -sf -o $work/artifact $base$artifact && sha256sum $work/artifact && sync $work/artifact'" \
  "$@"
staged=$(stat -c %s "$work/.orbika-agent.new")
[[ $staged -eq $size ]] || { echo "the staged file has $staged bytes, not $size" >&2; exit 1; }
