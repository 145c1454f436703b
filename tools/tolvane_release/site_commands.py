"""usage: site.sh SITE COMMAND

Changes which of a download site's versions browsers get, as a release
changes a site: under the site's lock and journal, the whole site checked
first (as scripts/check-site.sh checks it) and refused where damaged, then
only what the command must change (the include, nginx/routes.json,
nginx/versions.json, the newest archive and installer, a removed version's
folder) staged inside the site and renamed into it, in the order that keeps
every installer working. Upload the change with scripts/sync-site.sh.

commands:
  list                   each version, the highest first: the newest,
                         withdrawn or removed, and its signer
  newest VERSION         browsers and the installer link get VERSION: a
                         rollback, or a version whose order SemVer cannot tell;
                         a withdrawn VERSION is offered again
  withdraw VERSION       browsers are no longer offered VERSION; where it was
                         the newest, the highest version not withdrawn is
                         the newest. Its own installers still get its archive
  remove VERSION --yes   VERSION's files leave the site, and its installers
                         get 410 Gone at once; its number and its release.json
                         stay recorded in nginx/versions.json, so that it is
                         never released again

The last version that browsers can get is neither withdrawn nor removed. A
newest without a signature does not follow a signed one unless
--allow-unsigned is given."""
import argparse
import copy
import sys
from pathlib import Path

from tolvane_release import errors, journal, site, site_check, versions
from tolvane_release.errors import ReleaseError, UsageParser, os_error_line, say
from tolvane_release.files import writing

COMMANDS = ("newest", "withdraw", "remove")


class Change:
    """What a command makes of the site: its `state` (site.State), the
    folders it `removes` (below the site), and what it says it did."""

    def __init__(self, state, said, removes=()):
        self.state, self.said, self.removes = state, said, list(removes)


def plan(survey, command, version, allow_unsigned):
    """The Change `command` makes of the surveyed site, or None where the
    site is that way already (and a line saying so)."""
    if version in survey.records.removed:
        if command == "remove":
            return None, f"version {version} is removed already: nothing changed"
        raise ReleaseError(f"version {version} was removed from the site {survey.site}: its "
                           "record stays, its files are gone")
    if version not in survey.versions:
        raise ReleaseError(f"the site {survey.site} has no version {version}; it has "
                           f"{', '.join(versions.ordered(survey.versions)) or 'none'}", 2)
    records = copy.deepcopy(survey.records)
    held, newest = sorted(survey.versions), survey.newest
    if command == "newest":
        if version == newest:
            return None, f"version {version} is the newest already: nothing changed"
        records.withdrawn.discard(version)
        newest, said = version, f"version {version} is the newest (it was {survey.newest})"
        if version in survey.records.withdrawn:
            said += "; it is no longer withdrawn"
        removes = []
    else:
        if command == "withdraw" and version in records.withdrawn:
            return None, f"version {version} is withdrawn already: nothing changed"
        records.withdrawn.add(version)
        said = f"version {version} is withdrawn: browsers are no longer offered it"
        removes = []
        if command == "remove":
            records.withdrawn.discard(version)
            records.removed[version] = survey.versions[version]
            held.remove(version)
            removes = [site.RELEASES / version]
            said = (f"version {version} is removed: its files left the site, its installers get "
                    f"{site.GONE} Gone; its record stays in {versions.RECORDS.as_posix()}")
        if version == newest:
            newest = _next_newest(survey, records, version, command)
            said += f"; version {newest} is the newest"
    _refuse_unsigned_after_signed(survey, newest, allow_unsigned)
    return Change(site.State(held, newest, survey.address, records), said, removes), None


def _next_newest(survey, records, leaving, command):
    """The highest version browsers may still get once `leaving` is
    withdrawn or removed."""
    left = [v for v in survey.versions if v != leaving and v not in records.withdrawn]
    if not left:
        raise ReleaseError(f"version {leaving} is the last version browsers can get, and so "
                           f"is not {command}{'n' if command == 'withdraw' else 'd'}: release "
                           "another version first, or make a withdrawn one the newest (site.sh "
                           "SITE newest VERSION)")
    chosen = versions.highest(left)
    if chosen is None:
        raise ReleaseError(f"which of {', '.join(versions.ordered(left))} comes next after "
                           f"{leaving} cannot be told by SemVer precedence: make one the newest "
                           f"first (site.sh SITE newest VERSION), then {command} {leaving}", 2)
    return chosen


