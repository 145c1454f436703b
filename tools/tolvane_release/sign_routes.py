"""The ways an installer gets its signature: a .pfx, a key in a PKCS#11
token, a signing command (a cloud key service's or a CA's tool), or a file
signed on another machine. Each is checked as far as it can be before
anything is built, makes the signed installer from the unsigned build, and
then goes through the same check (signing.check_signed) before anything is
published."""
import math
import os
import shlex
import shutil
import signal
import subprocess
from pathlib import Path

from tolvane_release import pe, pkcs11, signing
from tolvane_release.errors import ReleaseError, indented, say

DEFAULT_SIGN_TIMEOUT = 600
ROUTES = ("--sign", "--sign-pkcs11-module", "--sign-command", "--signed-installer")
# The options that go with a way of signing, and the ways they go with.
GOES_WITH = {"--sign-password-file": ("--sign", "--sign-pkcs11-module"),
             "--sign-key": ("--sign-pkcs11-module",),
             "--sign-cert": ("--sign-pkcs11-module", "--sign-command", "--signed-installer"),
             "--sign-timeout": ("--sign-command",),
             "--timestamp-url": ROUTES}
# What the version resource names, compared between a file signed elsewhere
# and this release's build before their bytes are.
SETTINGS = {"FileVersion": "version", "DownloadURL": "address", "ArchiveSHA256": "archive SHA-256",
            "SourceCommit": "commit", "SourceTree": "sources"}


def add_options(parser):
    parser.add_argument("--sign", metavar="CERT.pfx", help="sign with this certificate and its key")
    parser.add_argument("--sign-password-file", metavar="FILE",
                        help="the .pfx's password or the token's PIN: the whole file (one trailing "
                             "line end and a UTF-8 byte order mark removed), readable by its "
                             "owner alone; without it a token's PIN is asked at the terminal")
    parser.add_argument("--sign-pkcs11-module", metavar="LIB",
                        help="sign with a key in a PKCS#11 token: the token's PKCS#11 library "
                             "(with --sign-key and --sign-cert)")
    parser.add_argument("--sign-key", metavar="URI",
                        help="the token's private key, as an RFC 7512 pkcs11: URI "
                             "('pkcs11:token=…;object=…;type=private')")
    parser.add_argument("--sign-cert", metavar="FILE",
                        help="the signer's certificate and then its CA certificates, in PEM: "
                             "needed with a token (many hold only the key); with --sign-command "
                             "or --signed-installer, the signer they must sign as and its chain")
    parser.add_argument("--sign-command", metavar="PROGRAM",
                        help="sign by running PROGRAM (split into words as a shell would, run "
                             "without one) with the unsigned installer's path and the path to "
                             "write the signed one to as its last two arguments")
    parser.add_argument("--sign-timeout", metavar="SECONDS",
                        help=f"the signing command's time limit (default {DEFAULT_SIGN_TIMEOUT})")
    parser.add_argument("--signed-installer", metavar="FILE",
                        help="publish FILE, this release's installer signed on another machine: "
                             "only when it is, without its signature, byte for byte what this "
                             "release builds, and carries one signature")


