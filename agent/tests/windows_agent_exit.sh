#!/usr/bin/env bash
# The Windows agent's end under wine, as its supervisor sees it: a
# supervised `run` holds a location on a fake phone (the fake usbmux
# service, its device tunnel on a TUN device, the location service behind
# it); the supervisor closes the agent's standard input, the agent clears the
# phone and must be gone well inside the 6 s the supervisor waits. Ten
# starts, each timed from the pipe's close to the process's end.
# While the location is held the agent wants a keep-awake power request,
# which wine refuses: the first start holds for a few ticks and its log must
# say so once, not once a tick.
# The fake phone's TUN device and the fixed usbmux address live in the
# network namespace scripts/windows runs us in.
#   windows_agent_exit.sh WINE AGENT_EXE
set -euo pipefail
wine="$1"
agent="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/veltrani-agent-exit.XXXXXX)"
phone_pid=""
agent_pid=""
cleanup() {
  exec 8>&- 2>/dev/null || true
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $phone_pid ]]; then kill "$phone_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "agent exit: $*" >&2; exit 1; }

starts=10
# Pipe's close to the process's end, at most (the supervisor's grace is 6 s).
limit_ms=2000
# Ticks of the first start, once the location is applied.
hold_s=3

udid=00008110-000A1B2C3D4E5F60
# shellcheck source=../../testing/wine_phone.sh
source "$here/../../testing/wine_phone.sh"
wine_phone_start "$work" "$udid" "fd00:6:2::" vtphone2

data="$work/data"
mkdir -p "$data"
win_data="$("$wine" winepath -w "$data" 2>/dev/null | tr -d '\r')"
[[ -n $win_data ]] || fail "winepath gave nothing"
agent_env() {
  env VELTRANI_GPS_DIR="$win_data" USBMUXD_SOCKET_ADDRESS="127.0.0.1:$port" NO_COLOR=1 "$@"
}
out="$(agent_env "$wine" "$agent" set 48.8584 2.2945 manual 00008110 2>&1 | tr -d '\r')" || fail "set failed: $out"

count() { phone_commands | grep -cx "$1" || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

times=()
for ((i = 1; i <= starts; i++)); do
  simulated=$(count simulate)
  cleared=$(count stop_simulation)
  rm -f "$work/pipe"
  mkfifo "$work/pipe"
  agent_env VELTRANI_SUPERVISED=1 "$wine" "$agent" run <"$work/pipe" >"$work/out.$i" 2>&1 &
  agent_pid=$!
  exec 8>"$work/pipe"  # the supervisor's end of the agent's standard input
  for _ in $(seq 300); do
    (($(count simulate) > simulated)) && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
  done
  (($(count simulate) > simulated)) ||
    fail "start $i: the phone never had the location applied; agent log: $(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r' | tail -30)"
  if ((i == 1)); then sleep "$hold_s"; fi
  t0=$(now_ms)
  exec 8>&-
  code=0
  wait "$agent_pid" || code=$?
  t1=$(now_ms)
  agent_pid=""
  ((code == 0)) || fail "start $i: the agent ended with $code: $(tr -d '\r' <"$work/out.$i" | tail -20)"
  (($(count stop_simulation) > cleared)) || fail "start $i: the phone saw no clear before the agent ended"
  times+=($((t1 - t0)))
  if ((i == 1)); then
    log="$(cat "$data"/logs/agent.*.log 2>/dev/null | tr -d '\r')"
    warned="$(grep -c "WARN.*keep-awake unavailable" <<<"$log" || true)"
    grep -q "keep-awake" <<<"$log" || fail "the agent never wanted keep-awake: $log"
    # Wine refuses power requests; a system that grants them logs "engaged".
    if ! grep -q "keep-awake engaged" <<<"$log"; then
      ((warned == 1)) || fail "keep-awake unavailable logged $warned times in ${hold_s} s of spoofing: $(grep "keep-awake" <<<"$log")"
    fi
  fi
done

sorted="$(printf '%s\n' "${times[@]}" | sort -n)"
worst="$(tail -1 <<<"$sorted")"
echo "agent exit: pipe closed to process end over $starts starts (ms): ${times[*]}; median $(sed -n "$((starts / 2))p" <<<"$sorted"), worst $worst"
((worst <= limit_ms)) || fail "an agent took $worst ms to end after its pipe closed (limit $limit_ms ms)"
