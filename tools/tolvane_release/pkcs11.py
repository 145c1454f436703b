"""A key kept in a PKCS#11 token (a USB token, an HSM, a cloud key
service's PKCS#11 library), which never leaves it: the token signs through
OpenSSL's pkcs11 engine (Debian's libengine-pkcs11-openssl), for osslsigncode
and, once before anything is built, for openssl, which proves that the PIN
opens the token and that the key there is the certificate's.

The PIN is read as every secret is (secret_files) and reaches the engine
through a pipe; a key URI that holds a PIN is refused, since it is a
command-line argument."""
import os
import re
import secrets
import subprocess
import tempfile
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

from tolvane_release import signing
from tolvane_release.errors import ReleaseError, indented
from tolvane_release.secret_files import ask_terminal, read_secret_file, secret_pipe
from tolvane_release.signature import run_tool


@dataclass
class Token:
    module: Path  # the token's PKCS#11 library
    key: str  # an RFC 7512 pkcs11: URI naming the private key
    chain: Path  # the certificate chain in PEM, the signer's own first
    pin: bytes = field(repr=False)  # a secret: never in a repr, a log or a traceback

    def key_options(self):
        return ["-pkcs11module", str(self.module), "-key", self.key, "-certs", str(self.chain)]

    def explain(self, output):
        return explain(output, self)


def check_key_uri(uri):
    """An RFC 7512 URI naming a private key, with no PIN in it."""
    if not uri.startswith("pkcs11:"):
        raise ReleaseError(f"--sign-key must be a pkcs11: URI (RFC 7512) naming the private key, "
                           f"such as 'pkcs11:token=My%20Token;object=My%20Key;type=private', not "
                           f"'{uri}'", 2)
    attributes = re.split(r"[;?&]", uri[len("pkcs11:"):])
    names = {urllib.parse.unquote(a.split("=", 1)[0]).lower() for a in attributes}
    if "pin-value" in names:
        raise ReleaseError("--sign-key holds a pin-value: a PIN does not go on a command line; "
                           "give it in --sign-password-file FILE, or type it when asked", 2)


def read_pin(pin_file, key):
    if pin_file:
        return read_secret_file(pin_file, "the PIN file")
    pin = ask_terminal(f"PIN of the token that holds {key}: ")
    if pin is None:
        raise ReleaseError("the token's PIN: give --sign-password-file FILE (a file only you can "
                           "read), or run the release at a terminal, which asks for it", 2)
    return pin


def check_token(module, key, certificate_file, pin_file, timestamp_url):
    """The token and its certificate, fit to sign now, before anything is
    built: (Signer, Token)."""
    module = Path(module)
    if not module.is_file():
        raise ReleaseError(f"the token's PKCS#11 library {module} is not a file "
                           "(--sign-pkcs11-module)", 2)
    check_key_uri(key)
    signer, leaf = signing.check_certificate_file(certificate_file, timestamp_url)
    token = Token(module.absolute(), key, Path(certificate_file).absolute(),
                  read_pin(pin_file, key))
    prove(token, leaf)
    return signer, token


def engine_run(token, options, files, work):
    """`openssl OPTIONS -passin fd:N FILES`, OPTIONS naming the pkcs11
    engine, which loads the token's library."""
    environment = dict(os.environ, PKCS11_MODULE_PATH=str(token.module))
    with secret_pipe(token.pin) as fd:
        return run_tool(["openssl", *options, "-passin", f"fd:{fd}", *files], pass_fds=(fd,),
                        cwd=work, env=environment, stdin=subprocess.DEVNULL)


def prove(token, certificate_pem):
    """The token signs a few random bytes with the key, and the signature
    verifies with the certificate's public key: the PIN is right, the key is
    there, and it is the certificate's. A wrong PIN costs the token one try
    here, and nothing is built."""
    with tempfile.TemporaryDirectory() as work:
        data, signed, public = (Path(work) / name for name in ("data", "signed", "public.pem"))
        data.write_bytes(secrets.token_bytes(32))
        done = engine_run(token, ["dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                                  "-sign", token.key, "-out", str(signed)], [str(data)], work)
        if done.returncode != 0 or not signed.is_file():
            raise ReleaseError(f"cannot sign with the token: {explain_or_log(done, token)}")
        public.write_text(run_tool(["openssl", "x509", "-pubkey", "-noout"],
                                   input=certificate_pem).stdout)
        checked = run_tool(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature",
                            str(signed), str(data)])
        if checked.returncode != 0:
            raise ReleaseError(f"the key {token.key} in the token is not the key of the "
                               f"certificate {token.chain} (a signature by it does not verify "
                               "with the certificate's public key): name the certificate of "
                               "that key, or the key of that certificate", 2)


def explain(output, token):
    """What the engine's and the token's complaints mean, or None."""
    if "PIN_INCORRECT" in output or "PIN incorrect" in output:
        return ("the token refused the PIN (wrong PIN). Nothing was built or published; a token "
                "locks itself after a few wrong PINs, so check the PIN before trying again")
    if "PIN_LOCKED" in output or "PIN locked" in output:
        return "the token's PIN is locked: unlock it with the token's own tools"
    if "object not found" in output or "private key was not found" in output:
        return (f"the token has no private key at {token.key} (or the PIN does not show it): "
                f"list its keys with  pkcs11-tool --module '{token.module}' --login "
                "--list-objects --type privkey")
    if re.search(r"bad engine id|engine.*(not found|could not load|dso)", output, re.I):
        return ("OpenSSL's pkcs11 engine does not load: bash scripts/setup.sh sign installs "
                "Debian's libengine-pkcs11-openssl")
    if re.search(r"(unable to|cannot|could not) (load|initiali[sz]e).*module|C_Initialize", output,
                 re.I):
        return f"the PKCS#11 library {token.module} does not load or start"
    return None


def explain_or_log(done, token):
    output = done.stdout + done.stderr
    return explain(output, token) or f"openssl exited with {done.returncode}:\n" + \
        indented(output, 15)
