#!/usr/bin/env python3
"""Structure fuzzer: random structural mutations of corpus files (atoms
dropped, duplicated, swapped, their sizes changed, header bytes flipped, the
file cut, free atoms put in), each then given a title by `velmor set F
--title T`. A save reported as done (exit 0) must have the title in the file
(read back by `velmor info --json`, or its bytes when the file did not read
before either); a refusal (exit 1) must leave the file's bytes as they were;
any other exit status, or a sanitizer report, is a failure.

usage: structure_fuzz.py VELMOR CORPUS_DIR [CASES] [SEED] [JOBS]"""
import concurrent.futures, hashlib, json, os, random, shutil, struct, subprocess, sys, tempfile

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"edts", b"dinf", b"ilst",
              b"meta", b"mvex", b"tref", b"sinf", b"schi"}
MEDIA = (".m4a", ".m4b", ".mp4", ".m4v", ".mov", ".3gp", ".3g2", ".m4p", ".m4r")


def parse(data, start, end, depth=0):
    """[(start, end, header, type, children)] for the atoms in [start, end)."""
    atoms = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            if at + 16 > end:
                break
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            break
        children = []
        if kind in CONTAINERS and depth < 12:
            body = at + header + (4 if kind == b"meta" else 0)
            children = parse(data, body, at + size, depth + 1)
        atoms.append([at, at + size, header, kind, children])
        at += size
    return atoms


def all_atoms(atoms, parents=()):
    for a in atoms:
        yield a, parents
        yield from all_atoms(a[4], parents + (a,))


def fix_sizes(data, parents, delta):
    # Grows or shrinks the size fields of the atoms around a change.
    for p in parents:
        at, header = p[0], p[2]
        if header == 8:
            size = struct.unpack(">I", data[at:at + 4])[0] + delta
            if 8 <= size < 2 ** 32:
                data[at:at + 4] = struct.pack(">I", size)
        else:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0] + delta
            if size >= 16:
                data[at + 8:at + 16] = struct.pack(">Q", size)


def mutate(data, rng):
    data = bytearray(data)
    atoms = parse(data, 0, len(data))
    flat = list(all_atoms(atoms))
    if not flat:
        return bytes(data), "no atoms: bytes flipped"
    # Mostly within the movie atom, where the save's work is.
    inside = [x for x in flat if x[1] and x[1][0][3] == b"moov"]
    (a, parents) = rng.choice(inside if inside and rng.random() < 0.7 else flat)
    start, end, header, kind, _ = a
    fix = rng.random() < 0.8
    op = rng.choice(["drop", "duplicate", "swap", "size", "flip", "cut", "free", "type"])
    name = kind.decode("latin-1")
    if op == "drop":
        del data[start:end]
        if fix:
            fix_sizes(data, parents, -(end - start))
    elif op == "duplicate":
        data[end:end] = data[start:end]
        if fix:
            fix_sizes(data, parents, end - start)
    elif op == "swap":
        siblings = parents[-1][4] if parents else atoms
        i = siblings.index(a)
        if i + 1 < len(siblings):
            b = siblings[i + 1]
            data[start:b[1]] = data[b[0]:b[1]] + data[start:end]
        else:
            op = "swap (none after)"
    elif op == "size":
        old = struct.unpack(">I", data[start:start + 4])[0]
        new = rng.choice([0, 1, 7, 8, old - 1, old + 1, old - 8, old + 8, old * 2,
                          rng.randrange(2 ** 32), end - start + rng.randrange(-64, 64)])
        data[start:start + 4] = struct.pack(">I", new & 0xFFFFFFFF)
    elif op == "flip":
        for _ in range(rng.randrange(1, 4)):
            at = start + rng.randrange(min(header + 8, end - start))
            data[at] ^= 1 << rng.randrange(8)
    elif op == "cut":
        cut = start + rng.randrange(end - start + 1)
        del data[cut:]
    elif op == "free":
        pad = rng.choice([8, 9, 16, 100, 4096])
        data[start:start] = struct.pack(">I4s", pad, b"free") + bytes(pad - 8)
        if fix:
            fix_sizes(data, parents, pad)
    elif op == "type":
        data[start + 4:start + 8] = rng.choice([b"free", b"skip", b"\0\0\0\0", b"moov",
                                                b"mdat", b"meta", b"ilst", b"udta", b"trak"])
    return bytes(data), "%s %s at %d%s" % (op, name, start, " (sizes fixed)" if fix else "")


def info(velmor, path):
    out = subprocess.run([velmor, "info", "--json", path], capture_output=True)
    if out.returncode != 0:
        return None, out
    try:
        return json.loads(out.stdout.decode("utf-8", "replace")), out
    except ValueError:
        return None, out


def sanitizer(stderr):
    text = stderr.decode("utf-8", "replace")
    return "Sanitizer" in text or "runtime error:" in text


