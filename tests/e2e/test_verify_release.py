"""The verifier (scripts/verify-release.sh) takes files from strangers:
damaged program files, damaged records and signatures never hang it or end
in a traceback, and it names who signed what it checked, failing where the
signer or the file is not the one the site's record names. Small programs
signed with test certificates stand in for installers: no Wine, no build."""
import contextlib
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from certificates import make_signing_certificate
from programs import (STRINGS, cut_in_half, make_program, sign, signature_garbage,
                      signature_outside, unsign, unterminated_key, with_certificates,
                      with_signature, zero_length_child)
from project import SOURCE
from timestamp_server import TimestampServer
from tolvane_release import pe, signature, signing
from tolvane_release import verify as verify_release
from tolvane_release.errors import ReleaseError
from wine import SANDBOX

VERIFY = SOURCE / "scripts" / "verify-release.sh"


def run_verify(tmp_path, installer, *options):
    """The verifier's outcome, run as a stranger runs it; a hang fails the
    test at the timeout."""
    done = subprocess.run(["bash", str(VERIFY), "--build-dir", str(tmp_path / "verify-build"),
                           *map(str, options), str(installer)], capture_output=True, text=True,
                          timeout=60)
    return closed(done)


def verify(tmp_path, installer, *options):
    """The same, in this process (it spares a Python start per case)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = verify_release.main(["--build-dir", str(tmp_path / "verify-build"),
                                      *map(str, options), str(installer)])
    return closed(subprocess.CompletedProcess([], status, out.getvalue(), err.getvalue()))


def closed(done):
    """`done` with its closing line: the last of stdout for "identical", of
    stderr otherwise."""
    done.closing = (done.stderr if done.returncode else done.stdout).rstrip().splitlines()[-1]
    return done


def record_for(installer, signed_by):
    """A release record as the site holds it, for `installer` signed by the
    certificate `signed_by` (a Signature, or None)."""
    return {"version": STRINGS["FileVersion"], "address": STRINGS["DownloadURL"],
            "archive_sha256": STRINGS["ArchiveSHA256"], "commit": STRINGS["SourceCommit"],
            "installer_sha256": hashlib.sha256(Path(installer).read_bytes()).hexdigest(),
            "signer": signed_by.subject if signed_by else None,
            "signer_certificate_sha256": signed_by.fingerprint if signed_by else None}


def read_signer(path):
    return signature.read_signature(pe.read_program(Path(path).read_bytes()).signature)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A program; its copy signed by the maker; the same program re-signed
    by another certificate of the same subject; one signed by a self-signed
    certificate."""
    work = tmp_path_factory.mktemp("programs")
    made = type("Made", (), {})()
    made.program = make_program(work / "program")
    made.maker = make_signing_certificate(SANDBOX, work / "maker", "maker password")
    made.other = make_signing_certificate(SANDBOX, work / "other", "other password")
    made.self_signed = make_signing_certificate(SANDBOX, work / "self", "self password",
                                                self_signed=True)
    made.signed = sign(made.program, *made.maker, work / "signed.exe")
    made.resigned = sign(unsign(made.signed, work / "unsigned.exe"), *made.other,
                         work / "resigned.exe")
    made.by_self = sign(made.program, *made.self_signed, work / "self-signed.exe")
    made.signer = read_signer(made.signed)
    made.other_signer = read_signer(made.resigned)
    return made


def placed(tmp_path, source, name="Tolvane-Setup.exe", data=None, record=None):
    """The installer as a download would leave it: in a folder of its own,
    with `record` as release.json beside it."""
    folder = tmp_path / "download"
    folder.mkdir(exist_ok=True)
    target = folder / name
    if data is not None:
        target.write_bytes(data)
    else:
        shutil.copyfile(source, target)
    if record is not None:
        (folder / "release.json").write_text(record if isinstance(record, str) else
                                              json.dumps(record), encoding="utf-8")
    return target


