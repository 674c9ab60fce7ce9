#!/usr/bin/env python3
"""Walks a folder and prints the tags of every MPEG-4 audio file in it, or
sets one tag in each:

    tags.py FOLDER                      print title, artist, track, length
    tags.py FOLDER KEY VALUE            set KEY (e.g. "\\xa9gen" or
                                        "----:com.apple.iTunes:MOOD") to VALUE

Files velmor cannot read are reported and left alone.
"""
import os
import sys

import velmor

EXTENSIONS = (".m4a", ".m4b", ".mp4", ".m4v", ".3gp", ".3g2")


def main(argv):
    if len(argv) not in (2, 4):
        sys.stderr.write(__doc__)
        return 2
    folder = argv[1]
    key = argv[2].encode().decode("unicode_escape") if len(argv) == 4 else None
    paths = []
    for root, _, names in os.walk(folder):
        paths += [os.path.join(root, n) for n in sorted(names) if n.lower().endswith(EXTENSIONS)]
    failed = 0
    if key is None:
        # Reading many files: the library reads them in its own threads.
        for path, f in zip(paths, velmor.read_many(paths, errors="return")):
            if isinstance(f, velmor.Error):
                failed += 1
                print("%s: %s" % (path, f), file=sys.stderr)
                continue
            title = f.get("\xa9nam", ["?"])[0]
            artist = f.get("\xa9ART", ["?"])[0]
            track = f.get("trkn", [(0, 0)])[0]
            chapters = f.chapters
            print("%s: %s - %s (track %d/%d, %.1f s, %s%s)" % (
                path, artist, title, track[0], track[1], f.info.length,
                f.info.codec_description,
                ", %d chapters" % len(chapters) if chapters else ""))
        return 1 if failed else 0
    value = argv[3].encode() if key.startswith("----:") else argv[3]
    for path in paths:
        try:
            with velmor.File(path) as f:
                f[key] = [value]
                f.save()
                print("%s: %s set" % (path, argv[2]))
        except velmor.Error as e:
            failed += 1
            print("%s: %s" % (path, e), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
