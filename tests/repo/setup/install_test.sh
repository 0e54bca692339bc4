#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package installation of scripts/lib/install.sh, run.sh and test.sh on
# a simulated machine: fake id, sudo, apt-get and dpkg-query first on a PATH
# that holds no other copy of them. The fakes record every call in a log.
#
#   install_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Every program of the machine except the four faked ones.
mkdir -p "$work/system" "$work/fake" "$work/sudo" "$work/state"
ln -s /usr/bin/* "$work/system/"
rm -f "$work/system/"{id,sudo,apt-get,dpkg-query}
state="$work/state"

cat >"$work/fake/id" <<FAKE
#!/bin/bash
[ "\$1" = "-u" ] && cat "$state/uid"
FAKE
cat >"$work/fake/dpkg-query" <<FAKE
#!/bin/bash
# dpkg-query -W -f=FORMAT PACKAGE
if grep -qx "\${!#}" "$state/installed"; then
  echo "install ok installed"
else
  echo "dpkg-query: no packages found matching \${!#}" >&2
  exit 1
fi
FAKE
cat >"$work/fake/apt-get" <<FAKE
#!/bin/bash
echo "apt-get DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-unset} \$*" >>"$state/log"
FAKE
# Like sudo: a clean environment, with the VAR=value arguments set in it.
cat >"$work/sudo/sudo" <<FAKE
#!/bin/bash
echo "sudo \$*" >>"$state/log"
assignments=()
while [[ "\$1" == *=* ]]; do assignments+=("\$1"); shift; done
exec env -i PATH="\$PATH" "\${assignments[@]}" "\$@"
FAKE
chmod +x "$work/fake/"* "$work/sudo/sudo"

# Two lists in the layout of the project's own.
mkdir -p "$work/lists/legs"
cat >"$work/lists/build.packages" <<'LIST'
# Builds things.
alpha
beta  # checks beta
# Gamma's reason, on two
# lines.
gamma
LIST
cat >"$work/lists/legs/40-win.packages" <<'LIST'
alpha
delta  # runs the other platform
LIST

failures=0
# fail WHAT: reports what the current case got wrong, with its output.
fail() {
  echo "FAILED: $case_name: $1" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2
  echo "--- calls:" >&2
  cat "$state/log" >&2
  failures=$((failures + 1))
}

# run_case NAME UID SUDO INSTALLED COMMAND...: runs COMMAND on the simulated
# machine (SUDO yes or no; INSTALLED the packages already there) and leaves
# its exit status in $status, its output in $work/out, the calls in the log.
run_case() {
  case_name="$1"
  echo "$2" >"$state/uid"
  printf '%s\n' $4 >"$state/installed"
  : >"$state/log"
  local path="$work/fake:$work/system"
  [ "$3" = yes ] && path="$work/sudo:$path"
  shift 4
  status=0
  env -u DEBIAN_FRONTEND PATH="$path" "$@" >"$work/out" 2>&1 || status=$?
}
expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}
expect_output() {
  grep -qE -- "$1" "$work/out" || fail "output does not match: $1"
}
expect_line() {
  grep -qxF -- "$1" "$work/out" || fail "no line: $1"
}
expect_no_output() {
  ! grep -qE -- "$1" "$work/out" || fail "output matches: $1"
}
expect_calls() {
  diff <(printf '%s\n' "$@" | sed '/^$/d') "$state/log" >/dev/null ||
    fail "calls differ from: $*"
}

install="$source_dir/scripts/lib/install.sh"
lists=("$work/lists/build.packages" "$work/lists/legs/40-win.packages")
apt="-o DPkg::Lock::Timeout=600"

# As root: apt-get directly, told to ask nothing; only what is missing.
run_case RootInstallsOnlyWhatIsMissing 0 no "beta" "$install" "${lists[@]}"
expect_status 0
expect_output "installing 3 packages"
expect_output "^  alpha  build: Builds things\.$"
expect_output "^  gamma  build: Gamma's reason, on two lines\.$"
expect_output "^  delta  win leg: runs the other platform$"
expect_no_output "^  beta"
expect_calls "apt-get DEBIAN_FRONTEND=noninteractive $apt update" \
  "apt-get DEBIAN_FRONTEND=noninteractive $apt install -y --no-install-recommends alpha gamma delta"

# Without root: through sudo, which passes the non-interactive front end on
# although it clears the environment.
run_case SudoPassesTheFrontEndThrough 1000 yes "" "$install" "${lists[@]}"
expect_status 0
expect_output "^  beta   build: checks beta$"
expect_calls "sudo DEBIAN_FRONTEND=noninteractive apt-get $apt update" \
  "apt-get DEBIAN_FRONTEND=noninteractive $apt update" \
  "sudo DEBIAN_FRONTEND=noninteractive apt-get $apt install -y --no-install-recommends alpha beta gamma delta" \
  "apt-get DEBIAN_FRONTEND=noninteractive $apt install -y --no-install-recommends alpha beta gamma delta"

# Neither root nor sudo: one message with the list and the command, status 2,
# and no call.
run_case NeitherRootNorSudoStopsWithTheList 1000 no "gamma" \
  "$install" "${lists[@]}"
expect_status 2
expect_output "3 packages are missing, and installing them needs root or sudo"
expect_output "^  alpha  build: Builds things\.$"
expect_line "  apt-get install --no-install-recommends alpha beta delta"
expect_calls

# Nothing missing: nothing printed, no call, even without root or sudo.
run_case NothingMissingCallsNothing 1000 no "alpha beta gamma delta" \
  "$install" "${lists[@]}"
expect_status 0
[ -s "$work/out" ] && fail "printed something"
expect_calls

# What the project's own scripts ask for, on a machine with none of it: the
# command to run by hand names exactly the packages of their lists.
names_of() {
  sed 's/#.*//' "$@" | tr -d ' \t' | sed '/^$/d' | awk '!seen[$0]++' |
    tr '\n' ' ' | sed 's/ $//'
}
build_list="$source_dir/scripts/build.packages"
windows_list="$(ls "$source_dir"/scripts/legs/[0-9]*-windows.packages)"

run_case RunInstallsOnlyTheBuildPackages 1000 no "" \
  "$source_dir/scripts/run.sh"
expect_status 2
expect_line "  apt-get install --no-install-recommends $(names_of "$build_list")"

run_case TestOfOneLegInstallsThatLegsPackages 1000 no "" \
  "$source_dir/scripts/test.sh" windows
expect_status 2
expect_line "  apt-get install --no-install-recommends $(names_of "$build_list" "$windows_list")"

run_case TestOfAnUnknownLegInstallsNothing 1000 no "" \
  "$source_dir/scripts/test.sh" no-such-leg
expect_status 2
expect_output "no leg named 'no-such-leg'"
expect_no_output "apt-get"

exit $((failures > 0))
