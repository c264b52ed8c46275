#!/usr/bin/python3
"""Writes the time-zone list the web UI builds a schedule's zone from.

usage: scripts/make-tzinfo.py [<zoneinfo-dir>] <out.json>

The list opens with the 27 fixed-offset zones (country "~UTC_Offset"), from
fourteen hours ahead of UTC to twelve behind. Each is labelled by its real
offset: the database's "Etc/GMT-14" is fourteen hours ahead of UTC, so its
city is "UTC+14" (the database's POSIX-style names carry the opposite sign).
Then one entry per row of zone.tab: the country's English name from
iso3166.tab, the city as the zone's last element (blanks are already "_"),
sorted by country, then city. The default zoneinfo directory is
/usr/share/zoneinfo (Debian's tzdata). The output is the same for the same
input: one entry per line, keys sorted.
"""
import json
import os
import sys


def read_tab(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            yield line.split("\t")


def fixed_offsets():
    out = []
    # Hours ahead of UTC, from +14 down to -12.
    for ahead in range(14, -13, -1):
        if ahead == 0:
            zone, city = "Etc/GMT+0", "UTC+0"
        else:
            zone = "Etc/GMT%+d" % -ahead
            city = "UTC%+d" % ahead
        out.append({"city": city, "country": "~UTC_Offset", "timezone": zone})
    return out


def zone_entries(zoneinfo):
    countries = {row[0]: row[1] for row in read_tab(os.path.join(zoneinfo, "iso3166.tab"))}
    entries = []
    for row in read_tab(os.path.join(zoneinfo, "zone.tab")):
        code, zone = row[0], row[2]
        if code not in countries:
            raise SystemExit("zone.tab names country %s, which iso3166.tab lacks" % code)
        entries.append({"city": zone.rsplit("/", 1)[-1], "country": countries[code], "timezone": zone})
    entries.sort(key=lambda e: (e["country"], e["city"], e["timezone"]))
    return entries


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    zoneinfo = argv[1] if len(argv) == 3 else "/usr/share/zoneinfo"
    out_path = argv[-1]
    entries = fixed_offsets() + zone_entries(zoneinfo)
    seen = set()
    for e in entries:
        if e["timezone"] in seen:
            raise SystemExit("zone %s listed twice" % e["timezone"])
        seen.add(e["timezone"])
    lines = [json.dumps(e, sort_keys=True, ensure_ascii=False) for e in entries]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(lines) + "\n]\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
