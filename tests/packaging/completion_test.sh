#!/usr/bin/env bash
# bash completion of kavrinctl: a table of command lines and what completes them, and every option
# that --help names is offered.
#   completion_test.sh <completion script> <kavrinctl>
set -uo pipefail
script=$1
ctl=$2
source /usr/share/bash-completion/bash_completion
source "$script"

complete_line() {  # "words ... cur" -> the sorted candidates, one line
  local line="$1"
  read -ra COMP_WORDS <<<"$line"
  [[ "$line" == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$line"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _kavrinctl kavrinctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

status=0
check() {  # line, expected candidates
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL '$1': got '$got', expected '$2'"
    status=1
  fi
}

check "kavrinctl " "--help --server --version bitbus modbus stats usb-list"
check "kavrinctl stats --" "--help --link --table"
check "kavrinctl stats --link " ""
check "kavrinctl usb-list " "--help"
check "kavrinctl mo" "modbus"
check "kavrinctl --server unix:/x modbus --tr" "--transport"
check "kavrinctl modbus --transport " "modem rs232 rs485 tftp usb"
check "kavrinctl modbus --transport modem --phone " ""
check "kavrinctl modbus --transport tftp --proxy-u" "--proxy-user"
check "kavrinctl modbus --mode a" "ascii"
check "kavrinctl modbus --parity " "even none odd"
check "kavrinctl modbus --transport rs485 read-h" "read-holding"
check "kavrinctl modbus --addr " ""
check "kavrinctl modbus read-input 49208 4 " "f32 i16 i32 i8 u16 u32 u8"
check "kavrinctl modbus read-input 49208 " ""
check "kavrinctl modbus write-holding 100 " "f32 i16 i32 i8 u16 u32 u8"
check "kavrinctl modbus write-holding 100 u16 " ""
check "kavrinctl bitbus --link " "rs232 rs422 rs485"
check "kavrinctl bitbus read-s" "read-str"
check "kavrinctl bitbus read-archive 0 0x100 f" "f32"
check "kavrinctl bitbus read-archive 0 0x100 u8 i" "i16 i32 i8"

# Every option of the help texts is completed in its context (the command's, or before the command for
# the program's own --help and --version).
for ctx in modbus bitbus stats; do
  case $ctx in
    modbus) help=$("$ctl" --help) ;;
    *) help=$("$ctl" $ctx --help) ;;
  esac
  offered=" $(complete_line "kavrinctl $ctx --") $(complete_line "kavrinctl --") "
  for opt in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
    [[ "$offered" == *" $opt "* ]] || { echo "FAIL $ctx: $opt of --help is not completed"; status=1; }
  done
done
[ $status -eq 0 ] && echo "completion OK"
exit $status
