"""Authenticode: the maker's certificate checked before anything is built,
the installer signed (with a time limit on the time-stamp server), and the
signature verified before anything is published.

The password is read from its file in one way only (read_password) and
reaches openssl and osslsigncode through a pipe, never a command line, a
file of ours or the output."""
import contextlib
import datetime
import os
import re
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from tolvane_release import pe, signature
from tolvane_release.errors import ReleaseError, indented, say, warn
from tolvane_release.signature import DEBIAN_CA_BUNDLE, certificate_field, run_tool

EXPIRY_WARNING = datetime.timedelta(days=30)


@dataclass
class Signer:
    certificate: Path
    password: bytes = field(repr=False)  # a secret: never in a repr, a log or a traceback
    subject: str
    fingerprint: str  # the certificate's SHA-256, as the release records it
    chain_pem: str  # the CA certificates the .pfx carries


def read_password(path):
    """The whole file, a UTF-8 byte order mark and one trailing LF or CRLF
    removed. More than one line is refused."""
    try:
        data = Path(path).read_bytes()
    except OSError as e:
        raise ReleaseError(f"cannot read the password file {path}: {e.strerror}", 2)
    data = data.removeprefix(b"\xef\xbb\xbf")
    if data.endswith(b"\r\n"):
        data = data[:-2]
    elif data.endswith(b"\n"):
        data = data[:-1]
    if b"\n" in data or b"\r" in data:
        raise ReleaseError(f"the password file {path} holds more than one line: it must hold the "
                           "password alone", 2)
    return data


@contextlib.contextmanager
def password_pipe(password):
    """A file descriptor to read the password from, for a child process: the
    password and a line end, which openssl and osslsigncode both take off
    (and without which both read an empty password as none at all)."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, password + b"\n")  # a pipe holds far more than a password
        os.close(write_end)
        write_end = None
        yield read_end
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)


def pkcs12_certificates(certificate, password, which):
    """The PEM certificates of the .pfx (`which`: -clcerts for its own,
    -cacerts for the chain), or None when it does not open with the password."""
    for legacy in ([], ["-legacy"]):  # older files use ciphers OpenSSL 3 keeps apart
        with password_pipe(password) as fd:
            done = run_tool(["openssl", "pkcs12", *legacy, "-in", str(certificate), "-passin",
                             f"fd:{fd}", "-nokeys", which], pass_fds=(fd,))
        if done.returncode == 0:
            return done.stdout
    return None


def certificate_time(pem, which):
    """notBefore or notAfter as an aware datetime."""
    text = certificate_field(pem, f"-{which}", "-dateopt", "iso_8601")
    match = re.fullmatch(r"\w+=(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)Z", text)
    if not match:
        raise ReleaseError(f"cannot read the certificate's {which} ({text or 'none'})")
    return datetime.datetime.fromisoformat(match.group(1)).replace(tzinfo=datetime.timezone.utc)


def check_signer(certificate, password_file, timestamp_url):
    """The maker's certificate, fit to sign now: it opens with the password,
    is for code signing, is valid now (after its start, before its end), and
    its chain holds as the signature's verification will check it."""
    certificate = Path(certificate)
    if not certificate.is_file():
        raise ReleaseError(f"cannot read the certificate {certificate}", 2)
    password = read_password(password_file)
    pem = pkcs12_certificates(certificate, password, "-clcerts")
    if not pem or "BEGIN CERTIFICATE" not in pem:
        raise ReleaseError(f"cannot sign: {certificate} does not open with the password in "
                           f"{password_file} (wrong password, or not a PKCS#12 file)")
    subject = signature.subject_of(pem)
    if "Code Signing" not in certificate_field(pem, "-ext", "extendedKeyUsage"):
        raise ReleaseError(f"cannot sign: the certificate of {subject} is not for code signing "
                           "(its extended key usage does not include Code Signing)")
    now = datetime.datetime.now(datetime.timezone.utc)
    starts, ends = certificate_time(pem, "startdate"), certificate_time(pem, "enddate")
    if now < starts:
        raise ReleaseError(f"cannot sign: the certificate of {subject} is not valid yet (valid "
                           f"from {starts:%Y-%m-%d %H:%M} UTC): Windows would refuse the signature")
    if now > ends:
        raise ReleaseError(f"cannot sign: the certificate of {subject} has expired "
                           f"({ends:%Y-%m-%d %H:%M} UTC)")
    if ends - now < EXPIRY_WARNING and not timestamp_url:
        warn(f"the certificate of {subject} expires on {ends:%Y-%m-%d}, and without "
             "--timestamp-url the signature stops being valid then")
    chain = pkcs12_certificates(certificate, password, "-cacerts") or ""
    check_chain(subject, pem, chain)
    return Signer(certificate, password, subject, signature.fingerprint_of(pem), chain)


