#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (the test harness built with them too) and the
# fuzzer of both routines under them. Any sanitizer report, failed test or
# misbehaving fuzz call makes it exit non-zero.
#
#     tools/sanitize.sh [fuzz calls]      (default 3000)
#
# Needs gcc's sanitizer runtime (libasan, shipped with gcc). R itself is not
# instrumented: the runtime is preloaded into it, and its leak detection is
# off, since R keeps memory for the life of the process by design.
set -euo pipefail
cd "$(dirname "$0")/.."
calls="${1:-3000}"

# R packages the suite needs, installed if missing, without the sanitizers.
Rscript -e 'source("tools/setup.R"); install_missing(c("Rcpp", "generics", "survival", "testthat", "future", "future.apply", "progressr"))'

runtime="$(g++ -print-file-name=libasan.so)"
if [ ! -e "$runtime" ]; then
  echo "sanitize: gcc's AddressSanitizer runtime (libasan.so) is not installed" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Flags for every C++ standard R may pick, for the package and the harness.
cat > "$work/Makevars" <<'MAKEVARS'
SANITIZE = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXXFLAGS = -g -O1 $(SANITIZE)
CXX11FLAGS = -g -O1 $(SANITIZE)
CXX14FLAGS = -g -O1 $(SANITIZE)
CXX17FLAGS = -g -O1 $(SANITIZE)
CXX20FLAGS = -g -O1 $(SANITIZE)
LDFLAGS += $(SANITIZE)
MAKEVARS

# The runtime must be the first library of the R process, but not of the
# compilers that R starts for the package and the harness.
echo 'Sys.unsetenv("LD_PRELOAD")' > "$work/Rprofile"

export R_MAKEVARS_USER="$work/Makevars"
export R_PROFILE_USER="$work/Rprofile"
export PELMORA_LIB="$work/lib"
export ASAN_OPTIONS="detect_leaks=0"
# Tests that start other R processes (future's multisession workers) skip:
# those processes would load the instrumented build without the runtime.
export PELMORA_SANITIZED=1
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir "$work/lib"

status=0
{
  LD_PRELOAD="$runtime" Rscript tools/test.R &&
    LD_PRELOAD="$runtime" R_LIBS="$work/lib" Rscript tests/fuzz/fuzz.R "$calls"
} 2>&1 | tee "$work/log" || status=$?

if grep -q -E "ERROR: AddressSanitizer|runtime error:|Sanitizer" "$work/log"; then
  echo "sanitize: the sanitizers reported a fault (above)" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED" >&2
  exit "$status"
fi
echo "sanitize: no sanitizer report, tests and fuzzer passed"