def _refuse_unsigned_after_signed(survey, newest, allow_unsigned):
    if allow_unsigned or newest == survey.newest or survey.newest is None:
        return
    if survey.versions[survey.newest].get("signer") and \
            not survey.versions[newest].get("signer"):
        raise ReleaseError(f"version {newest}'s installer is not signed, and the site's newest "
                           f"({survey.newest}) is: everyone would then download an unsigned "
                           "installer; add --allow-unsigned to make it the newest anyway", 2)


def change(site_dir, survey, made, what):
    """Stages what `made` (a Change) changes in a copy of the site and
    publishes it under the journal. Returns the paths it changed."""
    with journal.Publication(site_dir, what) as publication:
        staged = publication.stage / "site"
        moves = []
        with writing(staged):
            site.copy(site_dir, staged)
            notes = site.stage_state(site_dir, staged, survey, made.state, moves, [])
        site.publish(site_dir, publication, staged, moves, made.removes)
    for note in notes:
        say(note)
    return moves + made.removes


def run(site_dir, command, version, allow_unsigned):
    with journal.locked(site_dir, who="site"):
        journal.recover(site_dir)
        found = site_check.survey(site_dir)
        left = [f for f in found.findings if f.fix != site_check.ANY]
        if left:
            lines = "\n".join(f"  {f}" for f in left)
            raise ReleaseError(f"the site {site_dir} is damaged; nothing was changed "
                               f"(scripts/check-site.sh shows the same):\n{lines}")
        made, unchanged = plan(found, command, version, allow_unsigned)
        if made is None:
            say(unchanged)
            return
        changed = change(site_dir, found, made, f"site.sh {command} {version} in {site_dir}")
    say(made.said)
    say("changed: " + ", ".join(path.as_posix() for path in changed) + f"; upload the site "
        "with scripts/sync-site.sh")


def listed(site_dir):
    """The `list` command's lines."""
    found = site_check.survey(site_dir)
    rows = [("VERSION", "STATE", "SIGNER")]
    records = {**found.records.removed, **found.versions}
    for version in versions.ordered(records):
        record = records[version]
        state = ("removed" if version in found.records.removed else
                 "newest" if version == found.newest else
                 "withdrawn" if version in found.records.withdrawn else "-")
        signer = record.get("signer") or "unsigned"
        if record.get("signer_certificate_sha256"):
            signer += f" (certificate SHA-256 {record['signer_certificate_sha256'][:16]}…)"
        rows.append((version, state, signer))
    width = [max(len(row[i]) for row in rows) for i in range(2)]
    lines = [f"{v:<{width[0]}}  {s:<{width[1]}}  {who}" for v, s, who in rows]
    if found.findings:
        lines.append(f"(the site has {len(found.findings)} finding(s): scripts/check-site.sh "
                     f"{site_dir} names them)")
    return lines


def parse(argv):
    parser = UsageParser(prog="site.sh", description=__doc__.split("\n\n", 1)[1],
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("site", metavar="SITE")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("list")
    for name in COMMANDS:
        command = commands.add_parser(name)
        command.add_argument("version", metavar="VERSION")
        command.add_argument("--allow-unsigned", action="store_true")
        if name == "remove":
            command.add_argument("--yes", action="store_true",
                                 help="remove for good (there is no undo but a copy of the site)")
    return parser.parse_args(argv)


def main(argv=None):
    errors.PROGRAM = "site"
    try:
        args = parse(sys.argv[1:] if argv is None else argv)
        # By its resolved path, as a release locks and changes it.
        site_dir = Path(args.site).resolve()
        if not site_dir.is_dir():
            raise ReleaseError(f"{site_dir}: not a folder", 2)
        if args.command == "list":
            print("\n".join(listed(site_dir)))
            return 0
        if args.command == "remove" and not args.yes:
            raise ReleaseError(f"remove takes version {args.version}'s files out of the site for "
                               "good: add --yes", 2)
        run(site_dir, args.command, args.version, args.allow_unsigned)
        return 0
    except ReleaseError as e:
        say(str(e))
        return e.status
    except OSError as e:  # a file it could not read or write
        say(os_error_line(e))
        return 1
    except KeyboardInterrupt:
        say("interrupted; " + (journal.outcome() if journal.published else "nothing changed"))
        return 130


if __name__ == "__main__":
    sys.exit(main())