def trusted_certificates(chain_pem):
    """What the signature's verification trusts: the chain the .pfx carries
    (a maker's own root, a test CA) and Debian's CA bundle."""
    return chain_pem + "\n" + DEBIAN_CA_BUNDLE.read_text()


def check_chain(subject, pem, chain_pem):
    """The certificate's chain as verify() below will check it, before
    anything is built: a self-signed certificate, or one whose CA the .pfx
    leaves out and Debian does not know, would fail only after the build."""
    with tempfile.TemporaryDirectory() as work:
        trusted = Path(work) / "trusted.pem"
        trusted.write_text(trusted_certificates(chain_pem))
        done = run_tool(["openssl", "verify", "-CAfile", str(trusted)], input=pem)
    if done.returncode != 0:
        found = re.search(r"lookup: ?(.+)", done.stdout + done.stderr)
        why = found.group(1).strip() if found else (done.stdout + done.stderr).strip()
        raise ReleaseError(f"cannot sign: the certificate of {subject} does not verify ({why}): "
                           "the .pfx must carry the CA certificates up to a root, its own or one "
                           "in Debian's CA bundle (docs/releasing.md shows how to make a test CA "
                           "and a code-signing certificate)")


def sign(signer, unsigned, signed, description, timestamp_url, timeout, attempts=2):
    """Signs `unsigned` into `signed`. A time-stamp server gets `timeout`
    seconds per attempt and at most `attempts` attempts: osslsigncode has no
    time limit of its own (without one, signature.TOOL_TIMEOUT)."""
    command = ["osslsigncode", "sign", "-pkcs12", str(signer.certificate), "-h", "sha256",
               "-n", description]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    tries = attempts if timestamp_url else 1
    limit = timeout if timestamp_url else signature.TOOL_TIMEOUT
    for attempt in range(1, tries + 1):
        Path(signed).unlink(missing_ok=True)
        with password_pipe(signer.password) as fd:
            try:
                done = subprocess.run([*command, "-readpass", f"/dev/fd/{fd}", "-in", str(unsigned),
                                       "-out", str(signed)], pass_fds=(fd,), capture_output=True,
                                      text=True, timeout=limit)
            except subprocess.TimeoutExpired:
                if not timestamp_url:
                    raise ReleaseError(f"signing failed: osslsigncode took longer than {limit} s")
                why = (f"the time-stamp server {timestamp_url} did not answer within {timeout:g} s "
                       f"(attempt {attempt} of {tries})")
                if attempt == tries:
                    raise ReleaseError(f"signing failed: {why}")
                say(f"{why}; trying again")
                continue
        if done.returncode == 0:
            return
        log = indented(done.stdout + done.stderr, 15)
        if attempt == tries:
            where = f" (time-stamp server {timestamp_url})" if timestamp_url else ""
            raise ReleaseError(f"signing failed{where}:\n{log}")
        say(f"signing failed with the time-stamp server {timestamp_url} (attempt {attempt} of "
            f"{tries}); trying again")


def verify(signer, signed, unsigned, work, timestamp_url):
    """The signature holds against the chain the .pfx carries and Debian's CA
    bundle (and the time-stamp's as well), and removing it gives back the
    unsigned build exactly, which is what anyone rebuilding gets."""
    work = Path(work)
    trusted = work / "trusted.pem"
    trusted.write_text(trusted_certificates(signer.chain_pem))
    done = signature.osslsigncode_verify(signed, "-CAfile", str(trusted),
                                         *(["-TSA-CAfile", str(trusted)] if timestamp_url else []))
    if done.returncode != 0:
        log = indented("\n".join(line for line in (done.stdout + done.stderr).splitlines()
                                  if "failed" in line.lower() or "error" in line.lower()))
        raise ReleaseError(f"the signed installer does not verify:\n{log}")
    removed = work / "removed.exe"
    if remove_signature(signed, removed) or removed.read_bytes() != Path(unsigned).read_bytes():
        raise ReleaseError("removing the signature does not give the unsigned build back")
    # The verifier reads the signer as anyone checking the release will.
    try:
        with pe.time_limit():
            read = signature.read_signature(pe.read_program(Path(signed).read_bytes()).signature)
    except pe.NotAProgram as e:
        raise ReleaseError(f"the verifier cannot read the signed installer: {e}")
    if read.fingerprint != signer.fingerprint:
        raise ReleaseError(f"the signed installer names the certificate {read.fingerprint} "
                           f"({read.subject}), not {signer.fingerprint} ({signer.subject})")


def remove_signature(signed, unsigned):
    """Writes `signed` without its Authenticode signature to `unsigned`;
    osslsigncode's complaint when it cannot, else nothing."""
    done = run_tool(["osslsigncode", "remove-signature", "-in", str(signed), "-out",
                     str(unsigned)])
    if done.returncode == 0:
        return None
    return (done.stdout + done.stderr).strip() or f"osslsigncode exited with {done.returncode}"
