"""Generates the comparison files and measures velmor beside TagLib, mutagen,
AtomicParsley, ffmpeg and cp. Run through bench/compare, which installs the
tools and builds velmor_tool and taglib_tool first.

Timing. The library peers (velmor, TagLib, mutagen) are timed inside their
own process around the operation alone: open, work, close or save. Program
start, loading of shared libraries or of the Python modules, and reading the
picture to add are outside the clock. The command-line peers (AtomicParsley,
ffmpeg, cp) are timed as whole processes, start to exit, since that is the
only way to use them; the start of a small C program is listed beside the
tables so that it can be weighed.

Bytes written. The kernel's write_bytes counter of the process (for a
command-line peer the child's, from wait4): the bytes of page cache the
process dirtied, in 4 KiB pages, which is what will go to the disk. Every file
a writing row works on is a fresh copy that has been flushed to the disk
first, so that none of its pages is dirty already, and the page cache is
flushed before each run (outside the clock).

Every file written is checked once per tool and row: mutagen reads the new
title or the pictures back, and the audio and video packets must hash as
those of the original.
"""
import argparse
import hashlib
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
PICTURE_BYTES = 300 * 1024

# name, description, how it is made
SOURCES = [
    ("aac-30s", "AAC-LC stereo 44.1 kHz 128 kbit/s, 30 s"),
    ("aac-60min", "AAC-LC stereo 44.1 kHz 128 kbit/s, 60 min"),
    ("alac-60s", "ALAC stereo 44.1 kHz 16 bit, 60 s"),
    ("video-10min", "H.264 1280x720 25 fps 2 Mbit/s + AAC-LC stereo, 10 min"),
    ("aac-10h", "AAC-LC stereo 44.1 kHz 128 kbit/s, 10 h"),
]
# Sources measured in some rows only (the rest would take minutes a row).
ONLY_OPS = {"aac-10h": ("readmany", "title")}
LAYOUTS = ["end", "front"]


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run(args, **kw):
    subprocess.run(args, check=True, **kw)


def ffmpeg(*args):
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args])


# ------------------------------------------------------------------ files

def stereo_sines(seconds):
    return ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=%d" % seconds,
            "-f", "lavfi", "-i", "sine=frequency=554:sample_rate=44100:duration=%d" % seconds,
            "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]"]


def concat(unit, times, target, work):
    listing = os.path.join(work, "concat.txt")
    with open(listing, "w") as f:
        for _ in range(times):
            f.write("file '%s'\n" % unit)
    ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-map", "0", "-c", "copy", target)
    os.remove(listing)


def make_picture(target, seed):
    """A 640x640 JPEG of noise, padded after its end marker to 300 KiB."""
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=640x640:rate=1,noise=alls=30:allf=t:all_seed=%d" % seed,
           "-frames:v", "1", "-q:v", "2", target)
    size = os.path.getsize(target)
    if size > PICTURE_BYTES:
        ffmpeg("-i", target, "-q:v", "4", target + ".jpg")
        os.replace(target + ".jpg", target)
        size = os.path.getsize(target)
    with open(target, "ab") as f:
        f.write(b"\0" * (PICTURE_BYTES - size))


def make_untagged(name, target, work):
    unit = os.path.join(work, "unit-" + name + os.path.splitext(target)[1])
    if name == "aac-30s":
        ffmpeg(*stereo_sines(30), "-c:a", "aac", "-b:a", "128k", target)
    elif name == "aac-60min":
        ffmpeg(*stereo_sines(60), "-c:a", "aac", "-b:a", "128k", unit)
        concat(unit, 60, target, work)
    elif name == "aac-10h":
        ffmpeg(*stereo_sines(60), "-c:a", "aac", "-b:a", "128k", unit)
        concat(unit, 600, target, work)
    elif name == "alac-60s":
        ffmpeg(*stereo_sines(60), "-c:a", "alac", "-sample_fmt", "s16p", target)
    elif name == "video-10min":
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60",
               *stereo_sines(60)[0:8], "-filter_complex", "[1:a][2:a]amerge=inputs=2[a]",
               "-map", "0:v", "-map", "[a]",
               "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-maxrate", "2M",
               "-bufsize", "4M", "-g", "50", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "128k", unit)
        concat(unit, 10, target, work)
    if os.path.exists(unit):
        os.remove(unit)


def tag_with_mutagen(path, picture):
    from mutagen.mp4 import MP4, MP4Cover
    with open(picture, "rb") as f:
        image = f.read()
    audio = MP4(path)
    if audio.tags is None:
        audio.add_tags()
    audio.tags["\xa9nam"] = ["A title for the comparison"]
    audio.tags["\xa9ART"] = ["An artist"]
    audio.tags["\xa9alb"] = ["An album"]
    audio.tags["trkn"] = [(3, 12)]
    audio.tags["covr"] = [MP4Cover(image, imageformat=MP4Cover.FORMAT_JPEG)]
    audio.save()


