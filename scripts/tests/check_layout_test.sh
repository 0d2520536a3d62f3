#!/usr/bin/env bash
# Runs check-layout.sh on a small tree holding one break of each rule beside lines it must let
# pass, then on the same tree mended.
set -uo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-layout.sh
tree=$(mktemp -d "${TMPDIR:-/tmp}/check-layout-XXXXXX")
trap 'rm -rf "$tree"' EXIT
put() { mkdir -p "$tree/$(dirname "$1")" && printf '%s\n' "${@:2}" >"$tree/$1"; }

put ui/app/src/app.cpp '#include <eXosip2/eXosip.h>' '#include "telvaro/engine/phone.h"' \
    '#include "telvaro/ui/main/NMainWnd.h"'
put ui/main/src/keypad.cpp '#include "telvaro/ui/common/kit.h"' '#include "telvaro/engine/phone.h"'
put ui/main/tests/keypad_test.cpp '#include <eXosip2/eXosip.h>'
put ui/prefs/src/NPrefsWnd.cpp '#include "telvaro/ui/skin/NSkins.h"' \
    '#include "telvaro/ui/maintenance/NQuestion.h"'
put ui/skin/include/telvaro/ui/skin/look.h '#include "telvaro/ui/common/kit.h"' \
    '#include "telvaro/ui/main/look.h"'
put engine/src/call.cpp 'void f() {' '    std::snprintf(b, n, "%d", 1);' '    // qWarning("old");' \
    '    log::Warning(Category::Engine, "x");' '    qWarning("lost %d", 1);' \
    '    std::fprintf(stderr, "also lost");' '}'
put engine/tests/call_test.cpp 'std::cerr << "a test may";'
put ui/app/testsupport/src/desktop.cpp 'std::cerr << "and so may its fixtures";'
put tools/engine_tool.cpp 'std::printf("a protocol line\n");'

out=$(bash "$check" "$tree" 2>/dev/null)
rc=$?
fail=0
expect() {
    grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; fail=1; }
}
[ "$rc" -eq 1 ] || { echo "exit $rc, wanted 1"; fail=1; }
expect "ui/main/src/keypad.cpp:2: only ui/app includes the SIP stack or phone.h"
expect "ui/main/tests/keypad_test.cpp:1: only ui/app includes the SIP stack or phone.h"
expect "ui/prefs/src/NPrefsWnd.cpp:2: ui/prefs includes another window folder's"
expect "ui/skin/include/telvaro/ui/skin/look.h:2: ui/skin includes another window folder's"
expect "engine/src/call.cpp:5: production code logs past telvaro::log"
expect "engine/src/call.cpp:6: production code logs past telvaro::log"
[ "$(grep -c . <<<"$out")" -eq 6 ] || { echo "wanted 6 lines, got:"; fail=1; }

sed -i '2d' "$tree/ui/main/src/keypad.cpp" "$tree/ui/prefs/src/NPrefsWnd.cpp" \
    "$tree/ui/skin/include/telvaro/ui/skin/look.h"
rm "$tree/ui/main/tests/keypad_test.cpp"
sed -i '5,6d' "$tree/engine/src/call.cpp"
mended=$(bash "$check" "$tree" 2>/dev/null)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$mended" ]; then
    echo "mended tree: exit $rc: $mended"
    fail=1
fi

[ "$fail" -eq 0 ] || echo "$out"
exit "$fail"
