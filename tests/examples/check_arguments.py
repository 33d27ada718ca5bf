"""Every example refuses arguments it cannot use with its usage line and
exit status 2, before it computes anything:

    check_arguments.py COMMAND...

COMMAND is the example's command line without arguments (a program, or a
Python and a script)."""
import subprocess
import sys

BAD = [
    ["abc"],            # not a number (atoi took it for 0)
    ["0"],              # no rows
    ["-5"],             # negative rows (a vector of -5 rows threw)
    ["4x"],             # trailing characters (atoi took it for 4)
    ["99999999999999999999"],  # out of range of any integer
    ["4", "abc"],       # threads not a number (ran on one thread)
    ["4", "0"],
    ["4", "-1"],
    ["4", "2", "extra"],
    [""],
]

command = sys.argv[1:]
failures = []
for args in BAD:
    r = subprocess.run(command + args, capture_output=True, text=True, timeout=120)
    ok = r.returncode == 2 and "usage:" in r.stderr and "Traceback" not in r.stderr and r.stdout == ""
    print(("ok:   " if ok else "FAIL: ") + f"{args}: status {r.returncode}")
    if not ok:
        failures.append(f"{args}: status {r.returncode}\nstdout: {r.stdout}\nstderr: {r.stderr}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
