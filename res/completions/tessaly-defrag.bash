# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for tessaly-defrag
_tessaly_defrag() {
    local cur prev words cword split
    _init_completion -s || return

    # After "--" every word is a PATH, "--format=x" too: the split into option and value is undone.
    [[ " ${words[*]:1:cword-1} " == *" -- "* ]] && { $split && cur="$prev=$cur"; _filedir; return; }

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
        --compress)
            mapfile -t COMPREPLY < <(compgen -W 'zlib lzo zstd' -- "$cur")
            return
            ;;
        --ionice)
            mapfile -t COMPREPLY < <(compgen -W 'idle best-effort realtime none' -- "$cur")
            return
            ;;
        --min-fragments | --time-limit | --max-rate | --target-extent-size | -t)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--dry-run --min-fragments --worth-it --all --skip-hidden --allow-unshare
            --target-extent-size --compress --time-limit --no-resume --max-rate --ionice --format
            --files0-from --volume --elevated --quiet --help --version' -- "$cur")
        return
    fi
    _filedir
}
complete -F _tessaly_defrag tessaly-defrag
