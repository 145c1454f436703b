"""What a folder holds, as the tests compare it."""
import os
import stat


def tree(folder):
    """{relative path: bytes, or None for a folder} below `folder`."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder)] = None
        for f in files:
            path = os.path.join(root, f)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def is_readonly(path):
    # Wine keeps the read-only attribute as missing write bits; root ignores
    # them, so look at the bits rather than at os.access.
    return not os.stat(path).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH)
