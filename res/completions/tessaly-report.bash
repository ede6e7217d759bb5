# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tessaly-report
_tessaly_report() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --sort)
            mapfile -t COMPREPLY < <(compgen -W 'name size frag fragments date' -- "$cur")
            return
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text csv json' -- "$cur")
            return
            ;;
        -j | --jobs | --min-fragments)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--jobs --sort --reverse --extents --all --format
            --min-fragments --help --version' -- "$cur")
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir -d
}
complete -F _tessaly_report tessaly-report
