# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tessaly-report
_tessaly_report() {
    local cur prev words cword split
    _init_completion -s || return

    # After "--" every word is a PATH, "--sort=x" too: the split into option and value is undone.
    [[ " ${words[*]:1:cword-1} " == *" -- "* ]] && { $split && cur="$prev=$cur"; _filedir; return; }

    # An option's value after an abbreviation of its name, as the program takes it: --form=c.
    if [[ $prev == --?* ]]; then
        local name match=""
        for name in --sort --format --time-style --output --volume-map --files0-from --jobs --min-fragments \
            --max-depth --exclude --save --since --keep; do
            [[ $name == "$prev"* ]] && match+="$name "
        done
        [[ $match != *" "?* ]] && [[ -n $match ]] && prev=${match% }
    fi

    case $prev in
        --sort)
            mapfile -t COMPREPLY < <(compgen -W 'name size frag fragments date path' -- "$cur")
            return
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text csv json prometheus' -- "$cur")
            return
            ;;
        --time-style)
            mapfile -t COMPREPLY < <(compgen -W 'long-iso iso full-iso locale' -- "$cur")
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
        --files0-from | --save | --since)
            _filedir
            return
            ;;
        -j | --jobs | --keep | --min-fragments | --max-depth | --exclude)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        # Options that take a value come with their "=", as GNU programs' completions give them.
        mapfile -t COMPREPLY < <(compgen -W '--all --bytes --human --si --exclude= --extents
            --files0-from= --format= --jobs= --keep= --max-depth= --min-fragments= --noheadings --null
            --output= --quiet --refresh --reverse --save= --summarize --shared --since= --sort= --time-style=
            --volume-map= --free-space
            --help --version' -- "$cur")
        [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _filedir
}
complete -F _tessaly_report tessaly-report
