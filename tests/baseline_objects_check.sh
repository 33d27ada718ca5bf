#!/bin/sh
# The objects of src/runtime run before the processor check (or on a
# processor that fails it): not one VEX- or EVEX-encoded instruction may be in
# them, whatever a header they include holds.  Arguments: the object files.
status=0
for o in "$@"; do
    found=$(objdump -d --no-show-raw-insn "$o" | grep -E '%[xyz]mm(1[6-9]|2[0-9]|3[01])|%[yz]mm|%k[0-7]|\sv[a-z0-9]+\s' | head -n 3)
    if [ -n "$found" ]; then
        echo "$o holds vector-extension instructions:"
        echo "$found"
        status=1
    fi
done
[ $# -gt 0 ] || { echo "no objects given"; exit 1; }
[ $status -eq 0 ] && echo "$# baseline objects, no VEX or EVEX instruction"
exit $status
