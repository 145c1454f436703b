#!/usr/bin/env python3
"""Writes upcase_table.cpp: how the model of a Windows file system folds a
UTF-16 unit to compare names, as NTFS does by its upcase table.

NTFS compares names one UTF-16 unit at a time through the volume's upcase
table, which holds one capital for each unit of the Basic Multilingual Plane.
This takes the simple uppercase field of Unicode's UnicodeData.txt (Debian's
unicode-data package), never the full mapping ("ᾀ" has the simple capital
"ᾈ" and the full one "ἈΙ"; "ß" has none). Windows' table keeps a letter apart
from its capital where the capital's own small letter is another letter: the
dotless i, the long s and the micro sign (whose capitals belong to i, s and
mu), the Greek symbol forms, the title-case digraphs. So a unit folds only
where its capital's simple lowercase is that unit again. Units of a
surrogate pair fold to themselves, and no name is normalised.

A volume keeps the table of the Windows that formatted it, through every
upgrade, and to the package checker a fold too many costs a refusal where a
fold too few costs a user's file. So the model also folds what other tables
fold: the final sigma, which the tables of Windows XP and Vista fold to
sigma's capital; and letters given a case pair since Unicode 5.1, which the
default table of today's Windows predates and a later one may fold
(windows-installer/tests/extract/upcase_table_test.py holds the model
against that table).

usage: make_upcase_table.py [UNICODE_DATA_FOLDER] |
         clang-format --assume-filename=upcase_table.cpp > upcase_table.cpp
"""
import re
import sys
from pathlib import Path

UNICODE_DATA = Path("/usr/share/unicode")
# Folded by the tables of volumes formatted before Windows 7.
FOLDED_BY_EARLIER_TABLES = {0x03C2}


def case_fields(folder=UNICODE_DATA):
    """{unit: (simple uppercase, simple lowercase)} for the BMP, from
    UnicodeData.txt; a missing field is None."""
    fields = {}
    with open(Path(folder) / "UnicodeData.txt", encoding="utf-8") as data:
        for line in data:
            columns = line.split(";")
            unit = int(columns[0], 16)
            if unit >= 0x10000:
                continue
            upper, lower = (int(c, 16) if c else None for c in (columns[12], columns[13]))
            if upper is not None or lower is not None:
                fields[unit] = (upper, lower)
    return fields


def unicode_version(folder=UNICODE_DATA):
    """The version of the data, from the first line of DerivedAge.txt
    ("# DerivedAge-15.0.0.txt")."""
    with open(Path(folder) / "DerivedAge.txt", encoding="utf-8") as ages:
        found = re.match(r"# DerivedAge-([0-9.]+)\.txt", ages.readline())
    if not found:
        raise SystemExit(f"make_upcase_table: no version in {folder}/DerivedAge.txt")
    return found.group(1)


def mappings(fields):
    """(unit, capital) for every unit that folds, in order."""
    for unit in range(0x10000):
        upper = fields.get(unit, (None, None))[0]
        if upper is None or upper >= 0x10000 or upper == unit:
            continue
        if fields.get(upper, (None, None))[1] == unit or unit in FOLDED_BY_EARLIER_TABLES:
            yield unit, upper


def runs(fields):
    """(first, last, step, delta): every step-th unit from first to last
    folds to itself plus delta."""
    found = []
    for unit, capital in mappings(fields):
        delta = capital - unit
        if found:
            first, last, step, previous = found[-1]
            if previous == delta and (unit - last == step or (step == 0 and unit - last in (1, 2))):
                found[-1] = (first, unit, unit - last, delta)
                continue
        found.append((unit, unit, 0, delta))
    return [(first, last, step or 1, delta) for first, last, step, delta in found]


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else UNICODE_DATA
    rows = runs(case_fields(folder))
    out = sys.stdout
    out.write("// Written by make_upcase_table.py from Unicode "
              f"{unicode_version(folder)}; do not edit.\n")
    out.write('#include "upcase_table.h"\n\nnamespace tolvane {\n\n')
    out.write("const UpcaseRun kUpcaseRuns[] = {\n")
    for first, last, step, delta in rows:
        out.write(f"    {{0x{first:04X}, 0x{last:04X}, {step}, {delta}}},\n")
    out.write("};\nconst std::size_t kUpcaseRunCount = sizeof kUpcaseRuns / sizeof kUpcaseRuns[0];\n")
    out.write("\n}  // namespace tolvane\n")


if __name__ == "__main__":
    main()
