#!/bin/sh
# Runs the keyring test on a private session bus of its own (never the desktop's keyring), with its own
# gnome-keyring daemon. Skipped (exit 77) only when the tools are not installed; scripts/setup installs them.
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
exec dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- env ZF_PRIVATE_BUS=1 "$@"
