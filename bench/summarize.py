"""Turns the JSON lines of varnelbench runs into a markdown table of medians.

Usage: summarize.py RESULTS.jsonl

A figure that failed in any repetition shows the failure (stall or error)
instead of a number: a figure that works only sometimes does not work.
"""

import json
import statistics
import sys

# Column order; labels not listed follow in the order they first appear.
KNOWN = ["direct", "varnel", "varnel64k", "microsocks", "dante"]
TITLES = {
    "direct": "direct",
    "varnel": "varnelsocks",
    "varnel64k": "varnelsocks 64K",
    "microsocks": "microsocks",
    "dante": "Dante",
}
PEERS = ["microsocks", "dante"]
OURS = ["varnel", "varnel64k"]

# (row title, test, selector, figure, scale, higher is better, compare with direct)
ROWS = [
    ("1 connection download, MiB/s", "download", None, "mib_s", 1, True, True),
    ("1 connection upload, MiB/s", "upload", None, "mib_s", 1, True, True),
    ("8 connections download, MiB/s", "streams", ("connections", 8), "mib_s", 1, True, True),
    ("64 connections download, MiB/s", "streams", ("connections", 64), "mib_s", 1, True, True),
    ("bidirectional echo, MiB/s each way", "echo", None, "mib_s", 1, True, True),
    ("connections/s, 8 clients", "rate", ("clients", 8), "per_s", 1, True, True),
    ("connections/s, 64 clients", "rate", ("clients", 64), "per_s", 1, True, True),
    ("connection time p50, 64 clients, ms", "rate", ("clients", 64), "p50_ms", 1, False, False),
    ("proxy CPU for 1 GiB download, s", "download", None, "cpu_per_gib", 1, False, False),
    ("RSS idle, MiB", "memory", None, "rss_idle_kib", 1 / 1024, False, False),
    ("RSS with open relays, MiB", "memory", None, "rss_relays_kib", 1 / 1024, False, False),
    ("PSS with open relays, MiB", "memory", None, "pss_relays_kib", 1 / 1024, False, False),
    ("RSS per open relay, KiB", "memory", None, "kib_per_relay", 1, False, False),
]


def load(path):
    records = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                record = json.loads(line)
                if "proxy_cpu_s" in record and record.get("bytes"):
                    record["cpu_per_gib"] = record["proxy_cpu_s"] * (1 << 30) / record["bytes"]
                records.append(record)
    return records


def matches(record, test, selector):
    if record["test"] != test:
        return False
    return selector is None or record.get(selector[0]) == selector[1]


class Cell:
    """The median of one figure for one server, or why there is none."""

    def __init__(self, records, figure, scale):
        self.value = None
        self.text = ""
        if not records:
            return
        failed = [r for r in records if not r["ok"]]
        if failed:
            kind = "stall" if any(r.get("stall") for r in failed) else "failed"
            self.text = "%s (%d/%d)" % (kind, len(failed), len(records))
            return
        values = [r[figure] * scale for r in records if figure in r]
        if values:
            self.value = statistics.median(values)
            self.text = format_number(self.value)


def format_number(value):
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


def ratio(ours, other, higher_better):
    if ours.value is None or other is None or other.value is None or other.value == 0:
        return ""
    return "%.2f" % (ours.value / other.value)


def best_peer(cells, higher_better):
    peers = [cells[p] for p in PEERS if p in cells and cells[p].value is not None]
    if not peers:
        return None
    return max(peers, key=lambda c: c.value) if higher_better else min(peers, key=lambda c: c.value)


def main():
    records = load(sys.argv[1])
    labels = [l for l in KNOWN if any(r["label"] == l for r in records)]
    labels += [l for l in dict.fromkeys(r["label"] for r in records) if l not in labels]
    ours = [l for l in OURS if l in labels]
    ratio_titles = []
    for label in ours:
        ratio_titles.append("%s ÷ best peer" % TITLES[label])
    for label in ours:
        ratio_titles.append("%s ÷ direct" % TITLES[label])
    header = ["figure"] + [TITLES.get(l, l) for l in labels] + ratio_titles
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for title, test, selector, figure, scale, higher, with_direct in ROWS:
        cells = {}
        for label in labels:
            chosen = [r for r in records if r["label"] == label and matches(r, test, selector)]
            cells[label] = Cell(chosen, figure, scale)
        if all(not c.text for c in cells.values()):
            continue
        row = [title] + [cells[l].text for l in labels]
        peer = best_peer(cells, higher)
        row += [ratio(cells[l], peer, higher) for l in ours]
        row += [ratio(cells[l], cells.get("direct"), higher) if with_direct else "" for l in ours]
        print("| " + " | ".join(row) + " |")
    print()
    print("Ratios above 1 mean more for throughput and rates, and more (worse) for time, "
          "CPU and memory. \"Best peer\" is the better of microsocks and Dante for that row.")
    failures = [r for r in records if not r["ok"]]
    if failures:
        print()
        print("Failures:")
        seen = set()
        for r in failures:
            key = (r["label"], r["test"], r["error"])
            if key not in seen:
                seen.add(key)
                print("- %s %s: %s" % (r["label"], r["test"], r["error"]))


if __name__ == "__main__":
    main()
