"""usage: site_load.py WORK REQUESTS ARCHIVE_KIB (run by bench/site-load.sh,
inside the sandbox)

Makes a site of five versions in WORK, serves it behind each cache in turn
and prints what the origin sent of what the users got."""
import os
import random
import sys
from pathlib import Path

from cached_site import DROPS_VARY, CachedSite
from fake_release import archive_bytes, arguments, run_process
from site_traffic import INSTALLER_PATH, Traffic, browser, installer

VERSIONS = ["1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0"]
CACHES = [("Varnish, builtin VCL", "varnish", ""), ("Varnish dropping Vary", "varnish", DROPS_VARY),
          ("nginx proxy_cache, the guide's lines", "nginx", "")]
WORKERS = 8
SECONDS = 120


def make_site(work, kib):
    site = work / "site"
    for version in VERSIONS:
        package = work / f"package {version}.zip"
        package.write_bytes(archive_bytes(version, kib * 1024))
        done = run_process(arguments(package, work / "build", version, site=site))
        if done.status != 0:
            sys.exit(f"site-load: the release of {version} failed:\n{done}")
    return site


def users(count):
    """A mix: installers of every version, the newer the more (75 %);
    browsers at the download address (15 %); browsers that download the
    installer and then run it (10 %: two answers each)."""
    pick = random.Random(27)
    made = []
    for number in range(count):
        roll = pick.random()
        if roll < 0.75:
            made.append(installer(pick.choices(VERSIONS, weights=[1, 2, 3, 4, 5])[0]))
        else:
            made.append(browser(number, INSTALLER_PATH) if roll >= 0.9 else browser(number))
    return made


def load(site, work, name, cache, vcl, count):
    stack = CachedSite(site, work, vcl, cache)
    try:
        traffic = Traffic(site, newest={VERSIONS[-1]}, workers=WORKERS)
        traffic.start(users(count), again=False)
        traffic.wait(SECONDS)
        tally = traffic.stop()
        sent = stack.origin_sent()
    finally:
        stack.close()
    got = sum(tally.bytes.values())
    origin = sum(s.bytes for s in sent if 200 <= s.status < 300)
    redirects = sum(1 for s in sent if 300 <= s.status < 400)
    print(f"\n{name}: {tally.answers} answers to {count} users in {tally.seconds:.1f} s "
          f"({WORKERS} connections)")
    print(f"  users got      {got / 2**20:10.1f} MiB of archives and installers "
          f"({tally.bytes['archive'] / 2**20:.1f} + {tally.bytes['installer'] / 2**20:.3f})")
    print(f"  origin sent    {origin / 2**20:10.1f} MiB of them: "
          f"{100 * origin / got if got else 0:.2f} % ({len(sent) - redirects} files)")
    print(f"  wrong answers  {len(tally.wrong):10d}")
    print(f"  failed         {len(tally.failed):10d}")
    print(f"  redirects      {redirects:10d} answered by the origin of {tally.redirects} "
          f"followed: {redirects / tally.seconds:.0f} per second")
    for who, path, what in (tally.wrong + tally.failed)[:5]:
        print(f"    {who} at {path}: {what}")


def main():
    work, count, kib = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    print(f"site-load: {count} users, {len(VERSIONS)} versions, archives of {kib} KiB; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    site = make_site(work, kib)
    for number, (name, cache, vcl) in enumerate(CACHES):
        load(site, work / f"stack-{number}", name, cache, vcl, count)


if __name__ == "__main__":
    main()
