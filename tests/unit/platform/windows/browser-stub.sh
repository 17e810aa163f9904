#!/bin/sh
# A stand-in browser for winebrowser in the window's tests: records the address it was given in
# C:\orbika-browser-stub.log of the Wine prefix. (Variables that a Wine program sets reach the
# Windows programs it starts, not the Unix programs that those start in turn.)
printf '%s\n' "$1" >>"${WINEPREFIX:-$HOME/.wine}/drive_c/orbika-browser-stub.log"
