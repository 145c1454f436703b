"""Authenticode: the maker's certificate checked before anything is built,
the installer signed by osslsigncode (with a .pfx, or a key in a token: the
same run, other key options), and, whatever made the signature, the one
check of it before anything is published (check_signed).

The .pfx's password is read as every secret is (secret_files) and reaches
openssl and osslsigncode through a pipe, never a command line, a file of
ours or the output."""
import datetime
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from tolvane_release import pe, signature
from tolvane_release.errors import ReleaseError, indented, say, warn
from tolvane_release.secret_files import read_secret_file, secret_pipe
from tolvane_release.signature import DEBIAN_CA_BUNDLE, certificate_field, run_tool

EXPIRY_WARNING = datetime.timedelta(days=30)
PEM_CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


@dataclass
class Signer:
    """Who signs, known before the signature is made: the certificate's
    subject and SHA-256 fingerprint, and the CA certificates that its chain
    is checked against (None: those the signature carries)."""
    subject: str
    fingerprint: str  # the certificate's SHA-256, as the release records it
    chain_pem: str = None


def read_password(path):
    """The .pfx's password (secret_files.read_secret_file)."""
    return read_secret_file(path, "the password file")


def pkcs12_certificates(certificate, password, which):
    """The PEM certificates of the .pfx (`which`: -clcerts for its own,
    -cacerts for the chain), or None when it does not open with the password."""
    for legacy in ([], ["-legacy"]):  # older files use ciphers OpenSSL 3 keeps apart
        with secret_pipe(password) as fd:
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
    """The .pfx and its password: (Signer, password), fit to sign now."""
    certificate = Path(certificate)
    if not certificate.is_file():
        raise ReleaseError(f"cannot read the certificate {certificate}", 2)
    password = read_password(password_file)
    pem = pkcs12_certificates(certificate, password, "-clcerts")
    if not pem or "BEGIN CERTIFICATE" not in pem:
        raise ReleaseError(f"cannot sign: {certificate} does not open with the password in "
                           f"{password_file} (wrong password, or not a PKCS#12 file)")
    chain = pkcs12_certificates(certificate, password, "-cacerts") or ""
    return check_certificate(pem, chain, timestamp_url, "the .pfx must carry"), password


def check_certificate(pem, chain_pem, timestamp_url, carrier):
    """The signer's certificate `pem`, fit to sign now: for code signing,
    valid now (after its start, before its end), and its chain (the CA
    certificates `chain_pem`, which `carrier` ("the .pfx must carry") names
    in the refusal) holds as check_signed will check it."""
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
    check_chain(subject, pem, chain_pem, carrier)
    return Signer(subject, signature.fingerprint_of(pem), chain_pem)


def trusted_certificates(chain_pem):
    """What the signature's check trusts: the signer's CA certificates (a
    maker's own root, a test CA) and Debian's CA bundle."""
    return chain_pem + "\n" + DEBIAN_CA_BUNDLE.read_text()


def check_chain(subject, pem, chain_pem, carrier):
    """The certificate's chain as check_signed will check it, before
    anything is built: a self-signed certificate, or one whose CA is left
    out and Debian does not know, would fail only after the build."""
    with tempfile.TemporaryDirectory() as work:
        trusted = Path(work) / "trusted.pem"
        trusted.write_text(trusted_certificates(chain_pem))
        done = run_tool(["openssl", "verify", "-CAfile", str(trusted)], input=pem)
    if done.returncode != 0:
        found = re.search(r"lookup: ?(.+)", done.stdout + done.stderr)
        why = found.group(1).strip() if found else (done.stdout + done.stderr).strip()
        raise ReleaseError(f"cannot sign: the certificate of {subject} does not verify ({why}): "
                           f"{carrier} the CA certificates up to a root, its own or one in "
                           "Debian's CA bundle (docs/releasing.md shows how to make a test CA "
                           "and a code-signing certificate)")


def osslsigncode_sign(key_options, secret, unsigned, signed, description, timestamp_url, timeout,
                      explain=None, attempts=2):
    """Signs `unsigned` into `signed` with osslsigncode and `key_options`
    (a .pfx, a key in a token), the secret read through a pipe. A
    time-stamp server gets `timeout` seconds per attempt and at most
    `attempts` attempts: osslsigncode has no time limit of its own (without
    one, signature.TOOL_TIMEOUT). `explain(output)` may name a failure in
    plainer words."""
    command = ["osslsigncode", "sign", *key_options, "-h", "sha256", "-n", description]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    tries = attempts if timestamp_url else 1
    limit = timeout if timestamp_url else signature.TOOL_TIMEOUT
    for attempt in range(1, tries + 1):
        Path(signed).unlink(missing_ok=True)
        with secret_pipe(secret) as fd:
            try:
                done = subprocess.run([*command, "-readpass", f"/dev/fd/{fd}", "-in", str(unsigned),
                                       "-out", str(signed)], pass_fds=(fd,), capture_output=True,
                                      text=True, timeout=limit, stdin=subprocess.DEVNULL)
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
        output = done.stdout + done.stderr
        if explain and (plain := explain(output)):
            raise ReleaseError(f"signing failed: {plain}")
        if attempt == tries:
            where = f" (time-stamp server {timestamp_url})" if timestamp_url else ""
            raise ReleaseError(f"signing failed{where}:\n{indented(output, 15)}")
        say(f"signing failed with the time-stamp server {timestamp_url} (attempt {attempt} of "
            f"{tries}); trying again")


