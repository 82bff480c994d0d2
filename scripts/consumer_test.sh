#!/usr/bin/env bash
# scripts/consumer_test.sh BUILD_DIR [shared]: installs the toolkit built in
# BUILD_DIR into a temporary prefix and builds the examples against it the
# way a consumer would, once through find_package(imaging) and once through
# pkg-config, then runs them and checks their output. With "shared" the
# build is a BUILD_SHARED_LIBS=ON one: the library's dynamic symbols are
# checked too (the ie:: API only), and the programs run from the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
kind="${2:-static}"
work="$(mktemp -d "${TMPDIR:-/tmp}/imaging-consumer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() {
  echo "consumer_test ($kind): $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir="$(dirname "$(find "$prefix" -name imaging.pc)")/.."
# The public headers and the generated version.h, nothing from src/.
installed="$(cd "$prefix/include" && find . -type f | sort)"
expected="$( (cd include && find imaging -name '*.h' -printf './%p\n') && echo ./imaging/version.h)"
[ "$installed" = "$(sort <<<"$expected")" ] || fail "installed headers differ from include/: $installed"

# The programs' manual pages, read back with man -l.
bash scripts/check_manpages.sh "$prefix/share/man/man1" "$prefix/bin" >/dev/null

# 1. CMake: a fresh project that knows only the prefix.
cmake -S examples -B "$work/find_package" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" || { cat "$work/configure.log"; fail "configuring failed"; }
cmake --build "$work/find_package" >"$work/build.log" || { cat "$work/build.log"; fail "building failed"; }
bash examples/check_examples.sh "$work/find_package" "$work/check-find-package"

# 2. pkg-config: one compiler call per example, flags from imaging.pc only.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion imaging)" = "$(sed -n 's/^project(imaging VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  fail "imaging.pc has the wrong version"
if [ "$kind" = shared ]; then
  flags="$(pkg-config --cflags --libs imaging) -Wl,-rpath,$libdir"
else
  flags="$(pkg-config --cflags --libs --static imaging)"
fi
mkdir -p "$work/pkg-config"
for example in multipage_tiff text_to_jpeg insert_page two_page_tiff; do
  # shellcheck disable=SC2086 # the flags are a word list
  c++ -std=c++20 -Wall -Wextra -Werror "examples/$example.cpp" -o "$work/pkg-config/$example" $flags ||
    fail "$example does not build with pkg-config's flags ($flags)"
done
bash examples/check_examples.sh "$work/pkg-config" "$work/check-pkg-config"

if [ "$kind" = shared ]; then
  so="$(find "$prefix" -name 'libimaging.so.*.*.*')"
  [ -n "$so" ] || fail "no versioned shared library installed"
  readelf -d "$so" | grep -q "SONAME.*libimaging\.so\.[0-9]" || fail "$so has no SONAME"
  symbols="$(nm -D --defined-only -C "$so" | awk '{ $1 = ""; $2 = ""; print }')"
  grep -q 'ie::TIEBitmap::TIEBitmap' <<<"$symbols" || fail "$so does not export ie::TIEBitmap"
  grep -q 'ie::WriteTIFFPage' <<<"$symbols" || fail "$so does not export ie::WriteTIFFPage"
  # Nothing but the ie:: API: no private helpers, no standard-library or
  # codec code.
  stray="$(grep -v -E '^ *((typeinfo|typeinfo name|vtable|VTT|construction vtable|guard variable) for |(non-)?virtual thunk to |TLS (init|wrapper) function for )?ie::' <<<"$symbols" || true)"
  [ -z "$stray" ] || fail "$so exports more than the ie:: API: $(head -5 <<<"$stray")"
  private="$(grep -E 'TIETextEngine|TIEFontFile|iebitmap::|kFax|TakeCachedBlock|ie::detail::' <<<"$symbols" || true)"
  [ -z "$private" ] || fail "$so exports private helpers: $(head -5 <<<"$private")"
  "$prefix/bin/ieconvert" --help >/dev/null || fail "the installed ieconvert does not run"
fi
echo "consumer test ($kind): find_package and pkg-config builds pass"