def one(args):
    velmor, source, case, seed, work = args
    rng = random.Random(seed * 1000003 + case)
    with open(source, "rb") as f:
        original = f.read()
    mutated, how = mutate(original, rng)
    for _ in range(rng.randrange(0, 3)):
        mutated, more = mutate(mutated, rng)
        how += "; " + more
    folder = os.path.join(work, "c%d" % case)
    os.mkdir(folder)
    path = os.path.join(folder, "f" + os.path.splitext(source)[1])
    with open(path, "wb") as f:
        f.write(mutated)
    before, bout = info(velmor, path)
    # Short, or long enough to outgrow the padding (a fast-start file is then
    # optimized after the save).
    title = "Fuzzed title %d" % case + ("x" * rng.choice([0, 0, 300, 5000]))
    out = subprocess.run([velmor, "set", path, "--title", title], capture_output=True)
    with open(path, "rb") as f:
        after_bytes = f.read()
    after, aout = info(velmor, path)
    verdict = "ok"
    detail = ""
    if sanitizer(out.stderr) or sanitizer(bout.stderr) or sanitizer(aout.stderr):
        verdict, detail = "sanitizer", (out.stderr + aout.stderr).decode("utf-8", "replace")[:300]
    elif out.returncode == 0:
        if after is not None:
            if after["tags"].get("title") != title:
                verdict, detail = "exit 0 without the change", "title %r" % after["tags"].get("title")
        elif title.encode() not in after_bytes:
            verdict, detail = "exit 0 without the change", "unreadable, no title bytes"
        elif before is not None:
            verdict, detail = "exit 0, then unreadable", aout.stderr.decode("utf-8", "replace")[:200]
        else:
            verdict = "ok (unreadable before and after)"
    elif out.returncode == 1:
        if after_bytes != mutated:
            verdict = "exit 1 with the file changed"
            detail = "title in it: %s; %s" % (title.encode() in after_bytes,
                                              out.stderr.decode("utf-8", "replace").strip()[:200])
        elif not out.stderr.strip():
            verdict = "exit 1 without a message"
        else:
            verdict = "ok (refused)"
    else:
        verdict, detail = "exit %d" % out.returncode, out.stderr.decode("utf-8", "replace")[:300]
    left = [n for n in os.listdir(folder) if n != os.path.basename(path)]
    if left and verdict.startswith("ok"):
        verdict, detail = "left files", str(left)
    keep = None
    if not verdict.startswith("ok"):
        keep = mutated
    shutil.rmtree(folder)
    return case, os.path.relpath(source), how, verdict, detail, keep, out.stderr.decode(
        "utf-8", "replace").strip()


def mutate_again(original, case, seed):
    # The mutated bytes of a case, made again from its seed.
    rng = random.Random(seed * 1000003 + case)
    mutated, _ = mutate(original, rng)
    for _ in range(rng.randrange(0, 3)):
        mutated, _ = mutate(mutated, rng)
    return mutated


def path_of(case, source, work):
    return os.path.join(work, "c%d" % case, "f" + os.path.splitext(source)[1])


def main():
    velmor, corpus = sys.argv[1], sys.argv[2]
    cases = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    jobs = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    sources = sorted(os.path.join(d, n) for d, _, ns in os.walk(corpus) for n in ns
                     if n.lower().endswith(MEDIA))
    work = tempfile.mkdtemp(prefix="velmor-fuzz-")
    keepdir = os.environ.get("VELMOR_FUZZ_KEEP")
    tally = {}
    messages = {}
    try:
        tasks = [(velmor, sources[c % len(sources)], c, seed, work) for c in range(cases)]
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for case, source, how, verdict, detail, keep, err in pool.map(one, tasks):
                tally[verdict] = tally.get(verdict, 0) + 1
                if verdict == "ok (refused)" and "a write failed" in err:
                    # No write fails here: such a message names a cause
                    # that is not the real one.
                    verdict = "refused, blaming a failed write"
                    tally["ok (refused)"] -= 1
                    tally[verdict] = tally.get(verdict, 0) + 1
                    with open(source, "rb") as f:
                        keep = mutate_again(f.read(), case, seed)
                if verdict == "ok (refused)":
                    first = err.replace(path_of(case, source, work), "FILE").split("(status")[0][:80]
                    messages[first] = messages.get(first, 0) + 1
                if not verdict.startswith("ok"):
                    print("case %d (%s; %s): %s %s" % (case, source, how, verdict, detail))
                    if keepdir and keep is not None:
                        os.makedirs(keepdir, exist_ok=True)
                        with open(os.path.join(keepdir, "case-%d%s" % (case, os.path.splitext(source)[1])), "wb") as f:
                            f.write(keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("structure fuzz: %d cases over %d files, seed %d: %s" % (cases, len(sources), seed, tally))
    for m, n in sorted(messages.items(), key=lambda x: -x[1])[:12]:
        print("  refused %5d  %s" % (n, m))
    bad = sum(n for v, n in tally.items() if not v.startswith("ok"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
