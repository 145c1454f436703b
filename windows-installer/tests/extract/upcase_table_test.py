"""The model's upcase table against the one Windows writes when it formats a
volume, as Debian's ntfs-3g reproduces it (mkntfs writes it into an image,
ntfscat reads it back): a pair that Windows folds and the model keeps apart
would let the package checker pass two entries that land on one file."""
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

MODEL = Path(__file__).resolve().parents[2] / "src" / "windows_model"
sys.path.insert(0, str(MODEL))
import make_upcase_table  # noqa: E402  (the generator, beside the table it writes)

# Windows' default table predates these letters' case pairs.
REFERENCE_UNICODE = (5, 1)


@pytest.fixture(scope="module")
def windows_table(tmp_path_factory):
    image = tmp_path_factory.mktemp("ntfs") / "volume.img"
    with open(image, "wb") as volume:
        volume.truncate(8 << 20)
    subprocess.run(["mkntfs", "-F", "-f", "-q", image], check=True, capture_output=True)
    table = subprocess.run(["ntfscat", image, "$UpCase"], check=True, capture_output=True).stdout
    assert len(table) == 0x20000
    return struct.unpack("<65536H", table)


def ages():
    """{unit: (major, minor)} from DerivedAge.txt, for the BMP."""
    found = {}
    with open(make_upcase_table.UNICODE_DATA / "DerivedAge.txt", encoding="utf-8") as lines:
        for line in lines:
            match = re.match(r"([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*(\d+)\.(\d+)", line)
            if match:
                first, last = int(match[1], 16), int(match[2] or match[1], 16)
                for unit in range(first, min(last, 0xFFFF) + 1):
                    found[unit] = (int(match[3]), int(match[4]))
    return found


def model_table():
    table = list(range(0x10000))
    for unit, capital in make_upcase_table.mappings(make_upcase_table.case_fields()):
        table[unit] = capital
    return table


def test_the_checked_in_table_is_what_the_generator_writes():
    written = subprocess.run([sys.executable, str(MODEL / "make_upcase_table.py")], check=True,
                             capture_output=True, text=True).stdout
    formatted = subprocess.run(["clang-format", "--assume-filename=upcase_table.cpp"],
                               input=written, check=True, capture_output=True, text=True).stdout
    assert (MODEL / "upcase_table.cpp").read_text(encoding="utf-8") == formatted


def test_the_model_folds_every_pair_windows_folds(windows_table):
    model = model_table()
    missed = [f"U+{unit:04X}->U+{windows_table[unit]:04X} (model U+{model[unit]:04X})"
              for unit in range(0x10000)
              if windows_table[unit] != unit and model[unit] != windows_table[unit]]
    assert missed == []


def test_pairs_windows_keeps_apart_are_only_letters_newer_than_its_table(windows_table):
    model, age = model_table(), ages()
    extra = [(unit, model[unit]) for unit in range(0x10000)
             if model[unit] != unit and windows_table[unit] == unit]
    older = [f"U+{unit:04X}->U+{capital:04X}" for unit, capital in extra
             if max(age[unit], age[capital]) <= REFERENCE_UNICODE
             and unit not in make_upcase_table.FOLDED_BY_EARLIER_TABLES]
    assert older == []
    print(f"{len(extra)} pairs folded by the model only: a letter newer than Unicode "
          f"{REFERENCE_UNICODE[0]}.{REFERENCE_UNICODE[1]}, or folded by an earlier table")
