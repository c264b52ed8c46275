#!/usr/bin/python3
"""Writes the time-zone list the web UI builds a schedule's zone from.

usage: scripts/make-tzinfo.py <out.json>

The list opens with the 27 fixed-offset zones (country "~UTC_Offset"), from
fourteen hours ahead of UTC to twelve behind. Each is labelled by its real
offset: the database's "Etc/GMT-14" is fourteen hours ahead of UTC, so its
city is "UTC+14" (the database's POSIX-style names carry the opposite sign).
Then one entry per zone of scripts/tzinfo-zones.tab (a fixed table, so the
list is the same on every machine whatever time-zone database it has): the
country's English name, the city as the zone's last element (blanks are
already "_"), sorted by country, then city. The output is the same for the
same input: one entry per line, keys sorted.
"""
import json
import os
import sys

ZONES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tzinfo-zones.tab")


def read_tab(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 2 or not all(fields):
                raise SystemExit("%s:%d: want a zone and a country name" % (path, number))
            yield fields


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


def zone_entries(path):
    entries = [{"city": zone.rsplit("/", 1)[-1], "country": country, "timezone": zone}
               for zone, country in read_tab(path)]
    entries.sort(key=lambda e: (e["country"], e["city"], e["timezone"]))
    return entries


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    entries = fixed_offsets() + zone_entries(ZONES)
    seen = set()
    for e in entries:
        if e["timezone"] in seen:
            raise SystemExit("zone %s listed twice" % e["timezone"])
        seen.add(e["timezone"])
    lines = [json.dumps(e, sort_keys=True, ensure_ascii=False) for e in entries]
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(lines) + "\n]\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
