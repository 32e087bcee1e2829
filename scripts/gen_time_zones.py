#!/usr/bin/env python3
"""Writes the zone rules file the server ships (date_time_zonespec.csv).

Every zone of the system's tz database (Debian's tzdata, /usr/share/zoneinfo)
becomes one line in the CSV layout that Boost.DateTime's tz_database reads:

  ID, STD ABBR, STD NAME, DST ABBR, DST NAME, GMT offset, DST adjustment,
  DST Start Date rule, Start time, DST End date rule, End time

The current rules of a zone are the POSIX TZ string at the end of its TZif
file ("CET-1CEST,M3.5.0,M10.5.0/3"); that string describes the zone from its
last listed transition on, which is what the server needs for reports.

Limits of the target format, and how they are handled:
- tz_database knows only "n-th weekday of month" rules (POSIX "Mm.w.d"). A
  zone whose rules use another form ("Jn" or "n") cannot be written; the
  script stops with an error naming it, so a tzdata update cannot slip such
  a zone in unnoticed.
- Zones whose daylight-saving offset lies below the standard one (Dublin:
  "IST-1GMT0,M10.5.0,M3.5.0/1") are written the other way round, with the
  summer time as daylight saving and a positive adjustment, which gives the
  same clock times and abbreviations.
- Names: tzdata has abbreviations only, so the name columns repeat them.

Usage: gen_time_zones.py [--zoneinfo DIR] [--output FILE]
The default output is data/settings_default/date_time_zonespec.csv beside
this script's repository. The output is sorted by zone id, so a run against
the same tzdata gives the same bytes.
"""

import argparse
import os
import re
import sys
import zoneinfo

HEADER = ('"ID","STD ABBR","STD NAME","DST ABBR","DST NAME","GMT offset",'
          '"DST adjustment","DST Start Date rule","Start time",'
          '"DST End date rule","End time"')

# POSIX TZ string pieces: an abbreviation is letters or <quoted>, an offset
# or time is [+-]hh[:mm[:ss]].
_ABBR = r'(?:<([^>]+)>|([A-Za-z]{3,}))'
_OFFSET = r'([+-]?\d{1,3}(?::\d{1,2}){0,2})'
_TZ_RE = re.compile(r'^' + _ABBR + _OFFSET + r'(?:' + _ABBR + _OFFSET + r'?'
                    r'(?:,([^,]+),([^,]+))?)?$')


def parse_seconds(text):
    """'[+-]hh[:mm[:ss]]' -> seconds."""
    sign = -1 if text.startswith('-') else 1
    parts = [int(p) for p in text.lstrip('+-').split(':')]
    parts += [0] * (3 - len(parts))
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2])


def format_duration(seconds):
    sign = '-' if seconds < 0 else '+'
    s = abs(seconds)
    return '%s%02d:%02d:%02d' % (sign, s // 3600, (s % 3600) // 60, s % 60)


def parse_rule(zone, text):
    """'Mm.w.d[/time]' -> ('nth;weekday;month', seconds of the time)."""
    rule, _, time = text.partition('/')
    m = re.fullmatch(r'M(\d{1,2})\.([1-5])\.([0-6])', rule)
    if not m:
        raise ValueError('%s: rule "%s" is not of the month.week.day form' % (zone, text))
    month, week, day = (int(g) for g in m.groups())
    if not 1 <= month <= 12:
        raise ValueError('%s: month out of range in "%s"' % (zone, text))
    nth = -1 if week == 5 else week  # week 5 means "last"
    return '%d;%d;%d' % (nth, day, month), parse_seconds(time) if time else 7200


def footer(path):
    """The POSIX TZ string that closes a TZif file of version 2 or later."""
    with open(path, 'rb') as f:
        data = f.read()
    if not data.startswith(b'TZif') or data[4:5] not in (b'2', b'3', b'4'):
        raise ValueError('%s: not a TZif file of version 2 or later' % path)
    return data.rstrip(b'\n').rsplit(b'\n', 1)[-1].decode('ascii')


def zone_line(zone, tz):
    m = _TZ_RE.match(tz)
    if not m:
        raise ValueError('%s: cannot read TZ string "%s"' % (zone, tz))
    std_abbr = m.group(1) or m.group(2)
    # POSIX offsets count west of UTC; the CSV counts east.
    std_off = -parse_seconds(m.group(3))
    dst_abbr = m.group(4) or m.group(5)
    if not dst_abbr:
        fields = [zone, std_abbr, std_abbr, '', '', format_duration(std_off),
                  format_duration(0), '', '', '', format_duration(0)]
    else:
        dst_off = -parse_seconds(m.group(6)) if m.group(6) else std_off + 3600
        if not m.group(7):
            raise ValueError('%s: daylight saving without rules in "%s"' % (zone, tz))
        start, start_time = parse_rule(zone, m.group(7))
        end, end_time = parse_rule(zone, m.group(8))
        if dst_off < std_off:
            # Negative saving: the "daylight" half is the winter time. Swap
            # halves; each transition keeps its rule and its wall-clock time,
            # which is in the time that ends there either way.
            std_abbr, dst_abbr = dst_abbr, std_abbr
            std_off, dst_off = dst_off, std_off
            start, start_time, end, end_time = end, end_time, start, start_time
        fields = [zone, std_abbr, std_abbr, dst_abbr, dst_abbr, format_duration(std_off),
                  format_duration(dst_off - std_off), start, format_duration(start_time),
                  end, format_duration(end_time)]
    for f in fields:
        if any(c in f for c in '",\\\r\n'):
            raise ValueError('%s: field "%s" cannot be written' % (zone, f))
    return ','.join('"%s"' % f for f in fields)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zoneinfo', default='/usr/share/zoneinfo')
    parser.add_argument('--output', default=os.path.join(
        here, '..', 'data', 'settings_default', 'date_time_zonespec.csv'))
    args = parser.parse_args()

    zoneinfo.reset_tzpath([args.zoneinfo])
    # "localtime" names the machine's own zone, not a region: never shipped.
    zones = sorted(z for z in zoneinfo.available_timezones()
                   if z not in ('localtime', 'posixrules'))
    if not zones:
        sys.exit('gen_time_zones: no zones found under %s' % args.zoneinfo)
    lines = [HEADER]
    for zone in zones:
        lines.append(zone_line(zone, footer(os.path.join(args.zoneinfo, zone))))

    # tz_database rejects blank lines, so the file ends with the last zone's
    # line end and nothing after it. Written beside the target, then renamed.
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    tmp = args.output + '.tmp'
    with open(tmp, 'w', newline='\n', encoding='ascii') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, args.output)
    print('gen_time_zones: %d zones written to %s' % (len(zones), args.output))


if __name__ == '__main__':
    main()