def top_level(path):
    """The types and sizes of the top-level atoms."""
    atoms = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        position = 0
        while position + 8 <= size:
            f.seek(position)
            header = f.read(16)
            length, kind = struct.unpack(">I4s", header[:8])
            if length == 1:
                length = struct.unpack(">Q", header[8:16])[0]
            elif length == 0:
                length = size - position
            if length < 8:
                break
            atoms.append((kind.decode("latin-1"), length))
            position += length
    return atoms


def movie_first(path):
    kinds = [k for k, _ in top_level(path)]
    return "moov" in kinds and "mdat" in kinds and kinds.index("moov") < kinds.index("mdat")


def prepare_files(media, regen):
    os.makedirs(media, exist_ok=True)
    pictures = {}
    for label, seed in (("tag", 1), ("add", 2)):
        path = os.path.join(media, "picture-%s.jpg" % label)
        if regen or not os.path.exists(path):
            make_picture(path, seed)
        pictures[label] = path
    files = []
    for name, description in SOURCES:
        ext = ".mp4" if name.startswith("video") else ".m4a"
        end = os.path.join(media, name + "-end" + ext)
        front = os.path.join(media, name + "-front" + ext)
        if regen or not (os.path.exists(end) and os.path.exists(front)):
            log("making", name)
            untagged = os.path.join(media, name + "-untagged" + ext)
            make_untagged(name, untagged, media)
            ffmpeg("-i", untagged, "-map", "0", "-c", "copy", "-movflags", "+faststart", front)
            shutil.copyfile(untagged, end)
            os.remove(untagged)
            for path in (end, front):
                tag_with_mutagen(path, pictures["tag"])
        if movie_first(end) or not movie_first(front):
            sys.exit("unexpected layout: %s %s / %s %s" % (end, top_level(end), front, top_level(front)))
        for layout, path in (("end", end), ("front", front)):
            files.append({"name": name, "layout": layout, "path": path,
                          "description": description, "size": os.path.getsize(path),
                          "atoms": top_level(path)})
    return files, pictures


# ------------------------------------------------------------ measuring

def flushed_copy(source, target):
    shutil.copyfile(source, target)
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def run_library_tool(args, cwd, env=None):
    """A peer that times itself and prints seconds=... write_bytes=..."""
    os.sync()
    out = subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    fields = dict(item.split("=", 1) for item in out.stdout.split())
    return float(fields["seconds"]), int(fields["write_bytes"])


def run_program(args, cwd):
    """A command-line peer (or a shell line of them), timed from start to exit."""
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    errors = child.stderr.read()
    child.stderr.close()
    if status != 0:
        sys.exit("%s failed: %s" % (" ".join(args), errors.decode(errors="replace")))
    return seconds, usage.ru_oublock * 512


