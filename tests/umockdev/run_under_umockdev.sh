#!/bin/sh
# Runs a test program with the umockdev preload library (umockdev-wrapper).
# The preload library comes ahead of a sanitizer runtime in the library list,
# which AddressSanitizer accepts only when told so.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
