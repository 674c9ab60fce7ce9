"""The same operations as velmor_tool, done with mutagen and timed the same way
(inside the interpreter, after mutagen has been imported):
  mutagen_tool.py read FILE           open, read the stream info and every tag
  mutagen_tool.py readmany FILE N     the same N times after a first untimed
                                      one: the median of N
  mutagen_tool.py title FILE TEXT     open, set the title, save
  mutagen_tool.py picture FILE IMAGE  open, append a picture to covr, save
Prints "seconds=S wchar=W write_bytes=B check=C" like velmor_tool.
"""
import sys
import time

from mutagen.mp4 import MP4, MP4Cover


def read_io():
    counters = {}
    with open("/proc/self/io") as f:
        for line in f:
            name, value = line.split(":")
            counters[name] = int(value)
    return counters


def read_all(path):
    audio = MP4(path)
    info = audio.info
    check = int(info.length * 1000) + info.bitrate + info.sample_rate + info.channels
    for key, value in (audio.tags or {}).items():
        if key == "covr":
            for picture in value:
                check += len(picture) + (picture[-1] if picture else 0)
        elif key in ("trkn", "disk"):
            for number, total in value:
                check += number + total
        else:
            for item in value:
                check += len(item) if hasattr(item, "__len__") else int(item)
    return check


def save_title(path, title):
    audio = MP4(path)
    if audio.tags is None:
        audio.add_tags()
    audio.tags["\xa9nam"] = [title]
    audio.save()
    return len(audio.tags)


def add_picture(path, image):
    audio = MP4(path)
    if audio.tags is None:
        audio.add_tags()
    pictures = list(audio.tags.get("covr", []))
    pictures.append(MP4Cover(image, imageformat=MP4Cover.FORMAT_JPEG))
    audio.tags["covr"] = pictures
    audio.save()
    return len(pictures)


def main():
    op, path = sys.argv[1], sys.argv[2]
    if op == "readmany":
        runs = int(sys.argv[3]) if len(sys.argv) > 3 else 50
        check = read_all(path)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            check = read_all(path)
            times.append(time.perf_counter() - start)
        times.sort()
        n = len(times)
        median = times[n // 2] if n % 2 else (times[n // 2 - 1] + times[n // 2]) / 2
        print("seconds=%.9f wchar=0 write_bytes=0 check=%d" % (median, check))
        return
    image = None
    if op == "picture":
        with open(sys.argv[3], "rb") as f:
            image = f.read()
    before = read_io()
    start = time.perf_counter()
    if op == "read":
        check = read_all(path)
    elif op == "title":
        check = save_title(path, sys.argv[3])
    elif op == "picture":
        check = add_picture(path, image)
    else:
        sys.exit("unknown operation " + op)
    seconds = time.perf_counter() - start
    after = read_io()
    print("seconds=%.9f wchar=%d write_bytes=%d check=%d" % (
        seconds, after["wchar"] - before["wchar"],
        after["write_bytes"] - before["write_bytes"], check))


if __name__ == "__main__":
    main()
