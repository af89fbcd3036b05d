#!/bin/sh
# Runs a test program under umockdev-wrapper, which preloads umockdev's library. A sanitizer runtime
# then no longer comes first among the libraries, which the address sanitizer accepts only when told.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
