"""Who signed a program file, and whether the signature holds: the signer's
certificate and the time stamp read from the Authenticode signature (PKCS#7
SignedData, parsed by Debian's python3-asn1crypto, made for hostile input),
the signature checked by osslsigncode as the release checks it.

Two questions are kept apart. Integrity: the file is what the certificate's
key signed; checked against the certificates the signature carries, since a
maker's own or test root is unknown here. Trust: the chain reaches a root
this machine knows (Debian's CA bundle); reported, not required, because what
decides is the signer's fingerprint against the site's record."""
import datetime
import functools
import hashlib
import importlib
import re
import ssl
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from tolvane_release import pe
from tolvane_release.errors import ReleaseError
from tolvane_release.pe import NotAProgram

DEBIAN_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
# Authenticode's unsigned attribute that holds a further signature.
NESTED_SIGNATURE = "microsoft_nested_signature"  # 1.3.6.1.4.1.311.2.4.1
TOOL_TIMEOUT = 60  # seconds for one run of osslsigncode or openssl; none runs without a limit


@dataclass
class Signature:
    subject: str
    fingerprint: str  # SHA-256 of the signer's certificate (DER), lower-case hexadecimal
    signing_time: datetime.datetime = None  # as the signer claims it, not a time stamp
    timestamp: datetime.datetime = None  # from the time-stamp authority's countersignature
    timestamp_by: str = None
    certificates: list = field(default_factory=list)  # PEM, every certificate carried
    nested: int = 0  # signatures nested in this one (signtool /as, osslsigncode -nest)


@dataclass
class Check:
    """What osslsigncode said: `holds` True, False, or None where it could
    not tell; `reason` in its words."""
    holds: bool
    reason: str


def asn1_cms():
    try:
        importlib.import_module("asn1crypto.tsp")  # makes a time-stamp token's content known
        return importlib.import_module("asn1crypto.cms")
    except ImportError:
        raise ReleaseError("python3-asn1crypto is missing: bash scripts/setup.sh sign installs it")


def run_tool(command, **kwargs):
    """osslsigncode or openssl, its output captured, within TOOL_TIMEOUT and
    within a running pe.time_limit, whichever ends first (NotAProgram at
    the second)."""
    left = pe.remaining()
    limited = left is not None and left < TOOL_TIMEOUT
    try:
        return subprocess.run(command, capture_output=True, text=True,
                              timeout=left if limited else TOOL_TIMEOUT, **kwargs)
    except FileNotFoundError:
        raise ReleaseError(f"{command[0]} is missing: bash scripts/setup.sh sign installs it")
    except subprocess.TimeoutExpired:
        if limited:
            raise NotAProgram(pe.over_limit())
        raise ReleaseError(f"{command[0]} {command[1]} took longer than {TOOL_TIMEOUT} s")


def certificate_field(pem, *options):
    done = run_tool(["openssl", "x509", "-noout", *options], input=pem)
    return done.stdout.strip() if done.returncode == 0 else ""


def subject_of(pem):
    """The subject as openssl writes it on one line: "CN = …, O = …"."""
    return certificate_field(pem, "-subject", "-nameopt", "oneline,-esc_msb,utf8").removeprefix(
        "subject=").strip()


def fingerprint_of(pem):
    """The SHA-256 fingerprint of the first certificate in `pem`, lower-case
    hexadecimal."""
    block = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem, re.S)
    if not block:
        raise ReleaseError("no certificate to take a fingerprint of")
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(block.group(0))).hexdigest()


def read_signature(der):
    """The Signature that the PKCS#7 SignedData `der` holds; NotAProgram
    when it is damaged or not what Authenticode makes."""
    cms = asn1_cms()
    try:
        return signature_of(cms, cms.ContentInfo.load(der))
    except NotAProgram:
        raise
    except Exception as e:  # asn1crypto parses lazily: any access may find the damage
        raise NotAProgram(f"its signature is damaged ({type(e).__name__}: {e})")


def signature_of(cms, info):
    if info["content_type"].native != "signed_data":
        raise NotAProgram("its signature is not PKCS#7 SignedData")
    signed = info["content"]
    if len(signed["signer_infos"]) != 1:
        raise NotAProgram(f"its signature has {len(signed['signer_infos'])} signers, not one")
    signer = signed["signer_infos"][0]
    certificates = certificates_of(signed)
    certificate = signer_certificate(signer, certificates)
    pem = ssl.DER_cert_to_PEM_cert(certificate.dump())
    made = Signature(subject=subject_of(pem), fingerprint=hashlib.sha256(certificate.dump()).hexdigest(),
                     certificates=[ssl.DER_cert_to_PEM_cert(c.dump()) for c in certificates])
    for attribute in signer["signed_attrs"] or []:
        if attribute["type"].native == "signing_time":
            made.signing_time = attribute["values"][0].native
    for attribute in signer["unsigned_attrs"] or []:
        kind = attribute["type"].native
        if kind == "microsoft_time_stamp_token":  # RFC 3161, as osslsigncode -ts makes it
            token = attribute["values"][0]["content"]
            tsa_certificates = certificates_of(token)
            made.certificates += [ssl.DER_cert_to_PEM_cert(c.dump()) for c in tsa_certificates]
            made.timestamp = token["encap_content_info"]["content"].parsed["gen_time"].native
            made.timestamp_by = subject_of(ssl.DER_cert_to_PEM_cert(
                signer_certificate(token["signer_infos"][0], tsa_certificates).dump()))
        elif kind == NESTED_SIGNATURE:
            made.nested += len(attribute["values"])
        elif kind == "counter_signature":  # the older Authenticode time stamp
            counter = attribute["values"][0]
            for inner in counter["signed_attrs"] or []:
                if inner["type"].native == "signing_time":
                    made.timestamp = inner["values"][0].native
            made.timestamp_by = subject_of(ssl.DER_cert_to_PEM_cert(
                signer_certificate(counter, certificates).dump()))
    return made


