# Sourced by scripts/run: whether a real controller is plugged in, and
# whether it can be used, as the terminal front end's `list` says.
#
# controller_check CLI
#   0  a controller can be used (list's lines are printed)
#   1  none is plugged in (nothing is printed): the simulated one may stand in
#   2  one is plugged in but cannot be used now, or list could not tell:
#      list's own words and what to do go to standard error; nothing may
#      stand in for it (a simulated update would pass for the real one)
controller_check() {
  local out code=0
  out="$("$1" list 2>&1)" || code=$?
  case "$code" in
    0)
      printf '%s\n' "$out"
      return 0
      ;;
    3) return 1 ;;
  esac
  {
    printf '%s\n' "$out"
    case "$code" in
      13) echo "A controller is plugged in but in use (see above): close the program or the other copy of this tool that holds it, then run this again." ;;
      14) echo "A controller is plugged in but your user may not open it: run the fix above, then run this again." ;;
      *) echo "Could not tell whether a controller is plugged in: '$1 list' exited with $code." ;;
    esac
    echo "Nothing was updated (no simulated controller stands in for a real one)."
  } >&2
  return 2
}
