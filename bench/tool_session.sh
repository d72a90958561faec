#!/usr/bin/env bash
# Row 11: twenty battery requests through one `rcx shell`, against rcxsim paced
# as the 2400-baud line, beside the same twenty as separate `rcx battery` runs.
# The tool runs as a user runs it: java -jar, from an empty directory, as a
# process of its own. Prints the row's lines, tab-separated, as scripts/bench
# expects.
#
# usage: tool_session.sh ROUNDS JAVA JAR RCXSIM [REQUESTS]
set -euo pipefail

rounds=$1 java=$2 jar=$3 rcxsim=$4 requests=${5:-20}
# shellcheck source=lib/sim.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib/sim.sh"

now_ns() { date +%s%N; }

rcx() {
  (cd "$work/empty" && env -u RCXTTY -u RCXUSB -u RCXCOMM_DEBUG "$java" -jar "$jar" -q "$@")
}

# From the first byte the client wrote to the end of the last reply, in
# seconds: rcxsim logs a reply when its first byte reaches the client, and each
# further byte takes a byte time.
wire_seconds() {
  awk '$2 == "rx" && !first { first = $1 }
       $2 == "tx" { last = $1; n = 0; for (i = 3; i <= NF && $i ~ /^[0-9a-f][0-9a-f]$/; i++) n++; bytes = n }
       END { printf "%.6f\n", last + (bytes - 1) * 11 / 2400 - first }' "$1"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

script=$(for ((i = 0; i < requests; i++)); do echo battery; done)
: >"$work/wire" >"$work/shell" >"$work/single"
for ((round = 0; round < rounds; round++)); do
  start_sim --baud 2400 --log "$work/log.$round"
  t0=$(now_ns)
  out=$(rcx -p "$device" shell <<<"$script")
  t1=$(now_ns)
  [[ $(grep -c ' mV ' <<<"$out") == "$requests" ]] || { echo "tool_session: the shell answered: $out" >&2; exit 1; }
  for ((i = 0; i < requests; i++)); do
    rcx -p "$device" battery >/dev/null
  done
  t2=$(now_ns)
  stop_sim
  # The log holds the shell's session first; cut it before the second wake-up.
  awk '$2 == "rx" && $3 == "ff" && NF == 3 { w++ } w <= 1' "$work/log.$round" >"$work/session.$round"
  wire_seconds "$work/session.$round" >>"$work/wire"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }' >>"$work/shell"
  awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.6f\n", (b - a) / 1e9 }' >>"$work/single"
done

# The floor: each exchange is the request's 7-byte echo and an 11-byte reply,
# and one wake-up's fixed pauses and echo (as row 3 counts them: 288.33 ms).
floor=$(awk -v r="$requests" 'BEGIN { b = 11 / 2400; printf "%.6f", r * 18 * b + 0.020 + 0.200 + 4 * b + 0.050 }')
wire=$(median <"$work/wire")
shell=$(median <"$work/shell")
single=$(median <"$work/single")
awk -v r="$requests" -v wire="$wire" -v floor="$floor" -v shell="$shell" -v single="$single" 'BEGIN {
  ratio = wire / floor
  printf "11\t%d battery requests in one rcx shell, serial, paced: the wire\t%.3f s\tfloor %.3f s (%d exchanges and one wake-up)\t%.4f\t<= 1.05\t%s\t-\n",
    r, wire, floor, r, ratio, ratio <= 1.05 ? "ok" : "MISSED"
  printf "11\tthe same shell, the whole process (JVM start to exit)\t%.3f s\tthe wire %.3f s\t%.3f\t-\tinfo\t-\n",
    shell, wire, shell / wire
  printf "11\tthe same %d as separate rcx battery runs, whole processes\t%.3f s\tone shell %.3f s\t%.2f\t-\tinfo\t-\n",
    r, single, shell, single / shell
}'
