#!/usr/bin/env python3
# Writes the price files of the spot-price tests (tests/fixtures/spotprice/) and the
# instants and figures they expect (expected.h), from Python's own zone database
# (zoneinfo, Europe/Stockholm), not from the code under test.
import json, os, struct
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONE = ZoneInfo("Europe/Stockholm")
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fixtures", "spotprice")

def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]

def midnight(y, m, d):
    return datetime(y, m, d, tzinfo=ZONE)

def slots(y, m, d):
    start = midnight(y, m, d).astimezone(timezone.utc)
    nxt = (midnight(y, m, d) + timedelta(days=1)).replace(tzinfo=ZONE)
    nxt = datetime(nxt.year, nxt.month, nxt.day, tzinfo=ZONE).astimezone(timezone.utc)
    n = int((nxt - start).total_seconds() // 900)
    return [start + timedelta(minutes=15 * i) for i in range(n)]

def price(day_index, i):
    # Repeats every 23 quarters, so that minimum and maximum are tied; -0.05 once.
    if day_index == 2 and i == 7:
        return -0.05
    return round(((i * 37 + day_index * 5) % 23) / 100.0 + 0.05, 4)

def write(name, rows):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(rows, f, indent=1)

def file_rows(day_index, utc_slots, with_offset):
    rows = []
    for i, t in enumerate(utc_slots):
        local = t.astimezone(ZONE)
        end = (t + timedelta(minutes=15)).astimezone(ZONE)
        if with_offset:
            ts, te = local.isoformat(), end.isoformat()
        else:
            ts, te = local.strftime("%Y-%m-%dT%H:%M:%S"), end.strftime("%Y-%m-%dT%H:%M:%S")
        rows.append({"SEK_per_kWh": price(day_index, i), "EUR_per_kWh": 0.01, "EXR": 11.0,
                     "time_start": ts, "time_end": te})
    return rows

def fl(x):
    text = "%.9g" % x
    return text + ("f" if ("." in text or "e" in text) else ".0f")

def ms(t):
    return int(t.timestamp()) * 1000

def stats(values):
    if not values:
        return None
    lo = min(v for _, v in values)
    hi = max(v for _, v in values)
    lo_t = next(t for t, v in values if v == lo)
    hi_t = next(t for t, v in values if v == hi)
    avg = sum(v for _, v in values) / len(values)
    return lo, lo_t, hi, hi_t, (hi - lo) * 0.5 + lo, avg

def main():
    os.makedirs(OUT, exist_ok=True)
    days = [(2026, 1, 15), (2026, 3, 29), (2026, 10, 25)]
    stored = {}
    lines = ["// Written by tests/data/spotprice_reference.py (Europe/Stockholm through zoneinfo).",
             "#pragma once", "#include \"VanuCore/Libs/Types.h\"", "namespace spotprice_expected {",
             "struct Day { const char* file; int year, month, day; u64 midnightMS, nextMS; int slots; };",
             "inline constexpr Day kDays[] = {"]
    for k, (y, m, d) in enumerate(days):
        s = slots(y, m, d)
        write("%04d-%02d-%02d.json" % (y, m, d), file_rows(k, s, True))
        if (y, m, d) == (2026, 10, 25):
            write("2026-10-25-local.json", file_rows(k, s, False))
        for i, t in enumerate(s):
            stored[ms(t)] = f32(price(k, i) * 100.0)
        nxt = ms(s[-1]) + 900000
        lines.append('    {"%04d-%02d-%02d.json", %d, %d, %d, %dull, %dull, %d},' % (y, m, d, y, m, d, ms(s[0]), nxt, len(s)))
    lines.append("};")
    # Files that must change nothing.
    s = slots(2026, 1, 15)
    before = [{"SEK_per_kWh": 1.0, "time_start": (t - timedelta(days=1)).astimezone(ZONE).isoformat()} for t in s[:4]]
    write("day-before.json", before)
    write("far-future.json", [{"SEK_per_kWh": 1.0, "time_start": "2099-01-15T00:00:00+01:00"},
                              {"SEK_per_kWh": 1.0, "time_start": "2099-01-15T00:15:00"}])
    with open(os.path.join(OUT, "huge.json"), "w") as f:
        f.write('[{"SEK_per_kWh": 1e300, "time_start": "2026-01-15T00:00:00+01:00"},'
                ' {"SEK_per_kWh": 10001, "time_start": "2026-01-15T00:15:00+01:00"},'
                ' {"SEK_per_kWh": -10001, "time_start": "2026-01-15T00:30:00+01:00"},'
                ' {"SEK_per_kWh": "0.5", "time_start": "2026-01-15T00:45:00+01:00"},'
                ' {"SEK_per_kWh": 0.4567, "time_start": "2026-01-15T01:00:00+01:00"}]')
    with open(os.path.join(OUT, "object.json"), "w") as f:
        f.write('{"SEK_per_kWh": 0.5, "time_start": "2026-01-15T00:00:00+01:00"}')
    with open(os.path.join(OUT, "truncated.json"), "w") as f:
        f.write(json.dumps(file_rows(0, s, True))[:700])

    # Figures at chosen instants: (name, local now, today, forward, month).
    lines.append("struct Figures { bool priced; float min; u64 minMS; float max; u64 maxMS; float mid; float avg; int count; };")
    lines.append("struct Moment { const char* name; u64 nowMS; Figures today, forward, month; float now; };")
    lines.append("inline constexpr Moment kMoments[] = {")
    def span(a, b):
        return [(t, stored[t]) for t in range(a, b, 900000) if t in stored]
    def fig(values):
        st = stats(values)
        if st is None:
            return "{false, 9999999.0f, 0, -9999999.0f, 0, 0.0f, 0.0f, 0}"
        return "{true, %s, %dull, %s, %dull, %s, %s, %d}" % (fl(st[0]), ms(st[1]) if False else st[1], fl(st[2]), st[3], fl(st[4]), fl(st[5]), len(values))
    for name, local in [("Jan15_1207", datetime(2026, 1, 15, 12, 7, tzinfo=ZONE)),
                        ("Mar29_0300", datetime(2026, 3, 29, 3, 0, tzinfo=ZONE)),
                        ("Oct25_2350", datetime(2026, 10, 25, 23, 50, tzinfo=ZONE)),
                        ("Oct25_0215_second", datetime(2026, 10, 25, 2, 15, fold=1, tzinfo=ZONE)),
                        ("Feb10_1000", datetime(2026, 2, 10, 10, 0, tzinfo=ZONE))]:
        now = int(local.timestamp()) * 1000
        day0 = datetime(local.year, local.month, local.day, tzinfo=ZONE)
        d1 = day0 + timedelta(days=1); d1 = datetime(d1.year, d1.month, d1.day, tzinfo=ZONE)
        d2 = day0 + timedelta(days=2); d2 = datetime(d2.year, d2.month, d2.day, tzinfo=ZONE)
        hour = local.replace(minute=0, second=0)
        month0 = datetime(local.year, local.month, 1, tzinfo=ZONE)
        cur = now - now % 900000
        lines.append('    {"%s", %dull, %s, %s, %s, %s},' % (
            name, now, fig(span(ms(day0), ms(d1))), fig(span(int(hour.timestamp()) * 1000, ms(d2))),
            fig(span(ms(month0), now)), fl(stored.get(cur, 0.0))))
    lines.append("};")
    # The selector with 5 quarters: picks by price, the earlier quarter first on ties.
    lines.append("struct Selection { const char* name; u64 nowMS; u8 output; double nextOn, nextOff; const char* today; const char* tomorrow; };")
    lines.append("inline constexpr Selection kSelections[] = {")
    for (y, m, d) in days:
        day0 = datetime(y, m, d, tzinfo=ZONE)
        today = slots(y, m, d)
        t1 = day0 + timedelta(days=1)
        tomorrow = slots(t1.year, t1.month, t1.day)
        def marks(sl):
            priced = [(stored[ms(t)], i) for i, t in enumerate(sl) if ms(t) in stored]
            chosen = set(i for _, i in sorted(priced)[:5])
            return "".join("1" if i in chosen else ("0" if ms(t) in stored else "?") for i, t in enumerate(sl)), chosen
        map0, chosen0 = marks(today)
        map1, chosen1 = marks(tomorrow)
        for hh, mm in [(0, 0), (3, 0), (4, 0), (23, 45)]:
            local = datetime(y, m, d, hh, mm, tzinfo=ZONE)
            now = int(local.timestamp()) * 1000
            idx = (now - ms(today[0])) // 900000
            seq = [(today[i], i in chosen0) for i in range(idx, len(today))] + [(t, i in chosen1) for i, t in enumerate(tomorrow)]
            on = next((t for t, c in seq if c), None)
            off = next((t for t, c in seq if not c), None)
            output = 1 if (on is not None and ms(on) <= now and (off is None or ms(off) > now)) else 0
            lines.append('    {"%04d-%02d-%02d %02d:%02d", %dull, %d, %s, %s, "%s", "%s"},' % (
                y, m, d, hh, mm, now, output, "%d.0" % (ms(on) // 1000) if on else "-1.0",
                "%d.0" % (ms(off) // 1000) if off else "-1.0", map0, map1))
    lines.append("};")
    lines.append("}  // namespace spotprice_expected")
    with open(os.path.join(HERE, "SpotpriceExpected.h"), "w") as f:
        f.write("\n".join(lines) + "\n")

main()