def media_hash(path):
    """Hashes of the payloads of the audio and video packets, one per stream
    (attached pictures left out; timestamps are not part of it)."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a",
                          "-map", "0:V?", "-c", "copy", "-f", "streamhash", "-hash", "md5", "-"],
                         check=True, stdout=subprocess.PIPE, text=True)
    return out.stdout.strip()


def read_back(path):
    from mutagen.mp4 import MP4
    audio = MP4(path)
    tags = audio.tags or {}
    return tags.get("\xa9nam", [None])[0], len(tags.get("covr", []))


def mount_image(fs, work, size="2G"):
    """A loop-mounted image of the file system in the work directory; the
    mount point, or None with the reason logged (no root, no mkfs, a refused
    mount)."""
    if os.geteuid() != 0:
        log("no %s rows: loop mounts need root" % fs)
        return None
    if shutil.which("mkfs." + fs) is None:
        log("no %s rows: mkfs.%s missing (xfsprogs, btrfs-progs)" % (fs, fs))
        return None
    image = os.path.join(work, "fs-%s.img" % fs)
    point = os.path.join(work, "fs-" + fs)
    os.makedirs(point, exist_ok=True)
    subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
    if os.path.exists(image):
        os.remove(image)
    subprocess.run(["truncate", "-s", size, image], check=True)
    if subprocess.run(["mkfs." + fs, "-q", "-f", image], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        log("no %s rows: mkfs.%s failed" % (fs, fs))
        return None
    if subprocess.run(["mount", "-o", "loop", image, point], stderr=subprocess.DEVNULL).returncode != 0:
        log("no %s rows: the loop mount was refused" % fs)
        return None
    return point


def unmount_image(fs, work):
    point = os.path.join(work, "fs-" + fs)
    subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
    image = os.path.join(work, "fs-%s.img" % fs)
    if os.path.exists(image):
        os.remove(image)


class Bench:
    def __init__(self, opts, files, pictures):
        self.opts = opts
        self.fs_files = []
        self.files = files
        self.pictures = pictures
        self.scratch = os.path.join(opts.work, "scratch")
        os.makedirs(self.scratch, exist_ok=True)
        self.results = {}   # (file label, op, tool) -> list of (seconds, bytes)
        self.checks = {}    # (file label, op, tool) -> text
        self.hashes = {}

    def label(self, f):
        return "%s %s" % (f["name"], f["layout"])

    def original_hash(self, f):
        if f["path"] not in self.hashes:
            self.hashes[f["path"]] = media_hash(f["path"])
        return self.hashes[f["path"]]

    # Each command gets the working copy (or the source) and returns the
    # measured (seconds, bytes); `target` is the file whose result is checked.
    def commands(self, op, f):
        velmor, taglib = self.opts.velmor_tool, self.opts.taglib_tool
        mutagen = [PYTHON, os.path.join(HERE, "mutagen_tool.py")]
        # velmor with fsync and fdatasync turned into no-ops, for the
        # diagnostic column: how much of its time is the wait for the disk.
        nosync = dict(os.environ, LD_PRELOAD=self.opts.nofsync)
        title = "A changed title"
        picture = self.pictures["add"]
        if op == "read":
            return [
                ("velmor", lambda p: run_library_tool([velmor, "read", p], self.scratch)),
                ("TagLib", lambda p: run_library_tool([taglib, "read", p], self.scratch)),
                ("mutagen", lambda p: run_library_tool(mutagen + ["read", p], self.scratch)),
            ]
        if op == "readmany":
            n = str(self.opts.steady_runs)
            return [
                ("velmor", lambda p: run_library_tool([velmor, "readmany", p, n], self.scratch)),
                ("TagLib", lambda p: run_library_tool([taglib, "readmany", p, n], self.scratch)),
                ("mutagen", lambda p: run_library_tool(mutagen + ["readmany", p, n], self.scratch)),
            ]
        if op == "title":
            return [
                ("velmor", lambda p: run_library_tool([velmor, "title", p, title], self.scratch)),
                (NOSYNC, lambda p: run_library_tool([velmor, "title", p, title], self.scratch,
                                                    nosync)),
                ("TagLib", lambda p: run_library_tool([taglib, "title", p, title], self.scratch)),
                (FLOOR, lambda p: run_library_tool([velmor, "floor", p], self.scratch)),
                ("mutagen", lambda p: run_library_tool(mutagen + ["title", p, title], self.scratch)),
                ("AtomicParsley", lambda p: run_program(
                    ["AtomicParsley", p, "--title", title, "--overWrite"], self.scratch)),
            ]
        if op == "picture":
            return [
                ("velmor", lambda p: run_library_tool([velmor, "picture", p, picture], self.scratch)),
                (NOSYNC, lambda p: run_library_tool([velmor, "picture", p, picture], self.scratch,
                                                    nosync)),
                ("TagLib", lambda p: run_library_tool([taglib, "picture", p, picture], self.scratch)),
                ("mutagen", lambda p: run_library_tool(mutagen + ["picture", p, picture], self.scratch)),
                ("AtomicParsley", lambda p: run_program(
                    ["AtomicParsley", p, "--artwork", picture, "--overWrite"], self.scratch)),
            ]
        if op == "optimize":
            scratch = self.scratch_for(f)
            out = os.path.join(scratch, "optimized" + os.path.splitext(f["path"])[1])
            work = os.path.join(scratch, "building.tmp")
            return [
                ("velmor", lambda p: run_library_tool([velmor, "optimize", p, work], scratch)),
                (NOSYNC, lambda p: run_library_tool([velmor, "optimize", p, work], scratch,
                                                    nosync)),
                # AtomicParsley writes a new file with the movie atom first and
                # the free atoms left out, then puts it over the source.
                ("AtomicParsley", lambda p: run_program(
                    ["AtomicParsley", p, "--freefree", "--overWrite"], scratch)),
                # The durable copy that replaces the source, as velmor does:
                # copied, synced, renamed over the source.
                (DURABLE, lambda p: run_program(
                    ["sh", "-c", 'cp "$1" "$1.new" && sync "$1.new" && mv "$1.new" "$1"', "sh", p],
                    scratch)),
                ("ffmpeg", lambda p: run_program(
                    ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", p, "-map", "0", "-c", "copy",
                     "-movflags", "+faststart", out], self.scratch)),
                ("cp", lambda p: run_program(["cp", p, out], scratch)),
                ("cp + sync", lambda p: run_program(
                    ["sh", "-c", 'cp "$1" "$2" && sync "$2"', "sh", p, out], scratch)),
            ]
        raise ValueError(op)

    def scratch_for(self, f):
        return f.get("scratch", self.scratch)

    def check(self, op, tool, f, path):
        if op in ("read", "readmany") or tool == FLOOR:
            return "ok"
        if op == "optimize" and tool not in WRITES_SOURCE:
            path = os.path.join(self.scratch_for(f), "optimized" + os.path.splitext(f["path"])[1])
        problems = []
        if media_hash(path) != self.original_hash(f):
            problems.append("media packets differ")
        title, pictures = read_back(path)
        if op == "title" and title != "A changed title":
            problems.append("title reads %r" % title)
        if op == "picture" and pictures != 2:
            problems.append("%d pictures" % pictures)
        if op in ("title", "optimize") and pictures != 1:
            problems.append("%d pictures" % pictures)
        if op == "optimize" and not tool.startswith("cp") and not movie_first(path):
            problems.append("movie atom not first")
        return "; ".join(problems) or "ok"

    def measure(self, op, f):
        commands = self.commands(op, f)
        scratch = self.scratch_for(f)
        work_copy = os.path.join(scratch, "work" + os.path.splitext(f["path"])[1])
        for rep in range(self.opts.reps):
            for tool, command in commands:
                writes_source = op in ("title", "picture") or (
                    op == "optimize" and tool in WRITES_SOURCE)
                if writes_source:
                    flushed_copy(f["path"], work_copy)
                    target = work_copy
                else:
                    target = f["path"]
                for leftover in ("optimized.m4a", "optimized.mp4", "building.tmp"):
                    p = os.path.join(scratch, leftover)
                    if os.path.exists(p):
                        os.remove(p)
                seconds, written = command(target)
                key = (self.label(f), op, tool)
                self.results.setdefault(key, []).append((seconds, written))
                if rep == 0:
                    self.checks[key] = self.check(op, tool, f, target)
        if os.path.exists(work_copy):
            os.remove(work_copy)

    def median(self, key):
        runs = self.results.get(key)
        if not runs:
            return None, None
        return (statistics.median(s for s, _ in runs), statistics.median(b for _, b in runs))


# ------------------------------------------------------------- reporting

def fmt_time(seconds):
    ms = seconds * 1000
    if ms >= 100:
        return "%.0f ms" % ms
    if ms >= 10:
        return "%.1f ms" % ms
    if ms >= 1:
        return "%.2f ms" % ms
    return "%.3f ms" % ms


def fmt_bytes(n):
    if n >= 1024 * 1024:
        return "%.1f MiB" % (n / 1048576.0)
    if n >= 1024:
        return "%.0f KiB" % (n / 1024.0)
    return "%d B" % n


def fmt_ratio(r):
    return "×%.1f" % r if r < 100 else "×%.0f" % r


NOSYNC = "velmor, fsync off¹"
FLOOR = "floor³"
DURABLE = "cp + sync + mv²"
# The optimize peers that replace the file they are given.
WRITES_SOURCE = ("velmor", NOSYNC, "AtomicParsley", DURABLE)

OPS = [
    ("read", "Reading the summary and all tags (the first read of a process)",
     ["velmor", "TagLib", "mutagen"]),
    ("readmany", "Reading the summary and all tags in steady state (median of many reads in "
     "one process)", ["velmor", "TagLib", "mutagen"]),
    ("title", "Saving a changed title",
     ["velmor", "TagLib", FLOOR, "mutagen", "AtomicParsley", NOSYNC]),
    ("picture", "Adding a 300 KiB picture",
     ["velmor", "TagLib", "mutagen", "AtomicParsley", NOSYNC]),
    ("optimize", "Optimizing (movie atom first)",
     ["velmor", "AtomicParsley", "ffmpeg", "cp", "cp + sync", DURABLE, NOSYNC]),
]


def report(bench, ops, files, fs_files, startup):
    lines = []
    for op, title, tools in OPS:
        if op not in ops:
            continue
        rows = files + (fs_files if op == "optimize" else [])
        writes = op not in ("read", "readmany")
        lines.append("### %s" % title)
        lines.append("")
        lines.append("| file | size | " + " | ".join(tools) + " |")
        lines.append("|---|---:|" + "---:|" * len(tools))
        for f in rows:
            label = bench.label(f)
            base, _ = bench.median((label, op, "velmor"))
            cells = []
            for tool in tools:
                seconds, written = bench.median((label, op, tool))
                if seconds is None:
                    cells.append("—")
                    continue
                cell = fmt_time(seconds)
                if tool != "velmor" and base:
                    cell += " " + fmt_ratio(seconds / base)
                if writes:
                    cell += "<br>%s" % fmt_bytes(written)
                check = bench.checks.get((label, op, tool), "ok")
                if check != "ok":
                    cell += "<br>**%s**" % check
                cells.append(cell)
            lines.append("| %s | %s | %s |" % (label, fmt_bytes(f["size"]), " | ".join(cells)))
        lines.append("")
    lines.append("Median of %d runs each. ×N: the peer takes N times as long as velmor in the "
                 "same run. Below the time of a writing row: the bytes written (the process's "
                 "write_bytes, whole 4 KiB pages dirtied). Starting a small C program (`true`) "
                 "takes %s here; it is inside the AtomicParsley, ffmpeg and cp figures and outside "
                 "the others.\n\n"
                 "¹ Diagnostic, not a peer: velmor_tool run with fsync and fdatasync turned into "
                 "no-ops (LD_PRELOAD of bench/compare_tools/nofsync.c). velmor syncs a saved file "
                 "before CloseM4A reports success (and, when the movie atom moves, once more before "
                 "the old one is given up), and syncs an optimized file before it replaces the "
                 "source; none of the peers syncs. The column shows what that wait for the disk "
                 "costs. `cp + sync` is cp followed by `sync OUT`.\n\n"
                 "² The durable copy that replaces the source as velmor's optimize does: "
                 "`cp FILE FILE.new && sync FILE.new && mv FILE.new FILE`. AtomicParsley "
                 "(`--freefree --overWrite`) also replaces the source; every optimized file is "
                 "checked to have its movie atom first. Rows marked xfs or btrfs ran on a "
                 "loop-mounted image of that file system (in the work directory), where cp "
                 "shares blocks (coreutils' --reflink=auto) and velmor does too.\n\n"
                 "³ Not a peer: the least any save that survives a power cut costs here, "
                 "`velmor_tool floor`: as many bytes as the file's movie atom written past its "
                 "end under a free header, fsync, four bytes of the header's type written, "
                 "fsync (no reading, no serialising)." % (
                     bench.opts.reps, fmt_time(startup)))
    return "\n".join(lines)


def goals(bench, ops, files):
    lines = []
    def med(label, op, tool):
        return bench.median((label, op, tool))
    def verdict(ok):
        return "met" if ok else "NOT met"
    for op, name in (("read", "reading"), ("readmany", "reading in steady state")):
        if op not in ops:
            continue
        for f in files:
            label = bench.label(f)
            v, _ = med(label, op, "velmor")
            t, _ = med(label, op, "TagLib")
            if v is None or t is None:
                continue
            lines.append("- %s %s (goal: at most 0.8 x TagLib): velmor %s, TagLib %s, "
                         "velmor/TagLib %.2f: %s" % (name, label, fmt_time(v), fmt_time(t), v / t,
                                                     verdict(v <= 0.8 * t)))
    if "title" in ops:
        for f in files:
            label = bench.label(f)
            v, _ = med(label, "title", "velmor")
            t, _ = med(label, "title", "TagLib")
            if v is None or t is None:
                continue
            lines.append("- title on %s (goal: at most 1.0 x TagLib, fsync on): velmor/TagLib "
                         "%.2f: %s" % (label, v / t, verdict(v <= t)))
            fl, _ = med(label, "title", FLOOR)
            if fl is not None:
                lines.append("- title on %s (goal: within 1.5 x the floor): velmor/floor %.2f: %s; "
                             "floor/TagLib %.2f" % (label, v / fl, verdict(v <= 1.5 * fl), fl / t))
    if "picture" in ops:
        for f in files:
            label = bench.label(f)
            v, _ = med(label, "picture", "velmor")
            if v is None:
                continue
            ratios = []
            ok = True
            for tool in ("TagLib", "mutagen", "AtomicParsley"):
                s, _ = med(label, "picture", tool)
                if s is None:
                    continue
                ratios.append("%s %.2f" % (tool, v / s))
                ok = ok and v < s
            lines.append("- picture on %s (goal: ahead of every peer): velmor/peer %s: %s" % (
                label, ", ".join(ratios), verdict(ok)))
    if "optimize" in ops:
        for f in files + bench.fs_files:
            label = bench.label(f)
            v, _ = med(label, "optimize", "velmor")
            a, _ = med(label, "optimize", "AtomicParsley")
            c, _ = med(label, "optimize", "cp")
            d, _ = med(label, "optimize", DURABLE)
            if v is None or a is None:
                continue
            limit = 0.3 if f.get("fs") in ("xfs", "btrfs") else 1.0
            extra = ""
            if c is not None:
                extra += "; velmor/cp %.2f" % (v / c)
            if d is not None:
                extra += "; velmor/(cp + sync + mv) %.2f" % (v / d)
            lines.append("- optimizing %s (goal: at most %.1f x AtomicParsley): velmor/AtomicParsley "
                         "%.2f: %s%s" % (label, limit, v / a, verdict(v <= limit * a), extra))
    return "\n".join(lines)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fresh_memory(probe):
    """The cost of the 606 KiB that the 155,100 sample sizes of the 60-minute
    file occupy, as fresh memory, page by page and populated in one step."""
    out = subprocess.run([probe, "606"], check=True, stdout=subprocess.PIPE, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return ("Fresh memory here: 606 KiB (the 155,100 sample sizes of the 60-minute file as "
            "32-bit values) cost %s ms to obtain, fill and give back page by page, %s ms with "
            "the pages populated in one step (bench/compare_tools/fresh_memory.c)." % (
                fields["touch"], fields["populate"]))


def removal_cost(files, scratch):
    """What replacing a file costs beyond writing the new one: removing the
    old one's data, median of 5, for the largest audio file of the run."""
    audio = [f for f in files if f["name"] == "aac-60min"] or files
    source = max(audio, key=lambda f: f["size"])
    victim = os.path.join(scratch, "removed" + os.path.splitext(source["path"])[1])
    times = []
    for _ in range(5):
        flushed_copy(source["path"], victim)
        os.sync()
        start = time.perf_counter()
        os.remove(victim)
        times.append(time.perf_counter() - start)
    return ("Removing a %s file here (%s, flushed to the disk first) takes %s: the part of "
            "replacing a file that a copy does not do." % (
                fmt_bytes(source["size"]), source["name"], fmt_time(statistics.median(times))))


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    device = subprocess.run(["df", "--output=source,fstype,target", "."], stdout=subprocess.PIPE,
                            text=True).stdout.split("\n")[1].split()
    options = "?"
    if len(device) > 2:
        with open("/proc/mounts") as f:
            for line in f:
                parts = line.split()
                if len(parts) > 3 and parts[0] == device[0] and parts[1] == device[2]:
                    options = parts[3]
    memory = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = "%.0f GiB" % (int(line.split()[1]) / 1048576.0)
    return ("nproc %d; CPU %s; memory %s; kernel %s; work directory on %s (%s, mounted %s); "
            "Python %s" % (os.cpu_count(), cpu, memory, platform.release(),
                           device[0] if device else "?", device[1] if len(device) > 1 else "?",
                           options, platform.python_version()))


