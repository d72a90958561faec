#!/usr/bin/env bash
# The jar as Java tooling meets it.
#
#   jar_check.sh module WORK        a module on the module path and in a jlink image
#   jar_check.sh reproducible WORK  a second build of the same tree gives the same jars
#   jar_check.sh maven WORK         maven-install: Maven's layout, checksums, a build against it
#
# The environment names the build: BUILD_DIR, SOURCE_DIR, VERSION, BUILD_TYPE,
# CMAKE, JDK_BIN (the bin directory of the JDK the build used).
set -euo pipefail
: "${BUILD_DIR:?}" "${SOURCE_DIR:?}" "${VERSION:?}" "${CMAKE:?}" "${JDK_BIN:?}"
jdk=$JDK_BIN
jar=$BUILD_DIR/java/rcxcomm.jar

fail() {
  echo "jar_check: $*" >&2
  exit 1
}

do_module() {
  local work=$1 out
  rm -rf -- "$work"
  mkdir -p "$work"
  out=$("$jdk/jar" --describe-module --file "$jar")
  [[ $out == "vorn.rcxcomm@$VERSION "* ]] || fail "the jar describes the module as: ${out%%$'\n'*}"
  grep -qx 'exports vorn.rcxcomm' <<<"$out" || fail "the module does not export vorn.rcxcomm: $out"
  grep -q '^exports vorn.rcxcomm\.' <<<"$out" && fail "the module exports more than the API package: $out"
  grep -qx 'main-class vorn.rcxcomm.tool.RcxTool' <<<"$out" || fail "the module has no main class: $out"

  out=$(cd "$work" && "$jdk/java" -p "$jar" -m vorn.rcxcomm --version 2>&1) || fail "java -m failed: $out"
  [[ $out == "rcx $VERSION" ]] || fail "java -p rcxcomm.jar -m vorn.rcxcomm --version printed '$out'"

  "$jdk/jlink" --module-path "$jar" --add-modules vorn.rcxcomm --launcher rcx=vorn.rcxcomm \
    --output "$work/image" >"$work/jlink.log" 2>&1 || { cat "$work/jlink.log" >&2; fail "jlink refused the jar"; }
  out=$(cd "$work" && env -u CLASSPATH "$work/image/bin/rcx" --version 2>&1) || fail "the image's rcx failed: $out"
  [[ $out == "rcx $VERSION" ]] || fail "the image's rcx --version printed '$out'"
  # The library comes out of the image: the open fails only for want of a port.
  out=$(cd "$work" && "$work/image/bin/rcx" --port /nonexistent/ttyS9 ping 2>&1) && fail "ping succeeded: $out"
  [[ $out == *"rcx: cannot open /nonexistent/ttyS9: No such file or directory"* ]] ||
    fail "the image's rcx did not reach the library: $out"
  echo "jar_check: the module vorn.rcxcomm@$VERSION runs from the module path and from a jlink image"
}

do_reproducible() {
  local work=$1 name
  rm -rf -- "$work"
  # The project's own switches as the first build has them (which libraries the jar carries among them).
  local -a options
  mapfile -t options < <(sed -n 's/^\(RCXCOMM_[A-Z0-9_]*\):BOOL=\(.*\)$/-D\1=\2/p' "$BUILD_DIR/CMakeCache.txt")
  "$CMAKE" -S "$SOURCE_DIR" -B "$work" "${options[@]}" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-}" \
    -DJAVA_HOME="${JDK_BIN%/bin}" >"$work.log" 2>&1 || { cat "$work.log" >&2; fail "configure failed"; }
  "$CMAKE" --build "$work" -j4 --target rcxcomm_jar rcxcomm_javadoc >>"$work.log" 2>&1 ||
    { tail -30 "$work.log" >&2; fail "the second build failed"; }
  for name in rcxcomm.jar rcxcomm-sources.jar rcxcomm-javadoc.jar; do
    cmp "$BUILD_DIR/java/$name" "$work/java/$name" ||
      fail "$name differs between $BUILD_DIR and $work (unzip -v both to see which entry)"
  done
  echo "jar_check: a second build gives byte-identical rcxcomm.jar, -sources.jar and -javadoc.jar"
}

do_maven() {
  local work=$1 dir base file algo sum out
  rm -rf -- "$work"
  mkdir -p "$work/home"
  # The default repository is the user's: HOME names it.
  HOME=$work/home "$CMAKE" --build "$BUILD_DIR" --target maven-install >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "maven-install failed"; }
  dir=$work/home/.m2/repository/vorn/rcxcomm/rcxcomm/$VERSION
  base=$dir/rcxcomm-$VERSION
  for file in "$base.jar" "$base-sources.jar" "$base-javadoc.jar" "$base.pom" \
    "${dir%/*}/maven-metadata.xml"; do
    [[ -f $file ]] || fail "no ${file#"$work/home/"}"
    for algo in md5 sha1; do
      sum=$("${algo}sum" "$file" | cut -d' ' -f1)
      [[ $(cat "$file.$algo") == "$sum" ]] || fail "${file##*/}.$algo does not match the file"
    done
  done
  cmp "$base.jar" "$jar" || fail "the repository's jar is not the build's"
  grep -q "<version>$VERSION</version>" "${dir%/*}/maven-metadata.xml" || fail "maven-metadata.xml lacks $VERSION"
  for tag in "<groupId>vorn.rcxcomm</groupId>" "<artifactId>rcxcomm</artifactId>" "<version>$VERSION</version>"; do
    grep -q "$tag" "$base.pom" || fail "the pom lacks $tag"
  done
  (cd "$work" && "$jdk/jar" xf "$base.jar" META-INF/maven/vorn.rcxcomm/rcxcomm/pom.xml)
  cmp "$work/META-INF/maven/vorn.rcxcomm/rcxcomm/pom.xml" "$base.pom" || fail "the jar's pom is not the one beside it"
  "$jdk/jar" tf "$base-sources.jar" | grep -qx 'vorn/rcxcomm/Rcx.java' || fail "the sources jar lacks Rcx.java"
  "$jdk/jar" tf "$base-javadoc.jar" | grep -q 'vorn/rcxcomm/Rcx.html$' || fail "the javadoc jar lacks Rcx.html"

  # A program built against the repository's jar alone, as a build tool would.
  mkdir -p "$work/classes"
  "$jdk/javac" -d "$work/classes" -cp "$base.jar" "$SOURCE_DIR/tests/debian/Hello.java"
  out=$(cd "$work" && "$jdk/java" -cp "$base.jar:$work/classes" Hello /nonexistent/ttyS9 2>&1) &&
    fail "Hello succeeded on a port that does not exist: $out"
  [[ $out == *"TowerException: cannot open /nonexistent/ttyS9"* ]] || fail "Hello did not reach the library: $out"
  echo "jar_check: vorn.rcxcomm:rcxcomm:$VERSION is in Maven's layout with checksums, and a program builds on it"
}

cmd=${1:-}
shift || true
case $cmd in
  module) do_module "$@" ;;
  reproducible) do_reproducible "$@" ;;
  maven) do_maven "$@" ;;
  *) fail "unknown check '$cmd'" ;;
esac
