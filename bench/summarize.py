"""Turns the JSON lines of varnelbench runs into a markdown table of medians,
and optionally into a bar chart of them, one panel a figure.

Usage: summarize.py RESULTS.jsonl [--chart CHART.png]

A figure that failed in any repetition shows the failure (stall or error)
instead of a number: a figure that works only sometimes does not work.
"""

import argparse
import json
import math
import statistics

# Column order; labels not listed follow in the order they first appear.
KNOWN = ["direct", "varnel", "varnel64k", "varnel-events", "varnel-events64k", "varnel-observed",
         "varnel-example-baseline", "varnel-example", "varnel1m", "varnel-rules", "microsocks",
         "dante"]
TITLES = {
    "direct": "direct",
    "varnel": "varnelsocks",
    "varnel64k": "varnelsocks 64K",
    "varnel-events": "varnelsocks events",
    "varnel-events64k": "varnelsocks events 64K",
    "varnel-observed": "varnelsocks events 64K, records and metrics",
    "varnel-example-baseline": "varnelsocks example INI, baseline",
    "varnel-example": "varnelsocks example INI",
    "varnel1m": "varnelsocks 1M",
    "varnel-rules": "varnelsocks 100 rules",
    "microsocks": "microsocks",
    "dante": "Dante",
}
COLOURS = {
    "direct": "#7f7f7f",
    "varnel": "#1f77b4",
    "varnel64k": "#17becf",
    "varnel-events": "#d62728",
    "varnel-events64k": "#e377c2",
    "varnel-observed": "#bcbd22",
    "varnel-example-baseline": "#aec7e8",
    "varnel-example": "#393b79",
    "varnel1m": "#9467bd",
    "varnel-rules": "#8c564b",
    "microsocks": "#ff7f0e",
    "dante": "#2ca02c",
}
PEERS = ["microsocks", "dante"]
OURS = ["varnel", "varnel64k", "varnel-events", "varnel-events64k", "varnel-observed",
        "varnel-example-baseline", "varnel-example", "varnel1m"]
# At the default setting varnelsocks relays in pieces of the size microsocks
# uses, so that pair is compared on its own too.
SAME_PIECES = ("varnel", "microsocks")
# The connection rate with access lists of 100 entries against none.
RULES = ("varnel-rules", "varnel")

# (row title, test, selector, figure, scale, higher is better, compare with direct)
ROWS = [
    ("1 connection download, MiB/s", "download", None, "mib_s", 1, True, True),
    ("1 connection upload, MiB/s", "upload", None, "mib_s", 1, True, True),
    ("8 connections download, MiB/s", "streams", ("connections", 8), "mib_s", 1, True, True),
    ("8 connections upload, MiB/s", "streams_up", ("connections", 8), "mib_s", 1, True, True),
    ("8 connections both ways, MiB/s each way", "streams_both", ("connections", 8), "mib_s", 1,
     True, True),
    ("64 connections download, MiB/s", "streams", ("connections", 64), "mib_s", 1, True, True),
    ("64 connections upload, MiB/s", "streams_up", ("connections", 64), "mib_s", 1, True, True),
    ("64 connections both ways, MiB/s each way", "streams_both", ("connections", 64), "mib_s", 1,
     True, True),
    ("bidirectional echo, MiB/s each way", "echo", None, "mib_s", 1, True, True),
    ("echo both ways ÷ 1-connection download", "echo_per_download", None, "ratio", 1, True, False),
    ("connections/s, 8 clients", "rate", ("clients", 8), "per_s", 1, True, True),
    ("connections/s, 64 clients", "rate", ("clients", 64), "per_s", 1, True, True),
    ("connection time p50, 8 clients, ms", "rate", ("clients", 8), "p50_ms", 1, False, False),
    ("connection time p99, 8 clients, ms", "rate", ("clients", 8), "p99_ms", 1, False, False),
    ("connection time p50, 64 clients, ms", "rate", ("clients", 64), "p50_ms", 1, False, False),
    ("connection time p99, 64 clients, ms", "rate", ("clients", 64), "p99_ms", 1, False, False),
]
# The paced rate and the rate beside idle relays follow here, a row for each
# pace, number of relays and of clients that the records hold (rate_rows).
RATE_ROWS_AT = len(ROWS)


