#!/bin/sh
# Runs the qxr-site demo and checks its account for each kind of event.
# usage: check_demo.sh quick|full PROGRAM [ARGS...]
mode=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qxr-site-check-XXXXXX") || exit 1
out="$work/account.txt"
"$@" --workdir "$work" >"$out" 2>&1
status=$?
cat "$out"
failed=0
need() {
  if ! grep -Eq -- "$1" "$out"; then
    echo "check_demo: missing from the account: $2" >&2
    failed=1
  fi
}
# Line of the first match, for ordering checks.
line_of() { grep -En -- "$1" "$out" | head -n 1 | cut -d: -f1; }

[ "$status" -eq 0 ] || { echo "check_demo: exit status $status, expected 0" >&2; failed=1; }
need "^== qxr-site demo" "the banner"
need "reading  1001 'rectifier': output voltage" "rectifier readings"
need "reading  2001 'meter': voltage" "meter readings"
need "reading  3001 'bacnet-room': room temperature" "BACnet readings"
need "reading  4001 'battery-temp': analog input 1" "analog input readings"
need "^[0-9:]+ report   1001 'rectifier' signal 010101001001 = [0-9.]+ \(web service, analog\)" "an analog report received"
need "report   4002 'door-smoke' signal 040301001001 \(web service, digital\)" "a digital report received"
need "ALARM RAISED  [0-9-]+ [0-9:]+ device 1001 'rectifier' signal 010101001001 alarm 010201003001 level 2: output voltage above upper limit 56" "the limit alarm raised"
need "ALARM CLEARED [0-9-]+ [0-9:]+ device 1001 'rectifier' signal 010101001001 alarm 010201003001 level 2" "the limit alarm cleared"
need "ALARM RAISED .* alarm 010301001001 level 1: AC input failure" "an alarm-state record raised"
need "ALARM RAISED .* device 4002 'door-smoke' .* alarm 040301001001 level 2" "the door alarm raised"
need "history  1001 'rectifier' YDT1363Rectifier record of 14 bytes saved" "a history save"
need "^== summary: " "the summary"
need "^== demo complete" "the closing line"
raised=$(line_of "ALARM RAISED .* alarm 010201003001")
cleared=$(line_of "ALARM CLEARED .* alarm 010201003001")
if [ -n "$raised" ] && [ -n "$cleared" ] && [ "$cleared" -lt "$raised" ]; then
  echo "check_demo: the limit alarm cleared before it was raised" >&2
  failed=1
fi
if [ "$mode" = full ]; then
  need "progress round 1/" "a progress line each round"
  need "scene    rectifier falls silent" "the silence scene"
  need "round [0-9]+/[0-9]+ done: .*rectifier stalled" "stalled rectifier rounds"
  need "ALARM RAISED .* device 1001 'rectifier' signal 120800010010 alarm 120800010010 level 2" "the communication-status alarm raised"
  need "scene    rectifier speaks again" "the rectifier speaking again"
  need "ALARM CLEARED .* device 1001 'rectifier' signal 120800010010 alarm 120800010010 level 2" "the communication-status alarm cleared"
  raised=$(line_of "ALARM RAISED .* alarm 120800010010")
  cleared=$(line_of "ALARM CLEARED .* alarm 120800010010")
  if [ -n "$raised" ] && [ -n "$cleared" ] && [ "$cleared" -lt "$raised" ]; then
    echo "check_demo: the communication alarm cleared before it was raised" >&2
    failed=1
  fi
else
  if grep -q "120800010010" "$out"; then
    echo "check_demo: the quick run has no communication-status scene" >&2
    failed=1
  fi
fi
[ "$failed" -eq 0 ] && rm -rf "$work"
exit "$failed"
