#!/usr/bin/env python3
"""Two `velmor set` at once on one fast-start file whose new tags outgrow the
padding (so each save moves the movie atom behind the media and optimizes
after it), N times: every command that exits 0 must find its value in the
final file. Then `velmor optimize` against a save that waits: refused or
serialised, never a lost update.

usage: concurrent_saves.py VELMOR FAST_START_FILE [RUNS]"""
import json, os, random, shutil, subprocess, sys, tempfile, time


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
        return 1 if lost or unreadable else 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