def cpu_rows():
    """The proxy's CPU for each GiB it moved, both ways added where both ways."""
    rows = [
        ("proxy CPU for 1 GiB download, s", "download", None, "cpu_per_gib", 1, False, False),
        ("proxy CPU for 1 GiB upload, s", "upload", None, "cpu_per_gib", 1, False, False),
        ("proxy CPU for 1 GiB echoed, both ways added, s", "echo", None, "cpu_per_gib", 1,
         False, False),
    ]
    for count in (8, 64):
        selector = ("connections", count)
        rows += [
            ("proxy CPU for 1 GiB download, %d connections, s" % count, "streams", selector,
             "cpu_per_gib", 1, False, False),
            ("proxy CPU for 1 GiB upload, %d connections, s" % count, "streams_up", selector,
             "cpu_per_gib", 1, False, False),
            ("proxy CPU for 1 GiB both ways added, %d connections, s" % count, "streams_both",
             selector, "cpu_per_gib", 1, False, False),
        ]
    return rows


ROWS += cpu_rows()
ROWS += [
    ("RSS idle, MiB", "memory", None, "rss_idle_kib", 1 / 1024, False, False),
    ("RSS with open relays, MiB", "memory", None, "rss_relays_kib", 1 / 1024, False, False),
    ("PSS with open relays, MiB", "memory", None, "pss_relays_kib", 1 / 1024, False, False),
    ("RSS per open relay, KiB", "memory", None, "kib_per_relay", 1, False, False),
    ("UDP 512 B datagrams/s, one association", "udp", ("size", 512), "per_s", 1, True, True),
    ("UDP 512 B MiB/s each way", "udp", ("size", 512), "mib_s", 1, True, True),
    ("UDP 512 B datagrams lost, %", "udp", ("size", 512), "lost_pct", 1, False, False),
    ("UDP 8 KiB datagrams/s, one association", "udp", ("size", 8192), "per_s", 1, True, True),
    ("UDP 8 KiB MiB/s each way", "udp", ("size", 8192), "mib_s", 1, True, True),
    ("UDP 8 KiB datagrams lost, %", "udp", ("size", 8192), "lost_pct", 1, False, False),
    ("BIND connections/s, 8 clients", "bind", ("clients", 8), "per_s", 1, True, False),
    ("BIND time p50, 8 clients, ms", "bind", ("clients", 8), "p50_ms", 1, False, False),
]


def scale_rows():
    """The group scale: each level of open relays, then each attack."""
    rows = []
    for level, name in ((1000, "1000"), (5000, "5000"), (0, "most")):
        selector = ("level", level)
        if level == 0:
            rows.append(("most open relays the descriptor limits allow", "scale", selector,
                         "opened", 1, True, False))
        rows += [
            ("RSS with %s open relays, MiB" % name, "scale", selector, "rss_kib", 1 / 1024,
             False, False),
            ("RSS per relay, %s open, KiB" % name, "scale", selector, "kib_per_relay", 1,
             False, False),
            ("descriptors per relay, %s open" % name, "scale", selector, "fds_per_relay", 1,
             False, False),
            ("threads with %s open relays" % name, "scale", selector, "threads", 1, False, False),
            ("new client reply p50 beside %s relays, ms" % name, "scale", selector,
             "reply_p50_ms", 1, False, False),
            ("new client reply p99 beside %s relays, ms" % name, "scale", selector,
             "reply_p99_ms", 1, False, False),
            ("1 connection download beside %s relays, MiB/s" % name, "scale", selector,
             "bulk_mib_s", 1, True, False),
        ]
    for test, name in (("attack_silent", "1000 silent connections"),
                       ("attack_drip", "40 clients dripping a byte a second"),
                       ("attack_idle", "20 idle relays"),
                       ("attack_syndrop", "20 connects to a SYN-dropping destination")):
        rows += [
            ("probe reply p99, %s, ms" % name, test, None, "p99_ms", 1, False, False),
            ("probe reply worst, %s, ms" % name, test, None, "worst_ms", 1, False, False),
            ("probes failed, %s, %%" % name, test, None, "failed_pct", 1, False, False),
            ("served again after %s, ms" % name, test, None, "recovery_ms", 1, False, False),
        ]
    return rows