def positive_seconds(where, text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise ReleaseError(f"{where} must be a positive number of seconds, not '{text}'", 2)
    return seconds


def route_of(args):
    """The route the options name (None: unsigned), the options checked
    together; nothing is read yet."""
    chosen = [(option, make) for option, value, make in (
        ("--sign", args.sign, PfxRoute),
        ("--sign-pkcs11-module", args.sign_pkcs11_module, TokenRoute),
        ("--sign-command", args.sign_command, CommandRoute),
        ("--signed-installer", args.signed_installer, ElsewhereRoute)) if value]
    if len(chosen) > 1:
        raise ReleaseError(f"{' and '.join(option for option, _ in chosen)}: an installer is "
                           "signed in one way", 2)
    option, make = chosen[0] if chosen else (None, None)
    for other, value in (("--sign-password-file", args.sign_password_file),
                         ("--sign-key", args.sign_key), ("--sign-cert", args.sign_cert),
                         ("--sign-timeout", args.sign_timeout),
                         ("--timestamp-url", args.timestamp_url)):
        if value is not None and option not in GOES_WITH[other]:
            raise ReleaseError(f"{other} goes with {' or '.join(GOES_WITH[other])}", 2)
    return make(args) if make else None


class PfxRoute:
    """A .pfx that holds the key: only a test certificate now, since a
    publicly trusted code-signing key is kept in hardware."""
    kind = "pfx"

    def __init__(self, args):
        if not args.sign_password_file:
            raise ReleaseError("--sign needs --sign-password-file FILE (the password is read "
                               "from a file only)", 2)
        self.args, self.signer, self.password = args, None, None

    def check(self):
        self.signer, self.password = signing.check_signer(self.args.sign,
                                                          self.args.sign_password_file,
                                                          self.args.timestamp_url)

    def describe(self):
        return f"with {self.args.sign}"

    def secret_files(self):
        return [self.args.sign_password_file, self.args.sign]

    def sign(self, unsigned, signed, work, description, timeout):
        signing.osslsigncode_sign(["-pkcs12", str(self.args.sign)], self.password, unsigned,
                                  signed, description, self.args.timestamp_url, timeout)


class TokenRoute:
    """A key in a PKCS#11 token, signed with through osslsigncode."""
    kind = "pkcs11"

    def __init__(self, args):
        if not args.sign_key:
            raise ReleaseError("--sign-pkcs11-module needs --sign-key URI: the token's private "
                               "key, as a pkcs11: URI", 2)
        pkcs11.check_key_uri(args.sign_key)
        if not args.sign_cert:
            raise ReleaseError("--sign-pkcs11-module needs --sign-cert FILE: the signer's "
                               "certificate and its CA certificates, in PEM", 2)
        self.args, self.signer, self.token = args, None, None

    def check(self):
        self.signer, self.token = pkcs11.check_token(
            self.args.sign_pkcs11_module, self.args.sign_key, self.args.sign_cert,
            self.args.sign_password_file, self.args.timestamp_url)

    def describe(self):
        return f"with the key {self.args.sign_key} in a PKCS#11 token"

    def secret_files(self):
        return [self.args.sign_password_file] if self.args.sign_password_file else []

    def sign(self, unsigned, signed, work, description, timeout):
        signing.osslsigncode_sign(self.token.key_options(), self.token.pin, unsigned, signed,
                                  description, self.args.timestamp_url, timeout,
                                  explain=self.token.explain)


def expected_signer(args):
    """The signer --sign-cert names, for the routes where it is optional."""
    return signing.check_certificate_file(args.sign_cert, args.timestamp_url)[0] \
        if args.sign_cert else None


class CommandRoute:
    """A program of the maker's that signs a file: a cloud key service's or
    a CA's signing tool, or a script around one."""
    kind = "command"

    def __init__(self, args):
        try:
            self.command = shlex.split(args.sign_command)
        except ValueError as e:
            raise ReleaseError(f"--sign-command '{args.sign_command}' cannot be split into words: "
                               f"{e}", 2)
        if not self.command:
            raise ReleaseError("--sign-command is empty", 2)
        self.timeout = positive_seconds("--sign-timeout", args.sign_timeout) \
            if args.sign_timeout is not None else float(DEFAULT_SIGN_TIMEOUT)
        self.args, self.signer = args, None

    def check(self):
        program = self.command[0]
        if shutil.which(program) is None:
            raise ReleaseError(f"the signing command's program {program} is not found, or not "
                               "executable (--sign-command)", 2)
        self.signer = expected_signer(self.args)

    def describe(self):
        return f"by the signing command {shlex.join(self.command)}"

    def secret_files(self):
        return []

    def sign(self, unsigned, signed, work, description, timeout):
        given = Path(work) / "to-sign" / Path(signed).name
        given.parent.mkdir(exist_ok=True)
        shutil.copyfile(unsigned, given)  # the command never touches the build itself
        Path(signed).unlink(missing_ok=True)
        command = [*self.command, str(given), str(signed)]
        status, output = run_bounded(command, self.timeout, dict(
            os.environ, TOLVANE_SIGN_DESCRIPTION=description,
            TOLVANE_TIMESTAMP_URL=self.args.timestamp_url or ""))
        shown = f":\n{indented(output, 30)}" if output.strip() else " (it wrote nothing)"
        if status is None:
            raise ReleaseError(f"the signing command did not end within {self.timeout:g} s "
                               f"(--sign-timeout); it was stopped{shown}")
        if status != 0:
            raise ReleaseError(f"the signing command failed with exit status {status}{shown}")
        if not Path(signed).is_file():
            raise ReleaseError(f"the signing command ended well but wrote no {signed}: it must "
                               f"write the signed installer to its last argument{shown}")


def run_bounded(command, timeout, environment):
    """(exit status, or None when stopped at `timeout`; its output). The
    command runs in a process group of its own, all of which is stopped at
    the limit: a script's children too."""
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=environment,
                                   start_new_session=True)
    except OSError as e:
        raise ReleaseError(f"the signing command cannot be started: {e.strerror}")
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, stop_group(process)
    except BaseException:
        stop_group(process)
        raise