# (label, which program, how it is damaged, what the closing line says). The
# first three ended before in a loop that never returned, or in a traceback
# with the status of "NOT identical".
DAMAGED = [
    ("zero-length child block", "program", zero_length_child, "is not in the repository"),
    ("version key without its NUL", "program", unterminated_key,
     "its version resource is damaged"),
    ("cut in half", "signed", cut_in_half, "it is cut short"),
    ("certificate table past the end", "signed", signature_outside, "lies outside the file"),
    ("signature of garbage", "signed", signature_garbage, "its signature is damaged"),
    ("not a program at all", "program", lambda data: b"<html>404 Not Found</html>\n",
     "is not a program file that can be read"),
    ("empty file", "program", lambda data: b"", "is not a program file that can be read"),
]


@pytest.mark.parametrize("label, which, damage, message", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_a_damaged_program_cannot_be_verified_and_says_why_in_one_line(tmp_path, made, label,
                                                                      which, damage, message):
    installer = placed(tmp_path, None, data=damage(getattr(made, which).read_bytes()))
    done = run_verify(tmp_path, installer)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.closing.startswith("verify-release: cannot verify: ") and message in done.closing, \
        done.stderr
    assert "Traceback" not in done.stderr + done.stdout


DAMAGED_RECORDS = [
    ("not JSON", '{"version": "1.0.0",', "is damaged"),
    ("a list", "[1, 2]", "is damaged: not a JSON object"),
    ("a number for a digest", {"installer_sha256": 5}, "its 'installer_sha256' is not a text"),
    ("not UTF-8", "{\"signer\": \"\udcff\"}", "is damaged"),
]


@pytest.mark.parametrize("label, record, message", DAMAGED_RECORDS,
                         ids=[d[0] for d in DAMAGED_RECORDS])
def test_a_damaged_record_cannot_be_verified_against(tmp_path, made, label, record, message):
    installer = placed(tmp_path, made.signed)
    path = installer.parent / "release.json"
    if isinstance(record, str):
        path.write_bytes(record.encode("utf-8", "surrogateescape"))
    else:
        path.write_text(json.dumps(record))
    done = verify(tmp_path, installer)
    assert done.returncode == 2, done.stdout + done.stderr
    assert message in done.closing and "release.json" in done.closing, done.stderr
    assert "Traceback" not in done.stderr


def test_a_signature_of_60000_certificates_ends_within_the_time_limit(tmp_path, made,
                                                                     monkeypatch):
    # 45 MB, under the size cap. The reading's limit was disarmed by the one
    # inside it (pe.read_program's) on its way out: the signature was then
    # read for 19 s, and the verifier ended after a minute. A limit of 1 s
    # here, for a reading that takes many.
    signature = pe.read_program(made.signed.read_bytes()).signature
    data = with_signature(made.signed.read_bytes(), with_certificates(signature, 60000))
    assert len(data) < pe.MAX_SIZE
    installer = placed(tmp_path, None, data=data)
    monkeypatch.setattr(verify_release, "EXAMINATION_LIMIT", 1)
    done = verify(tmp_path, installer)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.splitlines() == [done.closing] and done.stdout == "", done.stderr
    assert done.closing.endswith("took longer than 1 s"), done.closing


@pytest.fixture
def hanging_osslsigncode(tmp_path, monkeypatch):
    """An osslsigncode on PATH that never ends."""
    hanging = tmp_path / "bin" / "osslsigncode"
    hanging.parent.mkdir()
    hanging.write_text("#!/bin/sh\nexec sleep 30\n")
    hanging.chmod(0o755)
    monkeypatch.setenv("PATH", f"{hanging.parent}:{os.environ['PATH']}")


def test_the_time_limit_covers_the_tools_the_verifier_runs(tmp_path, made, monkeypatch,
                                                           hanging_osslsigncode):
    # The file read in time, then osslsigncode slow on it: the verifier's
    # one limit stops it too, where each tool's own limit (a minute) would
    # have let the run go on for minutes.
    monkeypatch.setattr(verify_release, "EXAMINATION_LIMIT", 2)
    started = time.monotonic()
    done = verify(tmp_path, placed(tmp_path, made.signed))
    seconds = time.monotonic() - started
    assert done.returncode == 2 and done.closing.endswith("took longer than 2 s"), done.stderr
    assert done.stderr.splitlines() == [done.closing]
    assert seconds < 2 + 3, seconds


def test_another_versions_record_says_first_that_the_versions_differ(tmp_path, made):
    # The 1.0.0 installer beside the record of 1.1.0 read as "NOT identical:
    # the installer's SHA-256 … is not the … its record names".
    record = dict(record_for(made.signed, made.signer), version="1.1.0", installer_sha256="0" * 64)
    done = verify(tmp_path, placed(tmp_path, made.signed, record=record))
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.closing.startswith(
        "verify-release: NOT identical: the versions differ: the installer is version 1.0.0, and "), \
        done.closing
    assert "download/releases/1.0.0/release.json" in done.closing


def signer_of(made):
    return signing.Signer(made.signer.subject, made.signer.fingerprint, "")


def password_of(made):
    return signing.read_password(made.maker[1])


# What runs osslsigncode, in the release and the verifier. Removing a
# signature ran it with no time limit.
OSSLSIGNCODE_RUNS = [
    ("removing a signature", lambda made, work: signing.remove_signature(made.signed,
                                                                         work / "out.exe")),
    ("signing", lambda made, work: signing.osslsigncode_sign(
        ["-pkcs12", str(made.maker[0])], password_of(made), made.program, work / "out.exe",
        "岚舟安装程序", None, 60)),
    ("checking the signature", lambda made, work: signing.check_signed(
        made.signed, made.program, work, None, signer_of(made))),
    ("checking its integrity", lambda made, work: signature.check_integrity(
        made.signed, made.signer, work)),
]


@pytest.mark.parametrize("run", [r[1] for r in OSSLSIGNCODE_RUNS],
                         ids=[r[0] for r in OSSLSIGNCODE_RUNS])
def test_no_osslsigncode_run_goes_without_a_time_limit(tmp_path, made, monkeypatch, run,
                                                      hanging_osslsigncode):
    monkeypatch.setattr(signature, "TOOL_TIMEOUT", 0.5)
    with pytest.raises(ReleaseError, match="took longer than 0.5 s"):
        run(made, tmp_path)


def test_reading_survives_any_damage(made):
    # What a stranger's file does to the readers: each of these mutations
    # (bytes changed, cut, or grown; in the whole file, then in the signature
    # alone) gives a program or NotAProgram, never another exception and
    # never a hang (each read is bounded in time).
    rng = random.Random(23)
    original = made.signed.read_bytes()
    start = len(made.program.read_bytes())  # the signature follows the program
    outcomes = []
    for round in range(260):
        data = bytearray(original)
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(start if round < 200 else start + 8, len(data)) if round >= 200 \
                else rng.randrange(len(data))
            data[at:at + rng.randint(1, 4)] = rng.randbytes(rng.randint(0, 4))
        if rng.random() < 0.1:
            data = data[:rng.randrange(len(data))]
        try:
            program = pe.read_program(bytes(data))
            if round >= 200 and program.signed():
                signature.read_signature(program.signature)
            outcomes.append("read")
        except pe.NotAProgram:
            outcomes.append("refused")
    assert {"read", "refused"} <= set(outcomes[:200]) and "refused" in outcomes[200:]


# (label, which file, the record beside it (a function of `made`, or None),
# status, what the closing line says). A copy re-signed by someone else was
# "identical" before, with or without the site's record.
SIGNERS = [
    ("the maker's, with its record", "signed", lambda m: record_for(m.signed, m.signer), 2,
     "is not in the repository"),
    ("re-signed by another certificate, with the maker's record", "resigned",
     lambda m: record_for(m.signed, m.signer), 1, "the installer's signer is not the one its record"),
    ("re-signed by another certificate, without a record", "resigned", None, 2,
     "is not in the repository"),
    ("signature removed, the record says signed", "unsigned",
     lambda m: record_for(m.signed, m.signer), 1, "it carries no signature"),
    ("signed, the record says unsigned", "signed", lambda m: record_for(m.program, None), 1,
     "the record says the installer was unsigned"),
    ("another installer by the same signer", "signed",
     lambda m: dict(record_for(m.signed, m.signer), installer_sha256="0" * 64), 1,
     "is not the 0000000000000000000000000000000000000000000000000000000000000000 its record"),
]


@pytest.mark.parametrize("label, which, record, status, message", SIGNERS,
                         ids=[s[0] for s in SIGNERS])
def test_the_signer_is_named_and_compared_with_the_record(tmp_path, made, label, which, record,
                                                          status, message):
    source = {"signed": made.signed, "resigned": made.resigned,
              "unsigned": made.signed.parent / "unsigned.exe"}[which]
    installer = placed(tmp_path, source, record=record(made) if record else None)
    done = verify(tmp_path, installer)
    assert (done.returncode, message in done.closing) == (status, True), done.stdout + done.stderr
    signer = {"signed": made.signer, "resigned": made.other_signer, "unsigned": None}[which]
    if signer is not None:
        assert f"signed by:  {signer.subject}" in done.stdout
        assert f"certificate SHA-256: {signer.fingerprint}" in done.stdout
        assert "signature:  holds" in done.stdout
    if status == 1 and record is not None:
        # Both signers named: the subjects are the same, the fingerprints not.
        assert (signer.fingerprint if signer else "unsigned") in done.closing
        assert made.signer.fingerprint in done.closing or "unsigned" in done.closing
    if record is None:
        assert "the signer could not be compared" in done.stdout
    elif status == 2:
        assert "the installer and its signer are the ones" in done.stdout


def test_record_named_on_the_command_line(tmp_path, made):
    installer = placed(tmp_path, made.resigned)
    record = tmp_path / "kept elsewhere" / "release.json"
    record.parent.mkdir()
    record.write_text(json.dumps(record_for(made.signed, made.signer)))
    done = verify(tmp_path, installer, "--record", record)
    assert done.returncode == 1 and "is not the one its record names" in done.closing, done.stderr
    done = verify(tmp_path, installer, "--record", tmp_path / "missing.json")
    assert done.returncode == 2 and "missing.json" in done.closing, done.stderr


def test_a_file_changed_after_signing_is_not_identical(tmp_path, made):
    data = bytearray(made.signed.read_bytes())
    data[0x600] ^= 0x01  # in the code
    done = verify(tmp_path, placed(tmp_path, None, data=bytes(data)))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "the file was changed after it was signed" in done.closing


@pytest.mark.parametrize("which, chain", [
    ("signed", "trusted: it reaches a root this machine knows"),
    ("by_self", "not trusted here: self-signed certificate"),
], ids=["test CA in the bundle", "self-signed"])
def test_chain_trust_is_reported_not_required(tmp_path, made, which, chain):
    # The sandbox's bundle holds the test CA: as a maker's own root would be
    # unknown to a stranger, the self-signed certificate is here.
    done = verify(tmp_path, placed(tmp_path, getattr(made, which)))
    assert f"chain:      {chain}" in done.stdout, done.stdout + done.stderr
    assert "signature:  holds" in done.stdout
    assert done.returncode == 2 and "is not in the repository" in done.closing


def test_the_time_stamp_is_named(tmp_path, made):
    timestamps = TimestampServer(SANDBOX)
    try:
        stamped = sign(made.program, *made.maker, tmp_path / "stamped.exe", timestamps.url)
    finally:
        timestamps.close()
    done = verify(tmp_path, placed(tmp_path, stamped))
    assert "UTC by CN = Tolvane Test Time-Stamping" in done.stdout, done.stdout + done.stderr
    assert read_signer(stamped).timestamp is not None
