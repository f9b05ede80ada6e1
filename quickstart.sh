#!/bin/sh
# Sets up a Debian machine for the project and runs one of its two jobs:
#
#   sh quickstart.sh demo    builds the library, its tools and the example
#                            host, and runs the example host
#   sh quickstart.sh test    builds everything and passes the tests
#
# Each job installs the Debian packages it needs that are missing (through
# sudo when not run as root), then runs the CMake workflow preset of the
# same name. The demo needs only CMake, Ninja and a C++ compiler; the tests
# also need GoogleTest, Google Benchmark, elfutils (leak_report's
# symbolisation), Python (a JSON check) and Chromium (leak_report's page),
# and the programs the whole-process tests and benchmark run: xz, zstd,
# sqlite3, heaptrack and LeakSanitizer's runtime.
set -eu
cd "$(dirname "$0")"

job=${1:-}
case "$job" in
  demo) packages="cmake ninja-build g++" ;;
  test) packages="cmake ninja-build g++ pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev libdw-dev libelf-dev chromium xz-utils zstd sqlite3 heaptrack liblsan0" ;;
  *)
    echo "usage: sh quickstart.sh demo|test" >&2
    exit 2
    ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=""
  elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
  else
    echo "quickstart: missing packages:$missing; install them as root (apt-get install$missing)" >&2
    exit 1
  fi
  echo "quickstart: installing$missing"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $missing
fi

exec cmake --workflow --preset "$job"
