"""The maker's release: from an application folder (or a ready package) and
the address it will be served from, a package archive and an installer pinned
to it, checked before anything is built, signed, verified, installed once
under Wine, and published all at once or not at all.

Run it as `bash scripts/release.sh` (see `--help`)."""
