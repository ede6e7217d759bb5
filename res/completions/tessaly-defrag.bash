# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tessaly-defrag
_tessaly_defrag() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text json' -- "$cur")
            return
            ;;
        --files0-from)
            _filedir
            return
            ;;
        --volume)
            _filedir -d
            return
            ;;
        --min-fragments)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--dry-run --min-fragments --worth-it --all --allow-unshare --format
            --files0-from --volume --elevated --quiet --help --version' -- "$cur")
        return
    fi
    _filedir
}
complete -F _tessaly_defrag tessaly-defrag