def certificates_of(signed):
    return [c.chosen for c in signed["certificates"] or [] if c.name == "certificate"]


def signer_certificate(signer, certificates):
    sid = signer["sid"]
    if sid.name != "issuer_and_serial_number":
        raise NotAProgram("its signer is named by a key identifier, which Authenticode does not use")
    wanted = sid.chosen
    for certificate in certificates:
        if certificate.issuer == wanted["issuer"] and \
                certificate.serial_number == wanted["serial_number"].native:
            return certificate
    raise NotAProgram("its signature does not carry the signer's certificate")


def osslsigncode_verify(path, *options):
    command = ["osslsigncode", "verify", "-in", str(path), *options]
    # From 2.8 a failed fetch of a revocation list is fatal; this check is of
    # the signature, and it must not depend on a network.
    if "-ignore-cdp" in osslsigncode_help():
        command.append("-ignore-cdp")
    return run_tool(command)


def error_lines(output):
    """osslsigncode's reasons, without its report around them."""
    lines = []
    for line in output.splitlines():
        if re.search(r"error|fail|mismatch", line, re.I) and line.strip() not in lines:
            lines.append(line.strip())
    return lines


def check_integrity(path, signature, work):
    """Whether `path` is what the signer's key signed: osslsigncode's check
    against the certificates the signature carries (and Debian's bundle, for
    a chain that ends in a root the signature leaves out), at the time the
    signer claims, so that an expired certificate says nothing here."""
    anchors = Path(work) / "carried.pem"
    anchors.write_text("".join(signature.certificates) + "\n" + bundle_text())
    options = ["-CAfile", str(anchors), "-TSA-CAfile", str(anchors)]
    when = signature.timestamp or signature.signing_time
    if when is not None:
        options += ["-time", str(int(when.timestamp()))]
    done = osslsigncode_verify(path, *options)
    output = done.stdout + done.stderr
    if done.returncode == 0:
        return Check(True, "the file is what the signer's key signed")
    if "MISMATCH" in output:
        return Check(False, "the file was changed after it was signed (its digest is not the "
                            "one the signature holds)")
    if "signature failure" in output or "bad signature" in output:
        return Check(False, "the signature was not made by the key of the certificate it names")
    return Check(None, "; ".join(error_lines(output)[:3]) or
                 f"osslsigncode exited with {done.returncode}")


def check_trust(path):
    """Whether the signer's chain reaches a root in Debian's CA bundle (and
    the time stamp's chain too), as Windows would want it to reach one of
    its own."""
    done = osslsigncode_verify(path, "-CAfile", str(DEBIAN_CA_BUNDLE), "-TSA-CAfile",
                               str(DEBIAN_CA_BUNDLE))
    if done.returncode == 0:
        return Check(True, "trusted: it reaches a root this machine knows")
    output = done.stdout + done.stderr
    found = re.search(r"Verify error: ?(.+)", output) or \
        re.search(r"Error: Certificate not found in local repository: ?(.+)", output)
    reason = found.group(1).strip() if found else "; ".join(error_lines(output)[:2])
    return Check(False, f"not trusted here: {reason}")


def bundle_text():
    try:
        return DEBIAN_CA_BUNDLE.read_text()
    except OSError:
        return ""


@functools.cache
def osslsigncode_help():
    done = run_tool(["osslsigncode", "verify", "--help"])
    return done.stdout + done.stderr


def described(signer):
    """A signer (anything with a subject and a fingerprint; None: unsigned)
    as the release and the verifier name it."""
    if signer is None:
        return "unsigned"
    return f"signed by {signer.subject} (certificate SHA-256 {signer.fingerprint})"


def described_in(record):
    """The signer a release record names, as described() names a signer."""
    if record.get("signer") is None and record.get("signer_certificate_sha256") is None:
        return "unsigned"
    fingerprint = record.get("signer_certificate_sha256") or "not recorded"
    return f"signed by {record.get('signer')} (certificate SHA-256 {fingerprint})"
