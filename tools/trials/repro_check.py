#!/usr/bin/env python3
"""Runs the command each file of a folder of damaged-by-a-save inputs is
named for (save-* and never-saves-*: `set FILE --title T`; optimize-*:
`optimize FILE`; remove-*: `remove FILE`) on a copy, twice, and checks that
velmor either refuses (exit 1, a message, the file byte for byte as it was)
or exits 0, reads the file back with the title, and that ffprobe then finds
no new error, the same packets per stream (count and total size) and the
same stream parameters (codec, rates, extradata).

usage: repro_check.py VELMOR FOLDER"""
import json, os, re, shutil, subprocess, sys, tempfile


def probe(path):
    err = subprocess.run(["ffprobe", "-v", "error", path], capture_output=True, text=True).stderr
    # The same message from two runs differs in its addresses only.
    err = re.sub(r" @ 0x[0-9a-f]+", "", err)
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of", "json",
                          "-show_data", path], capture_output=True, text=True).stdout
    try:
        j = json.loads(out)
    except ValueError:
        j = {}
    streams = {}
    for s in j.get("streams", []):
        streams[s["index"]] = {k: s.get(k) for k in ("codec_name", "sample_rate", "channels",
                                                     "bit_rate", "extradata_size", "profile",
                                                     "nb_frames", "duration_ts")}
    packets = {}
    for p in j.get("packets", []):
        c = packets.setdefault(p["stream_index"], [0, 0])
        c[0] += 1
        c[1] += int(p.get("size", 0))
    return err.strip(), streams, packets


def main():
    velmor, folder = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="velmor-repro-")
    bad = 0
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith((".m4a", ".mp4", ".3gp")))
    try:
        for name in names:
            path = os.path.join(work, name)
            shutil.copyfile(os.path.join(folder, name), path)
            before = probe(path)
            problems = []
            refusals = set()
            for attempt in (1, 2):
                if name.startswith("optimize-"):
                    cmd = [velmor, "optimize", path]
                elif name.startswith("remove-"):
                    cmd = [velmor, "remove", path]
                else:
                    cmd = [velmor, "set", path, "--title", "T%d" % attempt + "x" * (attempt - 1) * 4000]
                kept = open(path, "rb").read()
                out = subprocess.run(cmd, capture_output=True, text=True)
                if out.returncode == 1 and open(path, "rb").read() == kept and out.stderr.strip():
                    # Refused, the file as it was: no damage.
                    refusals.add(out.stderr.strip().split(": ", 2)[-1][:120])
                    continue
                if out.returncode != 0:
                    problems.append("%s exits %d: %s" % (cmd[1], out.returncode, out.stderr.strip()))
                    continue
                info = subprocess.run([velmor, "info", "--json", path], capture_output=True, text=True)
                if info.returncode != 0:
                    problems.append("info then fails: " + info.stderr.strip())
                elif cmd[1] == "set" and json.loads(info.stdout)["tags"].get("title") != cmd[-1]:
                    problems.append("the title did not read back")
                after = probe(path)
                if after[0] and after[0] != before[0]:
                    problems.append("ffprobe: " + after[0][:200])
                if after[1] != before[1]:
                    problems.append("streams %s -> %s" % (before[1], after[1]))
                if after[2] != before[2]:
                    problems.append("packets %s -> %s" % (before[2], after[2]))
            verdict = "FAILED: " + " | ".join(problems) if problems else (
                "refused, unchanged: " + " | ".join(sorted(refusals)) if refusals else "ok")
            print("%-36s %s" % (name, verdict))
            bad += bool(problems)
    finally:
        shutil.rmtree(work)
    print("repro: %d files, %d failed" % (len(names), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
