#!/usr/bin/env python3
"""Two `velmor set` at once on one fast-start file whose new tags outgrow the
padding (so each save moves the movie atom behind the media and optimizes
after it), N times: every command that exits 0 must find its value in the
final file. Then `velmor optimize` against a save that waits: refused or
serialised, never a lost update.

Then `velmor set` and `velmor optimize` at once on a file whose movie atom
follows the media, N times; and, with LIBVELMOR (the shared library), a save
held open by another process while `velmor optimize` runs: refused with a
message, and the held save then goes through.

usage: concurrent_saves.py VELMOR FAST_START_FILE [RUNS] [MOVIE_LAST_FILE LIBVELMOR]"""
import ctypes, json, os, random, shutil, subprocess, sys, tempfile, time


def tags(velmor, path):
    out = subprocess.run([velmor, "info", "--json", path], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["tags"]


def main():
    velmor, source = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    work = tempfile.mkdtemp(prefix="velmor-trial-")
    lost = both = refused = unreadable = 0
    codes = {}
    try:
        for run in range(runs):
            path = os.path.join(work, "song.m4a")
            shutil.copyfile(source, path)
            title = "A%d-" % run + "a" * 6000
            album = "B%d-" % run + "b" * 6000
            delay = random.random() * 0.02
            p1 = subprocess.Popen([velmor, "set", path, "--title", title],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(delay)
            p2 = subprocess.Popen([velmor, "set", path, "--album", album],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            e1 = p1.communicate()[1].decode(errors="replace")
            e2 = p2.communicate()[1].decode(errors="replace")
            t = tags(velmor, path)
            if t is None:
                unreadable += 1
                print("run %d: the file no longer reads" % run)
                continue
            r = (p1.returncode, p2.returncode)
            codes[r] = codes.get(r, 0) + 1
            if r == (0, 0):
                both += 1
            else:
                refused += 1
            if p1.returncode == 0 and t.get("title") != title:
                lost += 1
                print("run %d: title reported saved but lost; stderr: %s" % (run, e1.strip()))
            if p2.returncode == 0 and t.get("album") != album:
                lost += 1
                print("run %d: album reported saved but lost; stderr: %s" % (run, e2.strip()))
            for code, err in ((p1.returncode, e1), (p2.returncode, e2)):
                if code != 0 and not err.strip():
                    print("run %d: exit %d without a message" % (run, code))
            left = sorted(n for n in os.listdir(work) if n != "song.m4a")
            if left:
                print("run %d: left in the folder: %s" % (run, left))
                for n in left:
                    os.unlink(os.path.join(work, n))
        print("concurrent saves: %d runs, %d lost updates, %d unreadable, both saved %d, "
              "one refused %d, exit pairs %s" % (runs, lost, unreadable, both, refused, codes))
        bad = lost + unreadable
        if len(sys.argv) > 5:
            bad += against_optimize(velmor, sys.argv[4], sys.argv[5], work, runs)
        return 1 if bad else 0
    finally:
        shutil.rmtree(work)


def held_save(library, path, title, ready, release):
    # In a child process: WriteM4A, a title, then wait for `release` to
    # appear before CloseM4A; exits 0 when the close saved.
    pid = os.fork()
    if pid:
        return pid
    code = 1
    try:
        lib = ctypes.CDLL(library)

        class Info(ctypes.Structure):
            _fields_ = [("path", ctypes.c_void_p), ("handle", ctypes.c_void_p),
                        ("duration", ctypes.c_double), ("bitrate", ctypes.c_uint32),
                        ("fileSize", ctypes.c_uint32)] + [
                (n, ctypes.c_uint16) for n in ("channels", "audioTrack", "videoCodec",
                                               "videoTrack", "audioObjectTypeId",
                                               "aacObjectType", "trackCount", "reserved1")] + [
                (n, ctypes.c_uint32) for n in ("maxBitrate", "sampleRate", "sampleCount",
                                               "reserved2")]

        class Meta(ctypes.Structure):
            _fields_ = [("handle", ctypes.c_void_p), ("type", ctypes.c_uint8),
                        ("pad", ctypes.c_uint8 * 3), ("text", ctypes.c_char_p),
                        ("length", ctypes.c_uint32), ("value", ctypes.c_uint16),
                        ("total", ctypes.c_uint16)]
        wide = ctypes.create_string_buffer((path + "\0").encode("utf-16-le"))
        info = Info()
        info.path = ctypes.cast(wide, ctypes.c_void_p)
        write = getattr(lib, "_Z8WriteM4AP13velmor_info_t")
        write.restype = ctypes.c_bool
        lib.SetPredefinedMeta.restype = ctypes.c_bool
        lib.CloseM4A.restype = ctypes.c_bool
        lib.CloseM4A.argtypes = [ctypes.c_void_p]
        if write(ctypes.byref(info)):
            m = Meta()
            m.handle = info.handle
            m.type = 13
            text = title.encode()
            m.text = text
            lib.SetPredefinedMeta(ctypes.byref(m))
            open(ready, "w").close()
            while not os.path.exists(release):
                time.sleep(0.01)
            code = 0 if lib.CloseM4A(info.handle) else 1
        else:
            open(ready, "w").close()
    finally:
        os._exit(code)


def against_optimize(velmor, movie_last, library, work, runs):
    path = os.path.join(work, "last.m4a")
    bad = 0
    codes = {}
    for run in range(runs):
        shutil.copyfile(movie_last, path)
        title = "S%d-" % run + "s" * 3000
        p1 = subprocess.Popen([velmor, "set", path, "--title", title],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(random.random() * 0.02)
        p2 = subprocess.Popen([velmor, "optimize", path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        e1 = p1.communicate()[1].decode(errors="replace")
        e2 = p2.communicate()[1].decode(errors="replace")
        codes[(p1.returncode, p2.returncode)] = codes.get((p1.returncode, p2.returncode), 0) + 1
        t = tags(velmor, path)
        if t is None or (p1.returncode == 0 and t.get("title") != title):
            bad += 1
            print("set/optimize run %d: lost or unreadable; %s %s" % (run, e1.strip(), e2.strip()))
        for code, err in ((p1.returncode, e1), (p2.returncode, e2)):
            if code != 0 and not err.strip():
                bad += 1
                print("set/optimize run %d: exit %d without a message" % (run, code))
    print("set against optimize: %d runs, exit pairs (set, optimize) %s, %d faults" % (runs, codes, bad))
    # A save held open while an optimize runs.
    refused = 0
    for run in range(20):
        shutil.copyfile(movie_last, path)
        ready, release = os.path.join(work, "ready"), os.path.join(work, "release")
        for f in (ready, release):
            if os.path.exists(f):
                os.unlink(f)
        title = "Held %d" % run
        pid = held_save(library, path, title, ready, release)
        while not os.path.exists(ready):
            time.sleep(0.01)
        before = open(path, "rb").read()
        out = subprocess.run([velmor, "optimize", path], capture_output=True, text=True)
        unchanged = open(path, "rb").read() == before
        open(release, "w").close()
        _, status = os.waitpid(pid, 0)
        t = tags(velmor, path)
        ok = (out.returncode == 1 and unchanged and "another program" in out.stderr and
              os.WEXITSTATUS(status) == 0 and t is not None and t.get("title") == title)
        refused += ok
        if not ok:
            bad += 1
            print("held save run %d: optimize exit %d (%s), file unchanged %s, save %d, title %r" % (
                run, out.returncode, out.stderr.strip(), unchanged, os.WEXITSTATUS(status),
                t and t.get("title")))
    print("optimize against a held save: 20 runs, %d refused with the file unchanged and the "
          "save done after" % refused)
    return bad


if __name__ == "__main__":
    sys.exit(main())
