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
    failed = 0
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            if not name.lower().endswith(EXTENSIONS):
                continue
            path = os.path.join(root, name)
            try:
                with velmor.File(path) as f:
                    if key is None:
                        title = f.get("\xa9nam", ["?"])[0]
                        artist = f.get("\xa9ART", ["?"])[0]
                        track = f.get("trkn", [(0, 0)])[0]
                        print("%s: %s - %s (track %d/%d, %.1f s, %s)" % (
                            path, artist, title, track[0], track[1], f.info.length,
                            f.info.codec_description))
                    else:
                        value = argv[3].encode() if key.startswith("----:") else argv[3]
                        f[key] = [value]
                        f.save()
                        print("%s: %s set" % (path, argv[2]))
            except velmor.Error as e:
                failed += 1
                print("%s: %s" % (path, e), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