def check_signed(signed, unsigned, work, timestamp_url, expected=None):
    """The one check of a signed installer, whatever made its signature:
    it carries exactly one Authenticode signature; its signer is `expected`
    (a Signer) when that is known; the signature holds against the signer's
    CA certificates (`expected.chain_pem`, else those the signature carries)
    and Debian's CA bundle, the time stamp's too; it is time-stamped when
    `timestamp_url` is given; and removing it gives back `unsigned` exactly,
    which is what anyone rebuilding gets. Returns the signature as the
    verifier reads it."""
    work = Path(work)
    read = read_one_signature(signed)
    if expected is not None and read.fingerprint != expected.fingerprint:
        raise ReleaseError(f"the signed installer names the certificate {read.fingerprint} "
                           f"({read.subject}), not {expected.fingerprint} ({expected.subject})")
    chain = expected.chain_pem if expected is not None and expected.chain_pem is not None \
        else carried_chain(read)
    trusted = work / "trusted.pem"
    trusted.write_text(trusted_certificates(chain))
    done = signature.osslsigncode_verify(signed, "-CAfile", str(trusted),
                                         *(["-TSA-CAfile", str(trusted)] if read.timestamp else []))
    if done.returncode != 0:
        log = indented("\n".join(signature.error_lines(done.stdout + done.stderr)))
        raise ReleaseError(f"the signed installer does not verify (signed by {read.subject}; the "
                           "chain must reach a root, its own or one in Debian's CA bundle):\n"
                           f"{log}")
    if timestamp_url and read.timestamp is None:
        raise ReleaseError(f"the signed installer carries no time stamp, and --timestamp-url "
                           f"{timestamp_url} asks for one: without it the signature ends with "
                           "the certificate")
    removed = work / "removed.exe"
    if complaint := remove_signature(signed, removed):
        raise ReleaseError(f"the signature cannot be removed from the signed installer: "
                           f"{complaint}")
    if (where := difference(removed.read_bytes(), Path(unsigned).read_bytes())) is not None:
        raise ReleaseError("the signed installer is not this build with a signature added: "
                           f"without its signature it differs from the build {where}")
    return read


def read_one_signature(path):
    """The signature of the program at `path` as the verifier reads it;
    refused unless it is exactly one."""
    try:
        with pe.time_limit():
            program = pe.read_program(Path(path).read_bytes())
            if not program.signed():
                raise ReleaseError(f"{path} carries no Authenticode signature")
            read = signature.read_signature(program.signature)
    except pe.NotAProgram as e:
        raise ReleaseError(f"the verifier cannot read {path}: {e}")
    count = program.signature_count + read.nested
    if count != 1:
        raise ReleaseError(f"{path} carries {count} Authenticode signatures, not one: a "
                           "published installer carries its maker's signature alone")
    return read


def carried_chain(read):
    """The CA certificates a signature carries besides its signer's own: a
    self-signed signer's certificate is no root for itself."""
    return "".join(pem for pem in read.certificates
                   if signature.fingerprint_of(pem) != read.fingerprint)


def difference(ours, theirs):
    """Where two program files differ ("first at byte N, in section .text"),
    or None."""
    offset = pe.first_difference(ours, theirs)
    if offset is None:
        return None
    start, end = pe.checksum_field(theirs)
    if start <= offset < end:  # the checksum follows every other byte: the cause lies elsewhere
        later = pe.first_difference(ours[end:], theirs[end:])
        if later is None:
            return "in its PE checksum alone"
        offset = end + later
    try:
        region = pe.read_program(theirs).region_of(offset)
    except pe.NotAProgram:
        region = "a file that is not a program"
    return f"first at byte {offset}, in {region} (sizes {len(ours)} and {len(theirs)})"


def remove_signature(signed, unsigned):
    """Writes `signed` without its Authenticode signature to `unsigned`;
    osslsigncode's complaint when it cannot, else nothing."""
    done = run_tool(["osslsigncode", "remove-signature", "-in", str(signed), "-out",
                     str(unsigned)])
    if done.returncode == 0:
        return None
    return (done.stdout + done.stderr).strip() or f"osslsigncode exited with {done.returncode}"


def check_certificate_file(path, timestamp_url):
    """--sign-cert FILE: the signer's certificate, then its CA certificates,
    in PEM, checked as check_certificate checks them: (Signer, the signer's
    certificate in PEM)."""
    try:
        certificates = PEM_CERTIFICATE.findall(Path(path).read_text(errors="replace"))
    except OSError as e:
        raise ReleaseError(f"cannot read the certificate chain {path}: {e.strerror}", 2)
    if not certificates:
        raise ReleaseError(f"{path} holds no PEM certificate (--sign-cert: the signer's "
                           "certificate first, then its CA certificates)", 2)
    chain = "".join(c + "\n" for c in certificates[1:])
    signer = check_certificate(certificates[0], chain, timestamp_url,
                               f"--sign-cert {path} must hold, after the signer's certificate,")
    return signer, certificates[0]
