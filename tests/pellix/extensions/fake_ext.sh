#!/bin/sh
# Stand-in extension for the host tests; the first argument picks what it does.
echo $$ > pid
env > env.txt
case "$1" in
  ok)
    echo '{"type":"hello","name":"fake","version":"1"}'
    read -r ack; printf '%s\n' "$ack" > ack.txt
    echo '{"type":"ready"}'
    while read -r line; do printf '%s\n' "$line" >> got.txt; done ;;
  idle)
    echo '{"type":"hello","name":"fake"}'
    read -r ack
    while read -r line; do :; done ;;
  chatty)
    echo '{"type":"hello","name":"fake"}'
    read -r ack
    while :; do echo '{"type":"notify","level":"info","message":"tick"}'; sleep 0.1; done ;;
  slow) exec sleep 30 ;;
  notify_first) echo '{"type":"notify","level":"info","message":"x"}'; sleep 30 ;;
  crash) echo 'boom' >&2; exit 3 ;;
  ignore_term)
    trap '' TERM
    echo '{"type":"hello","name":"fake"}'
    read -r ack
    echo '{"type":"ready"}'
    while :; do sleep 0.05; done ;;
esac
