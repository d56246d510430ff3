#!/usr/bin/env python3
"""The device check, checked both ways, then run on tuvo_2 on ext4, exFAT and
NTFS: a conversion that never syncs must fail it; tuvo_2 must pass it.

Usage: device_check_test.py SLOW_DISK TUVO_2 MAKE_COLLECTION
Exit 77 (skipped) where this machine cannot mount what the check needs.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "device_check.py")
CARELESS = os.path.join(HERE, "careless_run.sh")
SKIPPED = 77


def check(kind, command, tunes, slow_disk, make_collection):
    done = subprocess.run([sys.executable, CHECK, "--kind", kind, "--slow-disk", slow_disk, "--make-collection",
                           make_collection, "--tunes", str(tunes), "--"] + command, capture_output=True, text=True)
    return done.returncode, (done.stdout + done.stderr).strip()


def main():
    slow_disk, tuvo, make_collection = (os.path.abspath(a) for a in sys.argv[1:4])
    failures = []
    status, out = check("ext4", [CARELESS], 60, slow_disk, make_collection)
    if status == SKIPPED:
        print("SKIPPED: " + out.splitlines()[-1])
        return SKIPPED
    if status != 1:
        failures.append("a conversion that never syncs passed the check:\n" + out[-1500:])
    else:
        print("ok  a conversion that never syncs: " + out.splitlines()[-1])
    for kind in ("ext4", "exfat", "ntfs"):
        status, out = check(kind, [tuvo], 300, slow_disk, make_collection)
        if status == SKIPPED:
            print("skipped %s: %s" % (kind, out.splitlines()[-1]))
        elif status != 0:
            failures.append("tuvo_2 on %s:\n%s" % (kind, out[-3000:]))
        else:
            print("ok  tuvo_2: " + out.splitlines()[-1])
    for f in failures:
        print("FAILED " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
