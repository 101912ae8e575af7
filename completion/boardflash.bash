# bash completion for boardflash: option names; --port offers the serial
# devices present, their USB identities and the network schemes, --url
# offers files.

_boardflash_ports() {
    local port name type consoles=
    [[ -r /sys/class/tty/console/active ]] && consoles=" $(</sys/class/tty/console/active) "
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttyXRUSB* /dev/rfcomm* /dev/ttyS* \
                /dev/serial/by-id/* /dev/serial/by-path/*; do
        [[ -e $port && $port == "$1"* ]] || continue
        name=${port#/dev/}
        # ttyS numbers without a UART behind them (type 0), and the console's tty, are no board's port.
        if [[ $name == ttyS* ]]; then
            type=
            [[ -r /sys/class/tty/$name/type ]] && type=$(</sys/class/tty/$name/type)
            [[ $type == 0 || $consoles == *" $name "* ]] && continue
        fi
        COMPREPLY+=("$port")
    done
}

_boardflash() {
    local cur=${COMP_WORDS[COMP_CWORD]} option= at=$COMP_CWORD
    # ':' breaks words too: "usb:0403:60" arrives as usb : 0403 : 60. The
    # pieces are joined again, and only the part after the last ':' replaced.
    while ((at > 1)) && [[ ${COMP_WORDS[at - 1]} == : || ${COMP_WORDS[at]} == : ]]; do
        ((at--))
        cur=${COMP_WORDS[at]}$cur
    done
    ((at > 0)) && option=${COMP_WORDS[at - 1]}
    local typed=
    [[ $cur == *:* ]] && typed=${cur%:*}:
    # "--port=/dev/tt" arrives as three words, since '=' breaks words.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $option == = ]] && ((at > 1)); then
        option=${COMP_WORDS[at - 2]}
    fi
    COMPREPLY=()
    case $option in
        --port)
            _boardflash_ports "$cur"
            # USB identities as the port list shows them (second column).
            if [[ $cur == u* ]]; then
                local identity
                for identity in $("${COMP_WORDS[0]}" --list-ports 2>/dev/null | awk '$2 ~ /^usb:/ { print $2 }'); do
                    [[ $identity == "$cur"* ]] && COMPREPLY+=("${identity#"$typed"}")
                done
            fi
            # Network ports: the scheme only, the host is the user's.
            local scheme
            for scheme in rfc2217:// socket://; do
                if [[ $scheme == "$cur"* ]]; then
                    COMPREPLY+=("$scheme")
                    compopt -o nospace 2>/dev/null
                fi
            done
            return ;;
        --url|--plan|--report|--history|--manifest|--cacert|--header-file)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --baud)
            COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200 230400 250000 460800 500000 921600 1000000" -- "$cur"))
            return ;;
        --by)
            COMPREPLY=($(compgen -W "hour day station operator image code" -- "$cur"))
            return ;;
        --board|--retry|--jobs|--station|--operator|--label|--serve|--since|--until|--sha256|--slots|--settle|--max-boards|--before|--before-timeout)
            return ;;
    esac
    COMPREPLY=($(compgen -W "--port --baud --board --url --plan --retry --report --check --jobs --history --init-history --yield --since --until --by --station --operator --label --serve --sha256 --manifest --offline --cacert --header-file --watch --slots --settle --max-boards --before --before-timeout --skip-flashed -v --verbose --trace --json --list-ports --version --help -h" -- "$cur"))
}

complete -F _boardflash boardflash boardflash.exe
