#!/usr/bin/env python3
"""What a pulled stick would hold: the device's own writes, replayed.

Runs a program in a collection on a file system (ext4, exFAT or NTFS) made on
a logging slow disk (slow_disk.c) under a loop device. Every write and flush
that reaches the device is logged in order. The device is then built again
as of each flush the program caused, mounted with the real file system code
(ext4 with its journal replayed, exFAT and NTFS through their FUSE drivers),
and checked:

  1. every tune of the collection is whole somewhere: its bytes are the
     bytes of a file there (under its old name, or its new one);
  2. every PSID file there outside the scratch directory is a whole tune;
  3. the document is there once, whole: as it was, or rewritten;
  4. the record covers what reached the device: every directory the run
     made by a move, every new .sid file, the scratch directory and the
     document's temporary file are named in the record there;

and, as of the flush before the program printed its last line, that the
conversion is complete: the device holds what the program left.

Usage:
  device_check.py --kind ext4|exfat|ntfs --slow-disk BIN --make-collection BIN
                  [--tunes N] -- CMD...

Exit status: 0 when every flush point holds, 1 when one does not, 77 when
this machine cannot mount what the check needs.
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
IMAGE_MEGABYTES = {"ext4": 48, "exfat": 48, "ntfs": 48}
LAST_LINES = ("Conversion was successful!", "errors detected.")
DOCUMENT_DIRS = ("documnts", "DOCUMENTS")
SCRATCH = ".tuvo_2.new"
RECORD = "tuvo_2.undo"


class Skip(Exception):
    pass


def run(command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def try_run(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def wait_for(predicate, what, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise Skip("%s did not happen" % what)


class Device:
    """The slow disk, a loop device on it and a file system on that."""

    def __init__(self, kind, slow_disk, work):
        self.kind, self.work = kind, work
        self.backing = os.path.join(work, "backing")
        self.base = os.path.join(work, "base")
        self.log = os.path.join(work, "log")
        self.disk_dir = os.path.join(work, "disk")
        self.fs = os.path.join(work, "fs")
        os.makedirs(self.disk_dir)
        os.makedirs(self.fs)
        with open(self.backing, "wb") as f:
            f.truncate(IMAGE_MEGABYTES[kind] << 20)
        shutil.copyfile(self.backing, self.base)
        env = dict(os.environ, SLOW_DISK_LOG=self.log, SLOW_DISK_MBPS="100000", SLOW_DISK_WRITE_US="0",
                   SLOW_DISK_FLUSH_MS="0")
        self.daemon = subprocess.Popen([slow_disk, self.backing, self.disk_dir], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.loop = None
        self.mounted = False
        try:
            wait_for(lambda: os.path.exists(os.path.join(self.disk_dir, "disk.img")), "the slow disk's mount")
            done = subprocess.run(["losetup", "-f", "--show", os.path.join(self.disk_dir, "disk.img")],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                raise Skip("no loop device: " + done.stderr.strip())
            self.loop = done.stdout.strip()
            make = {"ext4": ["mkfs.ext4", "-q", "-F"], "exfat": ["mkfs.exfat"], "ntfs": ["mkfs.ntfs", "-q", "-F", "-f"]}
            run(make[kind] + [self.loop])
            mount(kind, self.loop, self.fs)
            self.mounted = True
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            self.close()
            raise Skip("cannot make and mount %s: %s" % (kind, getattr(e, "stderr", e)))
        except Skip:
            self.close()
            raise

    def flushes(self):
        with open(os.path.join(self.disk_dir, "stats")) as f:
            for line in f:
                key, value = line.split()
                if key == "flushes":
                    return int(value)
        return 0

    def flush_now(self):
        """One flush that takes all the file system holds to the device."""
        try_run(["sync", "-f", self.fs])
        probe = os.path.join(self.fs, ".flush-probe")
        with open(probe, "wb") as f:
            f.write(b"x")
            f.flush()
            os.fsync(f.fileno())
        os.unlink(probe)
        fd = os.open(self.fs, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        try_run(["sync", "-f", self.fs])

    def close(self):
        if self.mounted:
            unmount(self.fs)
            self.mounted = False
        if self.loop:
            try_run(["losetup", "-d", self.loop])
            self.loop = None
        if self.daemon.poll() is None:
            try_run(["fusermount3", "-u", self.disk_dir]) or try_run(["umount", "-l", self.disk_dir])
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()


def mount(kind, device, where):
    if kind == "ext4":
        run(["mount", "-t", "ext4", device, where])
    elif kind == "exfat":
        run(["mount.exfat-fuse", device, where])
    else:
        run(["ntfs-3g", device, where])


def unmount(where):
    for _ in range(50):
        if try_run(["umount", where]):
            return
        time.sleep(0.1)
    try_run(["umount", "-l", where])


def read_log(path):
    """The log's records: ('W', offset, bytes) and ('F', None, None)."""
    records = []
    with open(path, "rb") as f:
        if f.read(8) != b"DEVLOG01":
            raise Skip("the slow disk's log is not one")
        while True:
            head = f.read(13)
            if len(head) < 13:
                break
            kind, offset, length = struct.unpack("<cQI", head)
            data = f.read(length) if length else b""
            records.append((kind.decode(), offset, data))
    return records


