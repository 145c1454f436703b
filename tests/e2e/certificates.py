"""Certificates for the tests, all issued by the sandbox's test CA (its
ca.pem and ca.key in TOLVANE_SANDBOX) unless told otherwise: server
certificates for the download server (another host name, expired, untrusted),
the maker's code-signing certificate, and the time-stamping authority's."""
import datetime
import os
import subprocess
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from project import SOURCE

TEST_HOSTS = ("download.tolvane.test", "mirror.tolvane.test", "other.tolvane.test",
              "proxy.tolvane.test")


def make_server_certificates(sandbox_dir, out_dir):
    """Server certificates for the tests, as {name: (certificate, key)}:
      hosts      every test host, signed by the sandbox's CA (trusted)
      wrong-host other.tolvane.test only, trusted CA
      expired    every test host, trusted CA, expired yesterday
      untrusted  every test host, signed by a CA that nobody trusts
    """
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    ca_key = serialization.load_pem_private_key(Path(sandbox_dir, "ca.key").read_bytes(), None)
    ca_cert = x509.load_pem_x509_certificate(Path(sandbox_dir, "ca.pem").read_bytes())
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def issue(subject_key, subject, hosts, issuer_cert, issuer_key, not_before, not_after):
        builder = (x509.CertificateBuilder()
                   .subject_name(name(subject))
                   .issuer_name(issuer_cert.subject if issuer_cert else name(subject))
                   .public_key(subject_key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(not_before)
                   .not_valid_after(not_after))
        if hosts:
            builder = (builder
                       .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in hosts]),
                                      critical=False)
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                      critical=False)
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None),
                                      critical=True))
        else:
            builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None),
                                            critical=True)
        return builder.sign(issuer_key, hashes.SHA256())

    def save(label, cert, key):
        pem, key_path = out_dir / f"{label}.pem", out_dir / f"{label}.key"
        pem.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return str(pem), str(key_path)

    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue_ca = issue(rogue_key, "Rogue Test CA", None, None, rogue_key, now - day, now + 3 * day)
    made = {}
    for label, hosts, issuer, issuer_key, start, end in (
            ("hosts", TEST_HOSTS, ca_cert, ca_key, now - day, now + 3 * day),
            ("wrong-host", ("other.tolvane.test",), ca_cert, ca_key, now - day, now + 3 * day),
            ("expired", TEST_HOSTS, ca_cert, ca_key, now - 30 * day, now - day),
            ("untrusted", TEST_HOSTS, rogue_ca, rogue_key, now - day, now + 3 * day)):
        key = ec.generate_private_key(ec.SECP256R1())
        made[label] = save(label, issue(key, hosts[0], hosts, issuer, issuer_key, start, end), key)
    return made


def issue_with_openssl(sandbox_dir, folder, name, subject, extensions):
    """A new RSA key and a certificate for `subject` with the openssl
    extension lines `extensions`, issued by the sandbox's CA: writes
    folder/NAME.key and folder/NAME.pem and returns (certificate, key)."""
    ca = Path(sandbox_dir)
    folder.mkdir(parents=True, exist_ok=True)
    key, cert, request = folder / f"{name}.key", folder / f"{name}.pem", folder / f"{name}.csr"
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", request, "-subj", subject], check=True, capture_output=True)
    (folder / f"{name}.ext").write_text("".join(line + "\n" for line in extensions))
    subprocess.run(["openssl", "x509", "-req", "-sha256", "-days", "3", "-in", request,
                    "-CA", ca / "ca.pem", "-CAkey", ca / "ca.key", "-CAcreateserial",
                    "-out", cert, "-extfile", folder / f"{name}.ext"], check=True, capture_output=True)
    return cert, key


