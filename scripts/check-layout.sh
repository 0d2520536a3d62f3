#!/usr/bin/env bash
# Keeps the layout of the desktop layer and the one log true without a reviewer noticing:
# - under ui/, only ui/app includes the SIP stack (eXosip2/) or the engine's phone.h;
# - a window folder (ui/main, ui/prefs, ui/contacts, ui/maintenance) includes no other window
#   folder's headers, and the floors below them (ui/skin, ui/common) include none above;
# - production code writes its diagnostics through telvaro::log only: no qDebug/qInfo/qWarning/
#   qCritical, std::cerr or printf-style lines to standard error.
# Prints each file that breaks a rule, with its line and the rule, and fails when there is one.
# Usage: check-layout.sh [TREE] (by default the tree this script belongs to).
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top" || exit 2

sources() {
    # The files git tracks, so that build folders and scratch files are left out.
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
        git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp'
    else
        find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \
            -o -name '*.hpp' \) -print | sed 's|^\./||'
    fi
}

broken=0
report() {  # RULE, then grep -n lines "file:line:text" on standard input
    while IFS= read -r hit; do
        [ -n "$hit" ] || continue
        local file=${hit%%:*} rest=${hit#*:}
        echo "$file:${rest%%:*}: $1: ${rest#*:}"
        broken=1
    done
}

mapfile -t all < <(sources)
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'

# The SIP stack and the engine's globals stay behind engine/session; ui/app wires them.
mapfile -t ui_files < <(printf '%s\n' "${all[@]}" | grep -E '^ui/' | grep -vE '^ui/app/')
if [ ${#ui_files[@]} -gt 0 ]; then
    report "only ui/app includes the SIP stack or phone.h" \
        < <(grep -HnE "${include}(eXosip2/|([^\">]*/)?phone\.h[\">])" "${ui_files[@]}")
fi

# Which ui/ folders each floor may include besides its own.
declare -A may_use=(
    [main]="skin common" [prefs]="skin common" [contacts]="skin common"
    [maintenance]="skin common" [skin]="common" [common]=""
)
for folder in "${!may_use[@]}"; do
    mapfile -t files < <(printf '%s\n' "${all[@]}" | grep -E "^ui/${folder}/")
    [ ${#files[@]} -gt 0 ] || continue
    allowed="${folder}"
    for other in ${may_use[$folder]}; do allowed="${allowed}|${other}"; done
    report "ui/${folder} includes another window folder's or a higher floor's header" \
        < <(grep -HnE "${include}telvaro/ui/" "${files[@]}" |
            grep -vE "^[^:]+:[0-9]+:${include#^}telvaro/ui/(${allowed})/")
done

# Production code: not tests, test kits and test support, benchmarks, fuzzers or command-line
# tools, whose own output is their protocol. The program's main prints its usage and version, and
# says why it cannot start, before the log exists; the image generator is a build step.
mapfile -t production < <(printf '%s\n' "${all[@]}" |
    grep -vE '(^|/)(tests?|testkit|testsupport|bench|fuzz|tools)/' |
    grep -vxE 'ui/app/src/main\.cpp|resources/images/make_images\.cpp')
logging='(^|[^[:alnum:]_])(qC?(Debug|Info|Warning|Critical)[[:space:]]*\(|printf[[:space:]]*\(|perror[[:space:]]*\()|fprintf[[:space:]]*\([[:space:]]*stderr|fputs[[:space:]]*\(.*stderr|std::(cerr|clog)'
if [ ${#production[@]} -gt 0 ]; then
    report "production code logs past telvaro::log" \
        < <(grep -HnE "${logging}" "${production[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
fi

[ "$broken" -eq 0 ] || { echo "check-layout: the rules above are broken" >&2; exit 1; }
exit 0