def tree(root):
    """Every file below |root| (relative path -> sha1 of its bytes, first 4
    bytes) and every directory (relative path -> None)."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            state[os.path.normpath(os.path.join(rel, d))] = None
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                state[os.path.normpath(os.path.join(rel, name))] = ("link", os.readlink(path))
                continue
            with open(path, "rb") as f:
                data = f.read()
            state[os.path.normpath(os.path.join(rel, name))] = (hashlib.sha1(data).hexdigest(), data[:4])
    return state


def record_names(path):
    """What the record at |path| names: moved-to directories, tunes' new
    names, the scratch directory and temporary files (paths as './x')."""
    names = set()
    if not os.path.exists(path):
        return names
    with open(path, "rb") as f:
        text = f.read()
    for raw in text.split(b"\n")[:-1]:
        try:
            line = json.loads(raw.decode("latin-1"))
        except ValueError:
            continue
        for kind in ("move", "tune", "scratch", "temporary"):
            entry = line.get(kind)
            if isinstance(entry, dict):
                to = entry.get("to") or entry.get("path")
                if isinstance(to, str):
                    names.add(to if to.startswith("./") else "./" + to)
    return names


def latin1(path):
    return path.encode("utf-8", "surrogateescape").decode("latin-1")


def problems_of(state, record, before, rewritten_document, at_last_line, final):
    found = []
    tunes_before = {}
    for rel, value in before.items():
        if value and value[0] != "link" and value[1] == b"PSID":
            tunes_before[value[0]] = tunes_before.get(value[0], 0) + 1
    there = {}
    for rel, value in state.items():
        if value and value[0] != "link":
            there[value[0]] = there.get(value[0], 0) + 1
    for digest, count in tunes_before.items():
        if there.get(digest, 0) < count:
            found.append("a tune is lost (%s)" % digest[:12])
    for rel, value in state.items():
        if value and value[0] != "link" and value[1] == b"PSID" and not rel.startswith(SCRATCH + "/") \
                and value[0] not in tunes_before:
            found.append("%s is not a whole tune" % rel)
    documents = [rel for rel in state if os.path.dirname(rel) in DOCUMENT_DIRS and
                 os.path.basename(rel).lower() == "qm_sids.txt"]
    original_document = [v for r, v in before.items() if os.path.basename(r).lower() == "qm_sids.txt"][0][0]
    if len(documents) != 1:
        found.append("the document stands %d times" % len(documents))
    elif state[documents[0]][0] not in (original_document, rewritten_document):
        found.append("the document is damaged")
    named = record_names(record)
    for rel, value in state.items():
        if rel == RECORD:
            continue
        dotted = "./" + latin1(rel)
        new_directory = value is None and rel not in before and not rel.startswith(SCRATCH)
        new_file = value is not None and rel not in before and (rel.endswith(".sid") or
                                                                os.path.basename(rel) == "xtempx.txt")
        if rel == SCRATCH:
            new_directory = True
        if (new_directory or new_file) and not rel.startswith(SCRATCH + "/") and dotted not in named:
            found.append("%s is on the device, but not in the record there" % rel)
    if at_last_line:
        found += incomplete(state, final)
    return found


def incomplete(state, final):
    """How |state| differs from what the program left, |final|."""
    found = []
    for rel in sorted(set(final) | set(state)):
        if final.get(rel, "missing") != state.get(rel, "missing"):
            found.append("as the last line came, %s is %s on the device, but %s when the program ended" % (
                rel, "missing" if rel not in state else "there", "missing" if rel not in final else "there"))
            if len(found) > 20:
                break
    return found



def look(kind, image, where):
    """Mounts |image| (a copy) at |where| as after a power cut; returns how
    to unmount it."""
    if kind == "ext4":
        run(["mount", "-t", "ext4", "-o", "loop", image, where])
        return lambda: unmount(where)
    done = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True, check=True)
    loop = done.stdout.strip()
    try:
        mount(kind, loop, where)
    except subprocess.CalledProcessError:
        try_run(["losetup", "-d", loop])
        raise

    def close():
        unmount(where)
        try_run(["losetup", "-d", loop])
    return close


def check_run(args, command, work):
    device = Device(args.kind, args.slow_disk, work)
    try:
        root = os.path.join(device.fs, "c64music")
        run([args.make_collection, root, "--tunes=%d" % args.tunes, "--seed=5"])
        before = tree(root)
        with open(os.path.join(root, "documnts", "qm_sids.txt"), "rb") as f:
            original = f.read()
        device.flush_now()
        first_flush = device.flushes()
        program = subprocess.Popen(command, cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        program.stdin.write(b"y\ny\ny\ny\n")
        program.stdin.close()
        last_line_flush = None
        for line in program.stdout:
            if any(text.encode() in line for text in LAST_LINES):
                last_line_flush = device.flushes()
        program.wait()
        final = tree(root)
        device.close()
    except BaseException:
        device.close()
        raise
    if last_line_flush is None:
        return ["the program printed no last line"], 0

    rewritten = hashlib.sha1(rewrite_line_five(original)).hexdigest()
    records = read_log(device.log)
    image = os.path.join(work, "image")
    shutil.copyfile(device.base, image)
    out = os.open(image, os.O_RDWR)
    look_at = os.path.join(work, "look")
    os.makedirs(look_at)
    problems, points, flush = [], 0, 0
    # Nothing the program did had reached the device when it said it was
    # done: the device holds the collection as it was laid out.
    if last_line_flush <= first_flush:
        problems += incomplete(before, final)
    for kind, offset, data in records:
        if kind == "W":
            os.pwrite(out, data, offset)
            continue
        flush += 1
        if flush <= first_flush:
            continue
        points += 1
        copy = os.path.join(work, "copy")
        shutil.copyfile(image, copy)
        try:
            close = look(args.kind, copy, look_at)
        except subprocess.CalledProcessError as e:
            problems.append("flush %d: the device does not mount: %s" % (flush, e.stderr.decode(errors="replace")))
            continue
        try:
            state = tree(os.path.join(look_at, "c64music"))
            record = os.path.join(look_at, "c64music", RECORD)
            for p in problems_of(state, record, before, rewritten, flush == last_line_flush, final):
                problems.append("flush %d: %s" % (flush, p))
        finally:
            close()
        os.unlink(copy)
    os.close(out)
    if flush < last_line_flush:
        problems.append("the log ends before the flush of the last line")
    return problems, points


def rewrite_line_five(text):
    """Line 5 as the run rewrites it (the documents the check uses have one)."""
    lines = text.split(b"\n")
    ending = b"\r" if lines[4].endswith(b"\r") else b""
    lines[4] = b" " * 35 + b"release 2.0" + ending
    return b"\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", required=True, choices=sorted(IMAGE_MEGABYTES))
    parser.add_argument("--slow-disk", required=True)
    parser.add_argument("--make-collection", required=True)
    parser.add_argument("--tunes", type=int, default=300)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("device_check: needs root and /dev/fuse")
        return SKIPPED
    with tempfile.TemporaryDirectory() as work:
        try:
            result = check_run(args, args.command, work)
        except Skip as e:
            print("device_check: %s" % e)
            return SKIPPED
    problems, points = result
    if problems:
        for p in problems[:40]:
            print(p)
        print("device_check %s: %d problems at %d flush points" % (args.kind, len(problems), points))
        return 1
    print("device_check %s: %d flush points: every tune whole, the document whole, the record first; "
          "complete at the last line" % (args.kind, points))
    return 0


if __name__ == "__main__":
    sys.exit(main())