def stop_group(process):
    """Kills the process's group and returns what it wrote."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        output, _ = process.communicate(timeout=5)
    except subprocess.TimeoutExpired:  # a child that left the group holds the pipe
        output = b""
    return (output or b"").decode("utf-8", "replace")


class ElsewhereRoute:
    """An installer signed on another machine (signtool and a USB token on
    Windows, say): published only when, without its signature, it is what
    this release builds."""
    kind = "elsewhere"

    def __init__(self, args):
        self.file, self.args, self.signer = Path(args.signed_installer), args, None

    def check(self):
        if not self.file.is_file():
            raise ReleaseError(f"the signed installer {self.file} is not a file "
                               "(--signed-installer)", 2)
        read = signing.read_one_signature(self.file)
        self.signer = expected_signer(self.args)
        if self.signer is None:
            self.signer = signing.Signer(read.subject, read.fingerprint)
        elif read.fingerprint != self.signer.fingerprint:
            raise ReleaseError(f"{self.file} is signed by {read.subject} (certificate SHA-256 "
                               f"{read.fingerprint}), not by the certificate of --sign-cert "
                               f"({self.signer.subject}, {self.signer.fingerprint})", 2)

    def describe(self):
        return f"on another machine ({self.file})"

    def secret_files(self):
        return []

    def sign(self, unsigned, signed, work, description, timeout):
        theirs = pe.read_program(self.file.read_bytes()).strings
        ours = pe.read_program(Path(unsigned).read_bytes()).strings
        differences = [f"{label}: {self.file.name} says {theirs.get(key, 'nothing')}, this "
                       f"release {ours.get(key, 'nothing')}"
                       for key, label in SETTINGS.items() if theirs.get(key) != ours.get(key)]
        if differences:
            raise ReleaseError(f"{self.file} was not built by this release (other settings or "
                               "sources): sign the installer this release builds (release with "
                               "--output first, then sign that file):\n" +
                               indented("\n".join(differences)))
        shutil.copyfile(self.file, signed)


def sign_and_check(route, unsigned, signed, work, description, timestamp_timeout):
    """The signed installer at `signed`, made by `route` and checked:
    returns its signature as the verifier reads it."""
    route.sign(unsigned, signed, work, description, timestamp_timeout)
    read = signing.check_signed(signed, unsigned, work, route.args.timestamp_url, route.signer)
    if route.signer is None:
        say(f"signed by {read.subject} (certificate SHA-256 {read.fingerprint})")
    return read
