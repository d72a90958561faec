#!/usr/bin/env bash
# Row 18: rcx watch of one sensor against rcxsim paced as the 2400-baud line,
# beside the readings a second that back-to-back get-value exchanges allow
# there (22 bytes of 11 bits each: the request's 11-byte frame, its echo
# counted in, and the 11-byte reply). The tool runs as a user runs it: java
# -jar, from an empty directory, as a process of its own. Prints the row's
# lines, tab-separated, as scripts/bench expects.
#
# usage: watch_rate.sh ROUNDS JAVA JAR RCXSIM [SECONDS]
set -euo pipefail

rounds=$1 java=$2 jar=$3 rcxsim=$4 seconds=${5:-20}
# shellcheck source=lib/sim.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib/sim.sh"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/rates"
for ((round = 0; round < rounds; round++)); do
  start_sim --baud 2400 --quiet
  (cd "$work/empty" && env -u RCXTTY -u RCXUSB -u RCXCOMM_DEBUG "$java" -jar "$jar" -q -p "$device" \
    watch sensor 1 --for "$seconds" --csv) >"$work/watch.csv"
  stop_sim
  # Readings a second from the first round's start to the last's: the rounds between them.
  awk -F, 'NR == 2 { first = $1 } NR > 2 { last = $1; n++ }
           END { if (n < 1) exit 1; printf "%.4f\n", n / (last - first) }' "$work/watch.csv" >>"$work/rates" ||
    { echo "watch_rate: the watch read too little: $(cat "$work/watch.csv")" >&2; exit 1; }
done

rate=$(median <"$work/rates")
awk -v rate="$rate" -v s="$seconds" 'BEGIN {
  floor = 2400 / (22 * 11)
  ratio = rate / floor
  printf "18\trcx watch sensor 1 for %d s, serial, paced: readings a second\t%.3f/s\tback-to-back get-value exchanges %.3f/s\t%.4f\t>= 0.95\t%s\t-\n",
    s, rate, floor, ratio, (ratio >= 0.95 ? "ok" : "MISSED")
}'
