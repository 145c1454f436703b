#!/usr/bin/env python3
"""Writes upcase_table.cpp: how the model of a Windows file system folds a
UTF-16 unit to compare names, as NTFS does by its upcase table.

NTFS compares names one UTF-16 unit at a time through the volume's upcase
table. The table holds, for each unit of the Basic Multilingual Plane, the
unit's capital where it has one of one unit; this writes Unicode's simple
uppercase mappings (Python's unicodedata), less the few letters Windows'
default table keeps apart from a Latin capital (the dotless i, the long s and
the micro sign). Units of a surrogate pair and characters without a
one-unit capital fold to themselves: no normalisation, no full case mapping
("ß" stays "ß"). Tables of volumes formatted by other Windows versions may
differ in letters added to Unicode later.

usage: make_upcase_table.py | clang-format --assume-filename=upcase_table.cpp > upcase_table.cpp
"""
import sys
import unicodedata

# Windows' default table keeps these apart from I, S and the Greek capital mu.
KEPT_APART = {0x0131, 0x017F, 0x00B5}


def mappings():
    for unit in range(0x10000):
        if 0xD800 <= unit < 0xE000 or unit in KEPT_APART:
            continue
        capital = chr(unit).upper()
        if len(capital) == 1 and ord(capital) < 0x10000 and ord(capital) != unit:
            yield unit, ord(capital)


def runs():
    """(first, last, step, delta): every step-th unit from first to last
    folds to itself plus delta."""
    found = []
    for unit, capital in mappings():
        delta = capital - unit
        if found:
            first, last, step, previous = found[-1]
            if previous == delta and (unit - last == step or (step == 0 and unit - last in (1, 2))):
                found[-1] = (first, unit, unit - last, delta)
                continue
        found.append((unit, unit, 0, delta))
    return [(first, last, step or 1, delta) for first, last, step, delta in found]


def main():
    rows = runs()
    out = sys.stdout
    out.write("// Written by make_upcase_table.py from Unicode "
              f"{unicodedata.unidata_version}; do not edit.\n")
    out.write('#include "upcase_table.h"\n\nnamespace tolvane {\n\n')
    out.write("const UpcaseRun kUpcaseRuns[] = {\n")
    for first, last, step, delta in rows:
        out.write(f"    {{0x{first:04X}, 0x{last:04X}, {step}, {delta}}},\n")
    out.write("};\nconst std::size_t kUpcaseRunCount = sizeof kUpcaseRuns / sizeof kUpcaseRuns[0];\n")
    out.write("\n}  // namespace tolvane\n")


if __name__ == "__main__":
    main()
