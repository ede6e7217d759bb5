# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tessaly-report
_tessaly_report() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --sort)
            mapfile -t COMPREPLY < <(compgen -W 'name size frag fragments date path' -- "$cur")
            return
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text csv json prometheus' -- "$cur")
            return
            ;;
        -o | --output)
            # A comma-separated list: complete the column after the last comma.
            local done="" word="$cur"
            [[ $cur == *,* ]] && done="${cur%,*}," && word="${cur##*,}"
            mapfile -t COMPREPLY < <(compgen -P "$done" -W 'path size frag fragments date change verdict extra slowdown avgpiece' -- "$word")
            compopt -o nospace 2>/dev/null
            return
            ;;
        --volume-map)
            _filedir png
            return
            ;;
        --save | --since)
            _filedir
            return
            ;;
        -j | --jobs | --keep | --min-fragments)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--all --bytes --human --extents --format --jobs
            --keep --min-fragments --noheadings --output --quiet --reverse --save --shared --since --sort --volume-map --free-space
            --help --version' -- "$cur")
        return
    fi
    _filedir
}
complete -F _tessaly_report tessaly-report