def versions():
    import mutagen
    taglib = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libtag1-dev"],
                            stdout=subprocess.PIPE, text=True).stdout
    parsley = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "atomicparsley"],
                             stdout=subprocess.PIPE, text=True).stdout
    ff = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "ffmpeg"],
                        stdout=subprocess.PIPE, text=True).stdout
    return "TagLib %s, mutagen %s, AtomicParsley %s, ffmpeg %s" % (
        taglib, mutagen.version_string, parsley, ff)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--work", required=True)
    parser.add_argument("--velmor-tool", required=True)
    parser.add_argument("--taglib-tool", required=True)
    parser.add_argument("--nofsync", required=True, help="the LD_PRELOAD shim")
    parser.add_argument("--fresh-memory", required=True, help="the fresh memory probe")
    parser.add_argument("--regen", action="store_true")
    parser.add_argument("--files", default="", help="comma-separated name filters")
    parser.add_argument("--ops", default="read,readmany,title,picture,optimize,batch,python")
    parser.add_argument("--batch-workers", type=int, default=8,
                        help="threads of the batch row with workers")
    parser.add_argument("--python-path", default="",
                        help="the folder of the built Python module (empty: no python row)")
    parser.add_argument("--out", help="write the report here as well")
    parser.add_argument("--steady-runs", type=int, default=50,
                        help="reads of one steady-state measurement")
    parser.add_argument("--fs", default="xfs,btrfs",
                        help="file systems for extra optimize rows (loop-mounted images; "
                             "empty for none)")
    opts = parser.parse_args()
    # Named from where the script was started, before it moves to the work directory.
    if opts.out:
        opts.out = os.path.abspath(opts.out)
    os.makedirs(opts.work, exist_ok=True)
    os.chdir(opts.work)
    started = time.time()
    load_at_start = load()

    files, pictures = prepare_files(os.path.join(opts.work, "media"), opts.regen)
    if opts.files:
        wanted = opts.files.split(",")
        files = [f for f in files if any(w in bench_label(f) for w in wanted)]
    ops = opts.ops.split(",")
    log("files ready after %.0f s" % (time.time() - started))

    startup = statistics.median(run_program(["true"], opts.work)[0] for _ in range(20))
    bench = Bench(opts, files, pictures)
    for op, _, _ in OPS:
        if op not in ops:
            continue
        for f in files:
            if op not in ONLY_OPS.get(f["name"], (op,)):
                continue
            log("%-9s %s" % (op, bench.label(f)))
            bench.measure(op, f)
    if "optimize" in ops:
        for fs in [x for x in opts.fs.split(",") if x]:
            point = mount_image(fs, opts.work)
            if not point:
                continue
            try:
                scratch = os.path.join(point, "scratch")
                os.makedirs(scratch, exist_ok=True)
                for f in files:
                    if f["name"] not in ("aac-60min", "video-10min"):
                        continue
                    copy = dict(f)
                    copy["path"] = os.path.join(point, os.path.basename(f["path"]))
                    shutil.copyfile(f["path"], copy["path"])
                    copy["layout"] = "%s, %s" % (f["layout"], fs)
                    copy["fs"] = fs
                    copy["scratch"] = scratch
                    bench.fs_files.append(copy)
                    log("%-9s %s" % ("optimize", bench.label(copy)))
                    bench.measure("optimize", copy)
                    os.remove(copy["path"])
            finally:
                unmount_image(fs, opts.work)

    python_text = python_rows(opts) if "python" in ops else ""
    batch_text = batch_rows(opts) if "batch" in ops else ""

    text = ["## Machine", "", machine(), "", versions(), "",
            "Load average (1, 5, 15 min) at the start: %s; at the end: %s." % (load_at_start, load()),
            "", fresh_memory(opts.fresh_memory), "", removal_cost(files, bench.scratch), "",
            "## Files", ""]
    for f in files:
        text.append("- %s: %s, %s, top level %s" % (
            bench.label(f), f["description"], fmt_bytes(f["size"]),
            " ".join("%s(%s)" % (k, fmt_bytes(s)) for k, s in f["atoms"])))
    text += ["", "## Results", "", report(bench, ops, files, bench.fs_files, startup), "",
             "## Goals", "",
             goals(bench, ops, files), "",
             batch_text, "",
             python_text, "",
             "Whole run: %.0f s." % (time.time() - started)]
    output = "\n".join(text) + "\n"
    print(output)
    if opts.out:
        with open(opts.out, "w") as f:
            f.write(output)


