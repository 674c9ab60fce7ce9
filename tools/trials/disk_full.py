#!/usr/bin/env python3
"""Disk-full trials (run as root): on a small tmpfs and loop-mounted ext4
and XFS, a file of about 0.7 MB (fast start, and with its movie atom last)
is saved and optimized with the disk filled to leave from 0 bytes to more
than the file's size free. A command that exits 0 must have its change in
the file; one that exits 1 must not (the file as it was, byte for byte, or
at least still without the change); afterwards, with the space freed,
`velmor optimize` must succeed, ffprobe must read the file without error,
and no top-level atom may have type 0.

usage: disk_full.py VELMOR SONG [STEPS]"""
import json, os, shutil, subprocess, sys, tempfile



def sh(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def free_bytes(mnt):
    st = os.statvfs(mnt)
    return st.f_bavail * st.f_frsize


def fill(mnt, leave):
    # A filler file that leaves `leave` bytes free (as near as blocks allow);
    # None when not even a new file fits.
    path = os.path.join(mnt, "filler")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    except OSError:
        return None
    try:
        while True:
            room = free_bytes(mnt) - leave
            if room <= 0:
                break
            try:
                os.write(fd, b"\0" * min(room, 1 << 20))
                os.fsync(fd)
            except OSError:
                break
    finally:
        try:
            os.close(fd)
        except OSError:
            pass
    return path


def top_types(velmor, path):
    out = sh(velmor, "tree", path).stdout.splitlines()
    return [l.split()[0] for l in out if l and not l.startswith(" ")]


def tags(velmor, path):
    out = sh(velmor, "info", "--json", path)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)


def main():
    velmor, song = sys.argv[1], sys.argv[2]
    steps = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    size = os.path.getsize(song)
    work = tempfile.mkdtemp(prefix="velmor-diskfull-")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    stock = os.path.join(work, "stock")
    os.mkdir(stock)
    # The two layouts: as given (movie last) and fast start.
    last = os.path.join(stock, "last.m4a")
    first = os.path.join(stock, "first.m4a")
    shutil.copyfile(song, last)
    shutil.copyfile(song, first)
    sh(velmor, "optimize", first)
    # A large picture of noise, that compresses to little less than its pixels.
    picture = os.path.join(stock, "pic.png")
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "nullsrc=s=500x500,geq=random(1)*255:random(1)*255:random(1)*255", "-frames:v", "1",
       picture)
    ops = {
        "set, growing (movie last)": (last, lambda p, v: [velmor, "set", p, "--title", v]),
        "set, relocating (fast start)": (first, lambda p, v: [velmor, "set", p, "--title", v]),
        "cover --add (fast start)": (first, lambda p, v: [velmor, "cover", p, "--add", picture]),
        "optimize (movie last)": (last, lambda p, v: [velmor, "optimize", p]),
    }
    results = {}
    problems = []
    filesystems = ["tmpfs", "ext4", "xfs"]
    try:
        for fs in filesystems:
            image = os.path.join(work, fs + ".img")
            if fs == "tmpfs":
                r = sh("mount", "-t", "tmpfs", "-o", "size=%d" % (6 * size), "tmpfs", mnt)
            else:
                mb = 8 if fs == "ext4" else 300
                with open(image, "wb") as f:
                    f.truncate(mb << 20)
                # ext4 without blocks kept for root: the trials run as root.
                mk = sh(*(["mkfs.xfs", "-q", "-f", image] if fs == "xfs" else
                          ["mkfs.ext4", "-q", "-F", "-m", "0", image]))
                if mk.returncode != 0:
                    print("%s: mkfs failed: %s" % (fs, mk.stderr.strip()))
                    continue
                r = sh("mount", "-o", "loop", image, mnt)
            if r.returncode != 0:
                print("%s: mount failed: %s" % (fs, r.stderr.strip()))
                continue
            try:
                for name, (source, command) in ops.items():
                    for step in range(steps + 1):
                        path = os.path.join(mnt, "song.m4a")
                        shutil.copyfile(source, path)
                        before = open(path, "rb").read()
                        leave = step * (size + 300000) // steps
                        filler = fill(mnt, leave)
                        value = "Title at %d free " % leave + "t" * 6000
                        out = sh(*command(path, value))
                        after = open(path, "rb").read()
                        info = tags(velmor, path)
                        key = (fs, name)
                        results.setdefault(key, {})
                        results[key][out.returncode] = results[key].get(out.returncode, 0) + 1
                        if name.startswith("set"):
                            has = info is not None and info["tags"].get("title") == value
                        elif name.startswith("cover"):
                            has = info is not None and len(info["pictures"]) == 1
                        else:
                            has = after[4:8] == b"ftyp" and "moov" in top_types(velmor, path)[1:2]
                        what = "%s %s, %d bytes left free: exit %d" % (fs, name, leave, out.returncode)
                        if out.returncode == 0 and not has:
                            problems.append(what + " without the change")
                        if out.returncode == 1 and has and not name.startswith("optimize"):
                            problems.append(what + " with the change in the file: " + out.stderr.strip()[:200])
                        if out.returncode == 1 and not out.stderr.strip():
                            problems.append(what + " without a message")
                        if out.returncode not in (0, 1):
                            problems.append(what + ": " + out.stderr.strip()[:200])
                        if filler:
                            os.unlink(filler)
                        if "\0\0\0\0" in "".join(top_types(velmor, path)) or any(
                                t.strip("\0") == "" for t in top_types(velmor, path)):
                            problems.append(what + ": an atom of type 0")
                        o = sh(velmor, "optimize", path)
                        if o.returncode != 0:
                            problems.append(what + ": optimize afterwards fails: " + o.stderr.strip()[:200])
                        p = sh("ffprobe", "-v", "error", path)
                        if p.returncode != 0 or p.stderr.strip():
                            problems.append(what + ": ffprobe: " + p.stderr.strip()[:200])
                        if out.returncode != 0:
                            results[key].setdefault("messages", set()).add(
                                out.stderr.strip().split(": ", 2)[-1][:110])
                        left = [n for n in os.listdir(mnt) if n not in ("song.m4a", "lost+found")]
                        if left:
                            problems.append(what + ": left %s" % left)
                            for n in left:
                                os.unlink(os.path.join(mnt, n))
                        os.unlink(path)
            finally:
                sh("umount", mnt)
                if os.path.exists(image):
                    os.unlink(image)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for (fs, name), r in results.items():
        msgs = r.pop("messages", set())
        print("%-6s %-30s exits %s" % (fs, name, r))
        for m in sorted(msgs):
            print("         " + m)
    for p in problems:
        print("PROBLEM " + p)
    total = sum(sum(v for k, v in r.items() if k != "messages") for r in results.values())
    print("disk full: %d trials, %d problems" % (total, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
