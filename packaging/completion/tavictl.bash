# bash completion for tavictl (installed as
# /usr/share/bash-completion/completions/tavictl). The commands are those of
# `tavictl help`; the package test keeps the two lists equal.

_tavictl() {
    local cur prev words cword
    _init_completion || return

    local commands="login register status connect disconnect services devices revoke logout why doctor report help"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
        return
    fi
    case "${words[1]}" in
        help)
            ((cword == 2)) && COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
            ;;
        status)
            COMPREPLY=($(compgen -W "--watch --json --help" -- "$cur"))
            ;;
        why)
            COMPREPLY=($(compgen -W "--json --help" -- "$cur"))
            ;;
        report)
            _filedir
            ;;
        connect)
            if [[ "$prev" == --server ]]; then
                COMPREPLY=($(compgen -W "auto de-1 pl-1 us-1" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "--server --help" -- "$cur"))
            fi
            ;;
        *)
            COMPREPLY=($(compgen -W "--help" -- "$cur"))
            ;;
    esac
} &&
    complete -F _tavictl tavictl