def tagged_copies(opts, folder, pattern, count, seconds, tags):
    """`count` copies in `folder` (named by `pattern`) of one file of
    `seconds` s of AAC tagged by mutagen with `tags`; kept for later runs."""
    if not opts.regen and os.path.isdir(folder) and len(os.listdir(folder)) == count:
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    unit = os.path.join(opts.work, "unit-%s.m4a" % os.path.basename(folder))
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=%d" % seconds, "-c:a", "aac",
           "-b:a", "128k", unit)
    from mutagen.mp4 import MP4
    audio = MP4(unit)
    if audio.tags is None:
        audio.add_tags()
    audio.tags.update(tags)
    audio.save()
    for i in range(count):
        shutil.copyfile(unit, os.path.join(folder, pattern % i))
    os.remove(unit)


def python_rows(opts, count=1000, threads=8):
    """Reading the tags and info of `count` small files in one Python process:
    the module velmor, alone and with threads, against mutagen
    (python_read.py); the rows and the goals (0.3 x mutagen, 0.1 x with
    threads)."""
    if not opts.python_path:
        return "## Python\n\nThe Python module was not built (python3-dev, python3-pybind11)."
    folder = os.path.join(opts.work, "python-files")
    if opts.regen or not os.path.isdir(folder) or len(os.listdir(folder)) != count:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        unit = os.path.join(opts.work, "python-unit.m4a")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
               "-b:a", "128k", unit)
        from mutagen.mp4 import MP4
        audio = MP4(unit)
        if audio.tags is None:
            audio.add_tags()
        audio.tags.update({"\xa9nam": ["A title"], "\xa9ART": ["An artist"],
                           "\xa9alb": ["An album"], "trkn": [(3, 12)], "tmpo": [120],
                           "----:com.apple.iTunes:MOOD": [b"calm"]})
        audio.save()
        for i in range(count):
            shutil.copyfile(unit, os.path.join(folder, "file-%04d.m4a" % i))
        os.remove(unit)
    env = dict(os.environ, PYTHONPATH=opts.python_path)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_read.py")
    out = subprocess.run(["/usr/bin/python3", script, folder, str(threads)], env=env,
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    seconds = {}
    for line in out.splitlines():
        if "seconds=" in line:
            name = line.split()[0]
            seconds[name] = float(line.split("seconds=")[1].split()[0])
    mutagen = seconds["mutagen"]
    lines = ["## Python", "",
             "Reading the tags and info of %d files of 1 s AAC with six items in one "
             "process (best of 3 passes after a first):" % count, "",
             "| way | seconds | per file | / mutagen |", "|---|---:|---:|---:|"]
    for name, s in seconds.items():
        lines.append("| %s | %.3f | %.0f us | %.2f |" % (name, s, s / count * 1e6, s / mutagen))
    single = seconds["velmor"] / mutagen
    threaded = seconds["velmor-threads-%d" % threads] / mutagen
    lines += ["",
              "- velmor, one thread (goal: at most 0.3 x mutagen): %.2f: %s" % (
                  single, "met" if single <= 0.3 else "NOT met"),
              "- velmor, %d threads (goal: at most 0.1 x mutagen): %.2f: %s" % (
                  threads, threaded, "met" if threaded <= 0.1 else "NOT met")]
    return "\n".join(lines)


def batch_rows(opts, count=1000):
    """Setting the album of `count` small tagged files in one folder, in one
    process: velmor through the exports file after file and with worker
    threads, against a loop of TagLib saves (taglib_tool batch); every run
    on a fresh copy of the folder, flushed to the disk first; the goals
    (1.2 x the TagLib loop in one thread, 0.5 x with workers)."""
    folder = os.path.join(opts.work, "batch-files")
    tagged_copies(opts, folder, "track-%04d.m4a", count, 3,
                  {"\xa9nam": ["A title"], "\xa9ART": ["An artist"], "\xa9alb": ["An album"],
                   "trkn": [(3, 12)]})
    work = os.path.join(opts.work, "batch-work")
    ways = [("velmor", [opts.velmor_tool, "batch", work, "A new album", "1"]),
            ("velmor, %d threads" % opts.batch_workers,
             [opts.velmor_tool, "batch", work, "A new album", str(opts.batch_workers)]),
            ("TagLib loop", [opts.taglib_tool, "batch", work, "A new album"]),
            (NOSYNC, [opts.velmor_tool, "batch", work, "A new album", "1"])]
    nosync = dict(os.environ, LD_PRELOAD=opts.nofsync)
    times = {name: [] for name, _ in ways}
    for rep in range(opts.reps):
        for name, args in ways:
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            for entry in sorted(os.listdir(folder)):
                shutil.copyfile(os.path.join(folder, entry), os.path.join(work, entry))
            os.sync()
            seconds, _ = run_library_tool(args, opts.work, nosync if name == NOSYNC else None)
            times[name].append(seconds)
            if rep == 0:
                from mutagen.mp4 import MP4
                for entry in (sorted(os.listdir(work))[0], sorted(os.listdir(work))[-1]):
                    album = (MP4(os.path.join(work, entry)).tags or {}).get("\xa9alb", [None])[0]
                    if album != "A new album":
                        sys.exit("%s: %s reads album %r" % (name, entry, album))
    shutil.rmtree(work, ignore_errors=True)
    medians = {name: statistics.median(t) for name, t in times.items()}
    taglib = medians["TagLib loop"]
    lines = ["## Batch", "",
             "Setting the album of %d files of 3 s AAC (four items) in one folder, in one "
             "process (median of %d runs, each on a fresh copy flushed to the disk):" % (
                 count, opts.reps), "",
             "| way | seconds | per file | / TagLib loop |", "|---|---:|---:|---:|"]
    for name, s in medians.items():
        lines.append("| %s | %.3f | %.0f us | %.2f |" % (name, s, s / count * 1e6, s / taglib))
    single = medians["velmor"] / taglib
    workers = medians["velmor, %d threads" % opts.batch_workers] / taglib
    lines += ["", "¹ as above: two fsyncs a file (TagLib syncs nothing).", "",
              "- batch, one thread (goal: at most 1.2 x the TagLib loop): %.2f: %s" % (
                  single, "met" if single <= 1.2 else "NOT met"),
              "- batch, %d threads (goal: at most 0.5 x the TagLib loop): %.2f: %s" % (
                  opts.batch_workers, workers, "met" if workers <= 0.5 else "NOT met")]
    return "\n".join(lines)


def bench_label(f):
    return "%s %s" % (f["name"], f["layout"])


if __name__ == "__main__":
    main()
