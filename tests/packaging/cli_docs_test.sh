#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The command-line programs' man pages and completions against the programs themselves: every
# option that --help lists is in the man page and in both completions, and the bash completion
# completes options and their values (where bash-completion is installed).
#   cli_docs_test.sh SOURCE_DIR PROGRAM_DIR
set -uo pipefail
src="$1"
bin="$2"
res="$src/res"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for program in tessaly-report tessaly-defrag; do
    man=$(ls "$res/man/$program".[0-9])
    help="$("$bin/$program" --help)" || { fail "$program --help failed"; continue; }
    for option in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
        # roff writes each - as \-
        grep -qF -- "${option//-/\\-}" "$man" || fail "$program $option is not in $(basename "$man")"
        grep -qE -- "(^|[ '])$option([ =']|$)" "$res/completions/$program.bash" ||
            fail "$program $option is not in the bash completion"
        grep -qF -- "$option" "$res/completions/_$program" || fail "$program $option is not in the zsh completion"
    done
    for option in $(grep -oE -- '^ +-[a-zA-Z],' <<<"$help" | tr -d ' ,'); do
        grep -qF -- "${option//-/\\-}" "$man" || fail "$program $option is not in $(basename "$man")"
        grep -qF -- "$option" "$res/completions/_$program" || fail "$program $option is not in the zsh completion"
    done
    if command -v zsh >/dev/null; then
        zsh -n "$res/completions/_$program" || fail "_$program is not valid zsh"
    fi
done

if [ -r /usr/share/bash-completion/bash_completion ]; then
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    source "$res/completions/tessaly-report.bash"
    source "$res/completions/tessaly-defrag.bash"
    # complete_as FUNCTION WORD... : what the completion offers for the last word.
    complete_as() {
        local function="$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" "$1" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
        echo "${COMPREPLY[*]}"
    }
    while IFS='|' read -r function words expected; do
        read -r -a argv <<<"$words"
        [[ $words == *' ' ]] && argv+=("")
        got="$(complete_as "$function" "${argv[@]}")"
        [ "$got" = "$expected" ] || fail "[$words] completes to '$got', not '$expected'"
    done <<'CASES'
_tessaly_report|tessaly-report --so|--sort=
_tessaly_report|tessaly-report --form=|text csv json prometheus
_tessaly_report|tessaly-report --format=c|csv
_tessaly_report|tessaly-report --time-style=l|long-iso locale
_tessaly_report|tessaly-report --max|--max-depth=
_tessaly_report|tessaly-report -- --no|
_tessaly_report|tessaly-report --sort=name -- --sort=|
_tessaly_report|tessaly-report --sort f|frag fragments
_tessaly_report|tessaly-report --sort=p|path
_tessaly_report|tessaly-report --format |text csv json prometheus
_tessaly_report|tessaly-report -o path,f|path,frag path,fragments
_tessaly_report|tessaly-report --no|--noheadings
_tessaly_defrag|tessaly-defrag --dr|--dry-run
_tessaly_defrag|tessaly-defrag --format j|json
_tessaly_defrag|tessaly-defrag --allow|--allow-unshare
_tessaly_defrag|tessaly-defrag --ti|--time-limit
_tessaly_defrag|tessaly-defrag --ionice i|idle
_tessaly_defrag|tessaly-defrag --compress=z|zlib zstd
_tessaly_defrag|tessaly-defrag --sk|--skip-hidden
_tessaly_defrag|tessaly-defrag --format=|text json
_tessaly_defrag|tessaly-defrag -- --dr|
CASES
else
    echo "bash-completion is not installed: the completions' behaviour is not checked"
fi
exit "$failed"