ROWS += scale_rows()


def rate_rows(records):
    """The paced rate and the rate beside idle relays, for each pace, number
    of relays and number of clients the records hold."""
    rows = []
    paces = sorted({(r["pace"], r["clients"]) for r in records
                    if r["test"] == "rate_paced" and "pace" in r})
    for pace, clients in paces:
        selector = (("pace", pace), ("clients", clients))
        at = "at %d/s, %d clients" % (pace, clients)
        rows += [
            ("connections/s achieved %s" % at, "rate_paced", selector, "per_s", 1, True, False),
            ("connection time p50 %s, ms" % at, "rate_paced", selector, "p50_ms", 1, False,
             False),
            ("connection time p99 %s, ms" % at, "rate_paced", selector, "p99_ms", 1, False,
             False),
            ("connection time p99 from when due %s, ms" % at, "rate_paced", selector,
             "due_p99_ms", 1, False, False),
        ]
    levels = sorted({(r["relays"], r["clients"]) for r in records
                     if r["test"] == "rate_beside" and "relays" in r})
    for relays, clients in levels:
        selector = (("relays", relays), ("clients", clients))
        beside = "%d clients beside %d idle relays" % (clients, relays)
        rows += [
            ("connections/s, %s" % beside, "rate_beside", selector, "per_s", 1, True, True),
            ("connection time p50, %s, ms" % beside, "rate_beside", selector, "p50_ms", 1, False,
             False),
            ("connection time p99, %s, ms" % beside, "rate_beside", selector, "p99_ms", 1, False,
             False),
        ]
    return rows


def load(path):
    records = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                record = json.loads(line)
                if "proxy_cpu_s" in record and record.get("bytes"):
                    record["cpu_per_gib"] = record["proxy_cpu_s"] * (1 << 30) / moved(record)
                records.append(record)
    return records + echo_per_download(records)


def moved(record):
    """The bytes the proxy relayed: an echo's count both ways."""
    if "relayed_bytes" in record:
        return record["relayed_bytes"]
    return record["bytes"] * (2 if record["test"] == "echo" else 1)


def echo_per_download(records):
    """The echo's bytes both ways against the download of the same
    repetition, which ran just before it: a ratio of one pair is less
    noisy than a ratio of medians taken at different times."""
    pairs = []
    for label in dict.fromkeys(r["label"] for r in records):
        downloads = [r for r in records if r["label"] == label and r["test"] == "download"]
        echoes = [r for r in records if r["label"] == label and r["test"] == "echo"]
        for download, echo in zip(downloads, echoes):
            pair = {"label": label, "test": "echo_per_download", "derived": True,
                    "ok": download["ok"] and echo["ok"], "stall": echo.get("stall", False)}
            if pair["ok"]:
                pair["ratio"] = 2 * echo["mib_s"] / download["mib_s"]
            pairs.append(pair)
    return pairs


def matches(record, test, selector):
    """selector: None, a (figure, value) pair, or a tuple of such pairs."""
    if record["test"] != test:
        return False
    if selector is None:
        return True
    pairs = selector if isinstance(selector[0], tuple) else (selector,)
    return all(record.get(name) == value for name, value in pairs)


class Cell:
    """The median of one figure for one server, or why there is none, and
    the lowest and highest of its repetitions."""

    def __init__(self, records, figure, scale):
        self.value = None
        self.text = ""
        self.low = self.high = None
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
            self.low, self.high = min(values), max(values)

    def spread_text(self):
        if self.low is None:
            return self.text
        return "%s–%s" % (format_number(self.low), format_number(self.high))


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


def labels_of(records):
    labels = [l for l in KNOWN if any(r["label"] == l for r in records)]
    return labels + [l for l in dict.fromkeys(r["label"] for r in records) if l not in labels]


def figures(records, labels):
    """(row, cells by label) for every row that some server has."""
    for row in ROWS[:RATE_ROWS_AT] + rate_rows(records) + ROWS[RATE_ROWS_AT:]:
        title, test, selector, figure, scale = row[:5]
        cells = {}
        for label in labels:
            chosen = [r for r in records if r["label"] == label and matches(r, test, selector)]
            cells[label] = Cell(chosen, figure, scale)
        if any(c.text for c in cells.values()):
            yield row, cells


