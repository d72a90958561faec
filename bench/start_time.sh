#!/usr/bin/env bash
# Row 13: how long the tool takes to start, as whole processes on one CPU:
# the installed rcx (with the class-data archive its install made) and
# java -jar rcxcomm.jar, each for --version and --help, and a ping of
# rcxsim's USB tower answering at once; beside them a bare JVM's hello, in
# the same rounds. Each round runs every case once, in an order that turns
# round by round; the figures are the medians. Prints the row's lines,
# tab-separated, as scripts/bench expects.
#
# usage: start_time.sh ROUNDS JAVA BUILD_DIR RCXSIM CMAKE [CPU]
#   BUILD_DIR is installed (cmake --install, not staged) into a temporary prefix.
set -euo pipefail

rounds=$1 java=$2 build=$3 rcxsim=$4 cmake=$5 cpu=${6:-}
java=$(command -v -- "$java")
# shellcheck source=lib/sim.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib/sim.sh"
pin=()
[[ -n $cpu ]] && command -v taskset >/dev/null && pin=(taskset -c "$cpu")

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "start_time: the install failed" >&2; exit 1; }
archived=no
[[ -f $work/prefix/var/cache/rcxcomm/rcx.jsa ]] && archived=yes
jar=$work/prefix/share/java/rcxcomm.jar
rcx=$work/prefix/bin/rcx

cat >"$work/Hello.java" <<'JAVA'
public class Hello {
    public static void main(String[] args) {
        System.out.println("hello");
    }
}
JAVA
"$(dirname -- "$(readlink -f -- "$java")")/javac" -d "$work" "$work/Hello.java"

start_sim --usb --quiet

# name|command: every case a process of its own, from an empty directory,
# with java on PATH as a user has it.
cases=(
  "hello|$java -cp $work Hello"
  "rcx --version|$rcx --version"
  "jar --version|$java -jar $jar --version"
  "rcx --help|$rcx --help"
  "jar --help|$java -jar $jar --help"
  "rcx ping|$rcx --port usb ping"
  "jar ping|$java -jar $jar --port usb ping"
)
run_case() {
  local command=$1 t0 t1
  t0=$(date +%s%N)
  # shellcheck disable=SC2086  # the command is words; no path here holds a blank
  (cd "$work/empty" && env -u RCXTTY -u RCXCOMM_DEBUG -u JAVA_HOME -u JAVA_TOOL_OPTIONS -u JDK_JAVA_OPTIONS \
    PATH="$(dirname -- "$java"):$PATH" RCXUSB="$device" "${pin[@]}" $command >/dev/null 2>&1) ||
    { echo "start_time: '$command' failed" >&2; exit 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#cases[@]}; k++)); do
    entry=${cases[(k + round) % ${#cases[@]}]}
    run_case "${entry#*|}" >>"$work/times.${entry%%|*}"
  done
done

median_ms() { sort -n "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'; }
hello=$(median_ms "$work/times.hello")
where=${cpu:+one CPU ($cpu)}
where=${where:-any CPU}
row() {
  local name=$1 what=$2 goal=$3 measured diff verdict
  measured=$(median_ms "$work/times.$name")
  diff=$(awk -v a="$measured" -v b="$hello" 'BEGIN { printf "%+.1f ms", a - b }')
  verdict=$(awk -v a="$measured" -v b="$hello" -v g="$goal" 'BEGIN { print (g == "" ? "-" : (a - b <= g ? "ok" : "MISSED")) }')
  printf '13\t%s\t%s ms\tbare java hello %s ms, %s, %d rounds\t%s\t%s\t%s\t-\n' "$what" "$measured" "$hello" "$where" \
    "$rounds" "$diff" "${goal:+within $goal ms of hello}" "$verdict"
}
row "rcx --version" "installed rcx --version (archive: $archived)" 20
row "jar --version" "java -jar rcxcomm.jar --version" 20
row "rcx --help" "installed rcx --help" 20
row "jar --help" "java -jar rcxcomm.jar --help" 20
row "rcx ping" "installed rcx --port usb ping, rcxsim --usb unpaced" 40
row "jar ping" "java -jar rcxcomm.jar --port usb ping, likewise" ""
