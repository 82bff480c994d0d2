#!/usr/bin/env bash
# scripts/check_manpages.sh MAN_DIR BIN_DIR: reads the manual pages of
# ieconvert and loadtest in MAN_DIR with man -l, as a user would, and checks
# that groff formats them without a warning and that each page has its NAME
# and every option its program's --help (in BIN_DIR) lists.
set -euo pipefail
man_dir="$1"
bin="$2"
fail() {
  echo "check_manpages: $*" >&2
  exit 1
}
command -v man >/dev/null || fail "man is not installed (the man-db package)"

for program in ieconvert loadtest; do
  page="$man_dir/$program.1"
  [ -f "$page" ] || fail "$page is missing"
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man -l $page failed: $warnings"
  [ -z "$warnings" ] || fail "$page: $warnings"
  # The rendered text, hyphenation and line breaks taken out.
  text="$(MANWIDTH=1000 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -b | tr -s ' \n' ' ')"
  grep -q "NAME $program - " <<<"$text" || fail "$page has no NAME line for $program"
  version="$("$bin/$program" --version)"
  grep -qF "$version" <<<"$text" || fail "$page does not give the version ($version)"
  options="$("$bin/$program" --help | grep -o -E -- '--[a-z][a-z0-9-]*' | sort -u)"
  [ -n "$options" ] || fail "$program --help lists no options"
  for option in $options; do
    grep -q -- "$option" <<<"$text" || fail "$page does not mention $option, which $program --help lists"
  done
done
echo "manual pages: ieconvert(1) and loadtest(1) read back with man -l"
