#!/bin/sh
# A stand-in for adb in the push tests: appends its arguments, one call per line
# and each argument in brackets, to $FAKE_ADB_LOG, then answers from files the
# test wrote into $FAKE_ADB_DIR:
#   devices.txt  printed for "devices -l"
#   push.status  exit status of a push (0 when missing)
#   scan.txt     printed by the media scan, which then exits with 255
for a in "$@"; do printf '[%s]' "$a" >> "$FAKE_ADB_LOG"; done
printf '\n' >> "$FAKE_ADB_LOG"
case "$1" in
  devices) cat "$FAKE_ADB_DIR/devices.txt" 2>/dev/null; exit 0 ;;
esac
case "$3" in
  push) exit "$(cat "$FAKE_ADB_DIR/push.status" 2>/dev/null || echo 0)" ;;
  shell) if [ -f "$FAKE_ADB_DIR/scan.txt" ]; then cat "$FAKE_ADB_DIR/scan.txt"; exit 255; fi; exit 0 ;;
esac
exit 1