def make_signing_certificate(sandbox_dir, folder, password, usage="codeSigning", valid=(-1, 3),
                             password_text=None, self_signed=False):
    """A PKCS#12 file with a new RSA key and a certificate for `usage`, issued
    by the run's CA (or by itself) and valid from `valid[0]` to `valid[1]`
    days from now, and a file with its password (`password_text` as bytes, or
    the password and a line feed): (maker.pfx, password.txt). Every call makes
    a new key: two certificates of the same subject, told apart only by their
    fingerprints."""
    folder.mkdir(parents=True, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if self_signed:
        ca_key, ca_cert = key, None
    else:
        ca_key = serialization.load_pem_private_key(Path(sandbox_dir, "ca.key").read_bytes(), None)
        ca_cert = x509.load_pem_x509_certificate(Path(sandbox_dir, "ca.pem").read_bytes())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tolvane Maker Test"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tolvane")])
    now = datetime.datetime.now(datetime.timezone.utc)
    usages = {"codeSigning": ExtendedKeyUsageOID.CODE_SIGNING,
              "serverAuth": ExtendedKeyUsageOID.SERVER_AUTH}
    cert = (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(ca_cert.subject if ca_cert else subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=valid[0]))
            .not_valid_after(now + datetime.timedelta(days=valid[1]))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                         False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([usages[usage]]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pfx, password_file = folder / "maker.pfx", folder / "password.txt"
    pfx.write_bytes(pkcs12.serialize_key_and_certificates(
        b"maker", key, cert, [ca_cert] if ca_cert else None,
        serialization.BestAvailableEncryption(password.encode("utf-8"))))
    password_file.write_bytes(password_text if password_text is not None
                              else (password + "\n").encode("utf-8"))
    password_file.chmod(0o600)  # as the release wants a secret's file
    return pfx, password_file


def with_empty_password(pfx, password_file, folder):
    """The key and certificates of `pfx` in a new PKCS#12 file made by openssl
    with an empty password, and an empty password file."""
    folder.mkdir(parents=True, exist_ok=True)
    opened = folder / "opened.pem"  # read twice by -export: for the key, then the certificates
    subprocess.run(["openssl", "pkcs12", "-in", pfx, "-passin", f"file:{password_file}", "-nodes",
                    "-out", opened], check=True, capture_output=True)
    empty_pfx, empty_file = folder / "empty-password.pfx", folder / "empty-password.txt"
    subprocess.run(["openssl", "pkcs12", "-export", "-in", opened, "-passout", "pass:", "-out",
                    empty_pfx], check=True, capture_output=True)
    empty_file.write_bytes(b"")
    empty_file.chmod(0o600)
    return empty_pfx, empty_file


def guide_commands(marker):
    """The commands of the first ```sh block after `marker` in the maker's
    guide."""
    guide = (SOURCE / "docs" / "releasing.md").read_text()
    after = guide[guide.index(marker):]
    start = after.index("```sh\n") + 6
    return after[start:after.index("\n```", start)]


# The guide's test token: where its commands put it, and its key.
TOKEN_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_KEY = "pkcs11:token=Tolvane%20Test%20Token;object=Tolvane%20Test%20Key;type=private"
TOKEN_PIN = "a test PIN"


def guide_signing(home, token=False):
    """Runs the guide's commands that make a test CA and a code-signing
    certificate (and, with `token`, a SoftHSM token with a key made inside
    it and a certificate of that CA) as a maker would, with `home` as the
    home folder: returns the folder they made, ~/tolvane-signing."""
    commands = guide_commands("**A test certificate**")
    if token:
        commands += "\n" + guide_commands("**A test token**")
    home.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=home,
                          env={**os.environ, "HOME": str(home)}, capture_output=True, text=True)
    assert done.returncode == 0, commands + done.stderr
    return home / "tolvane-signing"


def token_signing(folder, pin_file=None):
    """The release's options and environment that sign with the guide's
    test token in `folder`: (options, environment)."""
    options = ["--sign-pkcs11-module", TOKEN_MODULE, "--sign-key", TOKEN_KEY,
               "--sign-cert", folder / "token-chain.pem",
               "--sign-password-file", pin_file or folder / "token-pin.txt"]
    return options, {"SOFTHSM2_CONF": str(folder / "softhsm2.conf")}