def print_table(records, labels):
    ours = [l for l in OURS if l in labels]
    same = all(l in labels for l in SAME_PIECES)
    rules = all(l in labels for l in RULES)
    ratio_titles = ["%s ÷ %s" % tuple(TITLES[l] for l in SAME_PIECES)] if same else []
    if rules:
        ratio_titles.append("%s ÷ %s" % tuple(TITLES[l] for l in RULES))
    for label in ours:
        ratio_titles.append("%s ÷ best peer" % TITLES[label])
    for label in ours:
        ratio_titles.append("%s ÷ direct" % TITLES[label])
    header = ["figure"] + [TITLES.get(l, l) for l in labels] + ratio_titles
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for (title, _, _, _, _, higher, with_direct), cells in figures(records, labels):
        row = [title] + [cells[l].text for l in labels]
        if same:
            row.append(ratio(*(cells[l] for l in SAME_PIECES), higher))
        if rules:
            row.append(ratio(*(cells[l] for l in RULES), higher))
        peer = best_peer(cells, higher)
        row += [ratio(cells[l], peer, higher) for l in ours]
        row += [ratio(cells[l], cells.get("direct"), higher) if with_direct else "" for l in ours]
        print("| " + " | ".join(row) + " |")
    print()
    print("Ratios above 1 mean more for throughput and rates, and more (worse) for time, "
          "CPU and memory. \"Best peer\" is the better of microsocks and Dante for that row.")
    print()
    print_spread(records, labels)
    failures = [r for r in records if not r["ok"] and not r.get("derived")]
    if failures:
        print()
        print("Failures:")
        seen = set()
        for r in failures:
            key = (r["label"], r["test"], r["error"])
            if key not in seen:
                seen.add(key)
                print("- %s %s: %s" % (r["label"], r["test"], r["error"]))


def print_spread(records, labels):
    """The lowest and highest repetition of each median above."""
    print("Spread of the repetitions, lowest–highest:")
    print()
    header = ["figure"] + [TITLES.get(l, l) for l in labels]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for (title, *_), cells in figures(records, labels):
        print("| " + " | ".join([title] + [cells[l].spread_text() for l in labels]) + " |")


def draw_chart(records, labels, path, only=None):
    """One bar panel a figure, the servers in table order; a figure that
    failed shows why in place of its bar. With only, just the figures of
    those titles."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(row, cells) for row, cells in figures(records, labels)
              if not only or row[0] in only]
    columns = 3
    rows = math.ceil(len(panels) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5 * columns, 3.4 * rows), squeeze=False)
    for ax, ((title, *_, higher, _), cells) in zip(axes.flat, panels):
        shown = [l for l in labels if cells[l].text]
        values = [cells[l].value or 0 for l in shown]
        # The whiskers span the lowest and highest repetition.
        errors = [[(cells[l].value - cells[l].low) if cells[l].low is not None else 0
                   for l in shown],
                  [(cells[l].high - cells[l].value) if cells[l].high is not None else 0
                   for l in shown]]
        bars = ax.bar([TITLES.get(l, l) for l in shown], values, yerr=errors, capsize=3,
                      color=[COLOURS.get(l, "#999999") for l in shown])
        for bar, label in zip(bars, shown):
            ax.annotate(cells[label].text, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        ha="center", va="bottom", fontsize=8)
        ax.set_title(title + ("" if higher else " (lower is better)"), fontsize=10)
        ax.tick_params(axis="x", labelrotation=30, labelsize=8)
        ax.margins(y=0.15)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--chart", help="also draw the medians into this PNG file")
    parser.add_argument("--chart-figures",
                        help="draw only the figures of these titles, separated by ';'")
    parser.add_argument("--only", help="the servers to show, separated by ','")
    arguments = parser.parse_args()
    records = load(arguments.results)
    labels = labels_of(records)
    if arguments.only:
        labels = [l for l in labels if l in arguments.only.split(",")]
    print_table(records, labels)
    if arguments.chart:
        only = arguments.chart_figures.split(";") if arguments.chart_figures else None
        draw_chart(records, labels, arguments.chart, only)


if __name__ == "__main__":
    main()
