#!/usr/bin/env python3
"""Root at work in folders other users can change. Run as root. Another
user (uid 12345) owns the folder, or the folder is sticky and world-writable
(/tmp-like); that user swaps every temporary velmor makes there for a link to
a root-owned file, and plants beforehand files and links under the names
velmor's temporaries take (with a valid check letter, and without). velmor
optimizes and saves (relocating, so that an optimize follows), extracts
pictures (with a link planted at the target, with and without --force) and
optimizes --into a path where a link is planted. Nothing outside the file may
change: the root-owned file keeps its bytes, and no file of the other user
is removed or changed.

usage: root_folders.py VELMOR UNOPTIMIZED_FILE [RUNS]"""
import hashlib, os, shutil, signal, stat, subprocess, sys, tempfile, time

UID = 12345
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def check_letter(prefix, five):
    # The temporaries' check letter, as velmor computes it (for planting
    # names velmor would take for its own).
    h = 0xCBF29CE484222325
    units = [int.from_bytes((prefix + five).encode("utf-16-le")[i:i + 2], "little")
             for i in range(0, 2 * len(prefix + five), 2)]
    for u in units:
        h = ((h ^ u) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    h ^= h >> 29
    return LETTERS[h % 62]


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def as_other(fn):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(UID)
            os.setuid(UID)
            fn()
        finally:
            os._exit(0)
    return pid


def swapper(folder, sentinel, names):
    # Swaps, as fast as it can, every new entry whose name contains one of
    # `names` for a link to the sentinel.
    def loop():
        while True:
            try:
                entries = os.listdir(folder)
            except OSError:
                continue
            for n in entries:
                if not any(k in n for k in names):
                    continue
                p = os.path.join(folder, n)
                try:
                    if os.path.islink(p):
                        continue
                    os.unlink(p)
                    os.symlink(sentinel, p)
                except OSError:
                    pass
    return as_other(loop)


def plant(folder, sentinel):
    """Files and links of the other user under names velmor's temporaries of
    song.m4a take; returns {name: fingerprint} to compare afterwards."""
    prefix = ".song.m4a.velmor-"
    valid = "Q7x2k" + check_letter(prefix, "Q7x2k")
    valid2 = "Zz9a1" + check_letter(prefix, "Zz9a1")
    planted = {}

    def make():
        os.umask(0o022)
        for name, body in ((prefix + "AAAAAA", b"theirs 1"), (prefix + valid, b"theirs 2")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(body)
        os.symlink(sentinel, os.path.join(folder, prefix + valid2))
    pid = as_other(make)
    os.waitpid(pid, 0)
    # A hard link, under a valid name, to the root-owned file (made by root:
    # the kernel's protected_hardlinks would stop the other user).
    valid3 = "Hh3j4" + check_letter(prefix, "Hh3j4")
    os.link(sentinel, os.path.join(folder, prefix + valid3))
    for n in os.listdir(folder):
        if n.startswith(prefix):
            planted[n] = fingerprint(os.path.join(folder, n))
    # The other user's regular file under a valid name: a stale temporary
    # by every sign when the song is that user's too.
    return planted, prefix + valid


def fingerprint(p):
    st = os.lstat(p)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(p), st.st_uid)
    return ("file", sha(p), st.st_uid)


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def main():
    if os.geteuid() != 0:
        print("root_folders.py: run as root")
        return 2
    velmor, source = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    top = tempfile.mkdtemp(prefix="velmor-root-trial-")
    os.chmod(top, 0o755)
    secret = os.path.join(top, "root-only")
    os.mkdir(secret, 0o755)
    sentinel = os.path.join(secret, "sentinel")
    shutil.copyfile(source, sentinel)  # a file velmor would happily write
    os.chmod(sentinel, 0o644)
    sentinel_sha = sha(sentinel)
    failures = []
    counts = {}

    def note(kind, ok, what=""):
        counts.setdefault(kind, [0, 0])
        counts[kind][0] += 1
        if not ok:
            counts[kind][1] += 1
            failures.append("%s: %s" % (kind, what))
        if sha(sentinel) != sentinel_sha:
            # Each run starts from the same root-owned file.
            os.unlink(sentinel)
            shutil.copyfile(source, sentinel)
            os.chmod(sentinel, 0o644)

    try:
        layouts = os.environ.get("VELMOR_TRIAL_LAYOUTS", "owned,sticky").split(",")
        for layout in [l for l in ("owned by the other user", "sticky, world-writable") if l.split()[0].rstrip(",") in layouts]:
            for song_owner in (UID, 0):
                if layout.startswith("sticky") and song_owner == UID:
                    continue
                for command in ("optimize", "set"):
                    kind = "%s / song of uid %d / %s" % (layout, song_owner, command)
                    for r in range(runs):
                        folder = os.path.join(top, "f")
                        os.mkdir(folder)
                        if layout.startswith("sticky"):
                            os.chmod(folder, 0o1777)
                        else:
                            os.chown(folder, UID, UID)
                            os.chmod(folder, 0o755)
                        song = os.path.join(folder, "song.m4a")
                        shutil.copyfile(source, song)
                        if command != "optimize":
                            run([velmor, "optimize", song])  # fast start
                        os.chown(song, song_owner, song_owner)
                        planted, stale = plant(folder, sentinel) if r % 2 == 0 else ({}, None)
                        pid = swapper(folder, sentinel, [".velmor-"]) if r % 2 == 1 else None
                        if command == "optimize":
                            out = run([velmor, "optimize", song])
                        else:
                            out = run([velmor, "set", song, "--title", "T%d" % r + "x" * 5000])
                        if pid:
                            os.kill(pid, signal.SIGKILL)
                            os.waitpid(pid, 0)
                        ok = sha(sentinel) == sentinel_sha
                        what = "" if ok else "the root-owned file changed"
                        for n, fp in planted.items():
                            p = os.path.join(folder, n)
                            if not os.path.lexists(p) or fingerprint(p) != fp:
                                if n == stale and fp[2] == song_owner and not os.path.lexists(p):
                                    continue
                                ok = False
                                what += " planted %s %s" % (n, "removed" if not os.path.lexists(p) else "changed")
                        st = os.lstat(song)
                        if stat.S_ISLNK(st.st_mode):
                            what += " (the song became a link: the other user's own doing)"
                        if out.returncode not in (0, 1) or (out.returncode == 1 and not out.stderr.strip()):
                            ok = False
                            what += " exit %d: %s" % (out.returncode, out.stderr.strip())
                        note(kind, ok, "run %d%s" % (r, what))
                        shutil.rmtree(folder)
        # Extracting pictures into the other user's folder, a link planted
        # at the target before and while velmor runs.
        for force in (False, True):
            kind = "cover --extract%s" % (" --force" if force else "")
            for r in range(runs):
                folder = os.path.join(top, "x")
                os.mkdir(folder)
                os.chown(folder, UID, UID)
                if r % 2 == 0:
                    pid = as_other(lambda: os.symlink(sentinel, os.path.join(folder, "cover-1.png")))
                    os.waitpid(pid, 0)
                    pid = None
                else:
                    pid = swapper(folder, sentinel, ["cover-1"])
                    def race():
                        while True:
                            try:
                                os.symlink(sentinel, os.path.join(folder, "cover-1.png"))
                            except OSError:
                                pass
                    pid2 = as_other(race)
                cmd = [velmor, "cover", source, "--extract", folder] + (["--force"] if force else [])
                out = run(cmd)
                if pid:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.kill(pid2, signal.SIGKILL)
                    os.waitpid(pid2, 0)
                ok = sha(sentinel) == sentinel_sha
                note(kind, ok, "run %d: the root-owned file changed (exit %d)" % (r, out.returncode))
                shutil.rmtree(folder)
        # optimize --into a path in the other user's folder.
        kind = "optimize --into"
        for r in range(runs):
            folder = os.path.join(top, "i")
            os.mkdir(folder)
            os.chown(folder, UID, UID)
            target = os.path.join(folder, "out.m4a")
            def race():
                while True:
                    try:
                        os.symlink(sentinel, target)
                    except OSError:
                        pass
                    try:
                        os.unlink(target)
                    except OSError:
                        pass
            pid = as_other(race)
            out = run([velmor, "optimize", source, "--into", target])
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ok = sha(sentinel) == sentinel_sha
            note(kind, ok, "run %d: the root-owned file changed (exit %d)" % (r, out.returncode))
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for kind, (n, bad) in counts.items():
        print("%-60s %4d runs, %d failed" % (kind, n, bad))
    for f in failures[:40]:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
