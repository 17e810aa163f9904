#!/usr/bin/env bash
# Runs a Windows test program (under Wine) against a raw queue "Receipt" of the private CUPS scheduler
# that tests/support/private-cupsd.sh started around it: the queue prints to a sink on 127.0.0.1 that
# keeps each job it receives as a file job.<n> in a directory of its own, named to the program (as a
# Windows path) in ORBIKA_TEST_SPOOLER_SINK. Wine's spooler lists the scheduler's queues as printers.
#
#   tests/support/private-cupsd.sh tests/support/windows-spooler.sh wine <program> [arguments...]
set -euo pipefail

sink=$(mktemp -d "${TMPDIR:-/tmp}/orbika-sink.XXXXXX")
sink_pid=""
stop() {
  if [[ -n "$sink_pid" ]]; then kill -TERM "$sink_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$sink"
}
trap stop EXIT
trap 'exit 143' TERM

# One connection at a time, written to job.<n>.part and renamed when the printer's side hangs up.
python3 - "$sink" <<'PY' &
import os, socket, sys
directory = sys.argv[1]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
with open(os.path.join(directory, "port.part"), "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(os.path.join(directory, "port.part"), os.path.join(directory, "port"))
count = 0
while True:
    conn, _ = server.accept()
    count += 1
    part = os.path.join(directory, "job.%d.part" % count)
    with conn, open(part, "wb") as out:
        while chunk := conn.recv(65536):
            out.write(chunk)
    os.rename(part, os.path.join(directory, "job.%d" % count))
PY
sink_pid=$!
for _ in $(seq 300); do
  [[ -f "$sink/port" ]] && break
  sleep 0.1
done
lpadmin -p Receipt -E -v "socket://127.0.0.1:$(cat "$sink/port")" -o printer-is-shared=false

ORBIKA_TEST_SPOOLER_SINK="Z:${sink//\//\\}" "$@" &
program=$!
status=0
wait "$program" || status=$?
exit "$status"
