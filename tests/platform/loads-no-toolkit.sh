#!/bin/sh
# Fails when the program needs, directly or through another library, GTK, GDK, GLib or WebKit.
#
#   tests/platform/loads-no-toolkit.sh <program>
set -eu
found=$(ldd "$1" | grep -Ei 'lib(gtk|gdk|glib|gobject|gio|webkit|javascriptcore)' || true)
if [ -n "$found" ]; then
  echo "$1 loads a toolkit at start:"
  echo "$found"
  exit 1
fi
echo "$1 loads no toolkit"
