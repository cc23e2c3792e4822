#!/bin/sh
# Prints why each test of the last ctest run was skipped: ctest marks a test
# "Skipped" but shows none of its output. Run by ctest after the tests
# (CTEST_CUSTOM_POST_TEST in the build's CTestCustom.cmake) with ctest's log.
# The reason is the message of GTEST_SKIP() (the lines between "Skipped" and
# "[  SKIPPED ]"), or for a script the last line it printed. Always exits 0:
# the tests' outcome is ctest's to tell.
# Usage: skip_reasons.sh .../Testing/Temporary/LastTest.log
# (ctest writes the log as LastTest.log.tmp and renames it after this ran.)
log=$1
[ -f "$log.tmp" ] && log=$log.tmp
[ -f "$log" ] || exit 0
awk '
/^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); out = 0; n = 0; why = ""; last = ""; next }
/^Output:$/ { out = 1; next }
out && /^-+$/ && n == 0 && last == "" { next }
out && /^<end of output>$/ { out = 0; next }
out {
    n++
    if (/^\[  SKIPPED \] /) { grab = 0 }
    else if (grab) { why = why (why == "" ? "" : " ") $0 }
    else if (/: Skipped$/) { grab = 1; why = "" }
    if ($0 != "") last = $0
    next
}
/^Skip regular expression found in output\./ {
    if (why == "") why = last
    reasons[++count] = name ": " (why == "" ? "(no reason given)" : why)
}
END {
    if (count == 0) exit
    printf "Skipped tests, and why:\n"
    for (i = 1; i <= count; i++) printf "  %s\n", reasons[i]
}' "$log"
exit 0
