"""Publishing as a package manager does: one release at a time, files
staged on the target's own file system, a journal beside the target that
says what is being published and which renames remain, renames with every
signal held back until they are over, and a rollback judged from the files
themselves.

Beside an output or a site PLACE, named from its resolved path (a symlink
to PLACE and PLACE itself are one place):

    .PLACE.release-lock      held (flock) from the first look at PLACE to the
                             end of publishing; names the holder's pid
    .PLACE.release-journal   while a release stages or publishes: what, where
                             its stage is, each rename and where the file it
                             replaces is kept aside, and whether the renames
                             go forward or are being undone

and inside it, PLACE/.release-stage: the stage, on PLACE's own file system
even where PLACE is a mount point of its own, so that no rename into PLACE
crosses devices. Releases of a site once staged beside it
(.PLACE.release-stage), a new site renamed into place whole: a journal of
theirs is recovered as any other.

The journal's states follow dpkg's: "staging" (nothing renamed yet: the next
release removes the stage), "publishing" (the stage is whole and checked:
the next release does the renames that remain) and "undoing" (the next
release undoes the renames that were done). A journal is a file that anyone
may have left or edited: the next release acts on it only where it names
this place's own stage and paths inside PLACE or that stage."""
import contextlib
import fcntl
import json
import os
import shutil
import signal
from pathlib import Path

from tolvane_release.errors import ReleaseError, say
from tolvane_release.files import writing

# What this run has published, for its last line.
published = []


def outcome():
    """The release's last line: what it published, or that it published
    nothing."""
    if not published:
        return "nothing published"
    return "published: " + "; ".join(published)


STAGE = ".release-stage"
STATES = ("staging", "publishing", "undoing")


def beside(place, what):
    """The lock or the journal of `place`, named from its resolved path."""
    place = Path(place).resolve()
    return place.parent / f".{place.name}.release-{what}"


def stage_of(place):
    """The release's own stage in `place`: the one folder a release fills
    before renaming, and the only one recovery removes (besides the earlier
    one, earlier_stage_of)."""
    return Path(place).resolve() / STAGE


def earlier_stage_of(place):
    """Where releases of a site staged before the stage moved into it."""
    return beside(place, "stage")


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the release is, as Ctrl-C is."""


def busy_line(place, pid, holder):
    """Why `place` cannot be changed or uploaded now: `holder` (pid `pid`)
    holds its lock."""
    if holder == "sync-site":
        return f"{place} is being uploaded by scripts/sync-site.sh (pid {pid})"
    if holder == "site":
        return f"{place} is being changed by scripts/site.sh (pid {pid})"
    return f"another release into {place} is running (pid {pid})"


@contextlib.contextmanager
def locked(place, build_dir=None, who="release"):
    """One release (or `who`) at a time into `place` and in `build_dir`
    (if any): a second stops at once, naming the first's pid. SIGTERM and
    SIGHUP become Interrupted meanwhile, so that they clean up as Ctrl-C
    does."""
    with contextlib.ExitStack() as held:
        held.enter_context(hold(beside(place, "lock"), who,
                                lambda pid, holder: busy_line(place, pid, holder)))
        if build_dir is not None:
            held.enter_context(_build_lock(build_dir))
        held.enter_context(_signals_raise())
        yield


def _build_lock(build_dir):
    return hold(Path(build_dir) / "release.lock", "release",
                lambda pid, holder: f"another release is using the build folder {build_dir} "
                                    f"(pid {pid})")


@contextlib.contextmanager
def hold(path, who, busy):
    """An exclusive flock on `path` for the block, the file naming our pid
    and `who`; where another holds it, a ReleaseError with busy(its pid, its
    who)."""
    with writing(path):
        path.parent.mkdir(parents=True, exist_ok=True)
    while True:
        with writing(path):
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pid, _, holder = os.pread(fd, 64, 0).decode(errors="replace").partition(" ")
            os.close(fd)
            raise ReleaseError(busy(pid.strip() or "unknown", holder.strip()))
        # The holder before may have removed the file between our open and
        # our lock: then the lock is on a file no one else will find.
        try:
            if os.stat(path).st_ino == os.fstat(fd).st_ino:
                break
        except FileNotFoundError:
            pass
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()} {who}\n".encode(), 0)
        yield
    finally:
        # Removed while still held, so that whoever opens it next makes a new one.
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(fd)


@contextlib.contextmanager
def _signals_raise():
    def interrupt(number, frame):
        raise Interrupted(signal.Signals(number).name)

    with _handlers(interrupt, (signal.SIGTERM, signal.SIGHUP)):
        yield


@contextlib.contextmanager
def _handlers(handler, numbers):
    try:
        previous = {number: signal.signal(number, handler) for number in numbers}
    except ValueError:  # not the main thread: signals go elsewhere
        yield
        return
    try:
        yield
    finally:
        for number, before in previous.items():
            signal.signal(number, before)


@contextlib.contextmanager
def signals_held():
    """Ctrl-C, SIGTERM and SIGHUP wait until the block is over, and then
    take effect as they would have."""
    caught = []
    with _handlers(lambda number, frame: caught.append(number),
                   (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
        yield
    if caught:
        signal.raise_signal(caught[0])


def fsync(path):
    """Writes `path` (a file, or a folder's entries) through to the disk."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if Path(path).is_dir() else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_trees(paths):
    """Each of `paths` with everything in it, and the folders that hold
    them, written through to the disk, each once."""
    done = set()
    for path in map(Path, paths):
        items = [path, *(path.rglob("*") if path.is_dir() and not path.is_symlink() else ())]
        for item in [*items, path.parent]:
            if item not in done and not item.is_symlink():
                done.add(item)
                fsync(item)


class Publication:
    """One release into `place` (an output or a site, an existing folder,
    given by its resolved path): `what` it publishes (for messages), and its
    `stage` (stage_of), which the caller fills. Entered: the journal says
    "staging"; left without publish() succeeding: the stage and the journal
    are removed."""

    def __init__(self, place, what):
        self.place, self.what, self.stage = Path(place), what, stage_of(place)
        self.journal = beside(place, "journal")
        self.handed_on = False  # the journal left for the next release

    def __enter__(self):
        recover(self.place)  # a journal is never overwritten
        _write(self.journal, {"state": "staging", "what": self.what, "stage": str(self.stage)})
        with writing(self.stage):
            shutil.rmtree(self.stage, ignore_errors=True)
            self.stage.mkdir(parents=True)
        return self

    def __exit__(self, *exception):
        if not self.handed_on:
            shutil.rmtree(self.stage, ignore_errors=True)
            self.journal.unlink(missing_ok=True)

    def publish(self, moves, removals=()):
        """Renames each (staged, target) of `moves` in turn; an earlier file
        at a target is kept aside (a hard link) until the end. Then each of
        `removals` (folders in the place) is renamed into the stage, which
        goes once all is published. Any exception before the last rename is
        over, an interruption injected between two of them included, undoes
        every rename done, judged from the files."""
        moves = [(Path(staged), Path(target)) for staged, target in moves]
        with signals_held():
            steps = self._prepare(moves) + self._prepare_removals(removals)
            _write(self.journal, {"state": "publishing", "what": self.what,
                                  "stage": str(self.stage), "steps": steps})
            try:
                for step in steps:
                    os.replace(step["staged"], step["target"])
                for folder in _folders(steps):
                    fsync(folder)
            except BaseException as e:
                self._undo(steps, e)
                raise
            published.append(self.what)
            shutil.rmtree(self.stage, ignore_errors=True)
            self.journal.unlink()
            fsync(self.journal.parent)

    def _prepare(self, moves):
        aside = self.stage / ".aside"
        steps = []
        with writing(aside):
            aside.mkdir()
            for number, (staged, target) in enumerate(moves):
                kept = None
                if target.is_dir() and not target.is_symlink():
                    raise ReleaseError(f"{target} is in the way: a folder where the release puts "
                                       "a file or a new folder")
                if os.path.lexists(target):
                    kept = aside / str(number)
                    try:
                        os.link(target, kept, follow_symlinks=False)
                    except OSError:  # a file system without hard links
                        shutil.copy2(target, kept, follow_symlinks=False)
                steps.append({"staged": str(staged), "target": str(target),
                              "aside": None if kept is None else str(kept)})
            fsync_trees([staged for staged, _ in moves] + [aside])
        return steps

    def _prepare_removals(self, removals):
        gone = self.stage / ".removed"
        with writing(gone):
            gone.mkdir()
            fsync(gone.parent)
        # Renamed out like a file published, the other way: "staged" is the
        # path in the place, done once it is gone.
        return [{"staged": str(path), "target": str(gone / str(number)), "aside": None,
                 "removes": True} for number, path in enumerate(map(Path, removals))]

    def _undo(self, steps, cause):
        _write(self.journal, {"state": "undoing", "what": self.what, "stage": str(self.stage),
                              "steps": steps})
        try:
            undo(steps)
        except OSError as e:
            self.handed_on = True
            published.append(f"part of {self.what}, until the next release into {self.place} "
                             "undoes it")
            raise ReleaseError(f"cannot publish {self.what} ({_reason(cause)}), and cannot undo "
                               f"what was renamed ({e.filename or ''}: {e.strerror}): the next "
                               f"release into {self.place} undoes it ({self.journal})") from cause
        shutil.rmtree(self.stage, ignore_errors=True)
        self.journal.unlink()
        if isinstance(cause, OSError):
            raise ReleaseError(f"cannot publish {self.what}: {_reason(cause)}; everything renamed "
                               "is back as it was") from cause


def _folders(steps):
    """The folders whose entries the renames of `steps` change."""
    return {Path(step[end]).parent for step in steps
            for end in ("staged", "target") if end == "target" or step.get("removes")}


def _reason(e):
    if isinstance(e, OSError):
        return f"{e.filename}: {e.strerror}" if e.filename else str(e.strerror or e)
    return type(e).__name__


def undo(steps):
    """Puts back what the renames of `steps` that were done replaced, the
    last first. Whether one was done is read from the files: its staged name
    is gone; and once undone, the file kept aside is back (or the new one
    gone back into the stage where there was none)."""
    for step in reversed(steps):
        staged, target, kept = step["staged"], step["target"], step["aside"]
        if os.path.lexists(staged):
            continue
        if kept is not None:
            if os.path.lexists(kept):
                os.replace(kept, target)
        elif os.path.lexists(target):
            os.replace(target, staged)
    for folder in _folders(steps):
        fsync(folder)


class UnusableJournal(ReleaseError):
    """A journal that the release does not act on, and what to do instead:
    the same line for the release and for scripts/check-site.sh."""

    def __init__(self, path, place, why):
        self.path = path
        self.what = (f"{why}: no release acts on this journal; inspect {place} "
                     "(scripts/check-site.sh for a site), then remove the journal")
        super().__init__(f"{path}: {self.what}")


def read_journal(place):
    """The journal of an interrupted release into `place` (resolved), None
    when there is none; UnusableJournal when it cannot be read, is in an
    unknown state, or names any path but this place's own stage and paths
    inside `place` or that stage."""
    place = Path(place).resolve()
    journal = beside(place, "journal")
    if not os.path.lexists(journal):
        return None
    try:
        record = json.loads(journal.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        why = f"cannot be read ({e.strerror})" if isinstance(e, OSError) else "is damaged"
        raise UnusableJournal(journal, place, f"the journal of an interrupted release {why}")
    if not isinstance(record, dict) or record.get("state") not in STATES or \
            not isinstance(record.get("what"), str):
        state = record.get("state") if isinstance(record, dict) else None
        raise UnusableJournal(journal, place, "the journal of an interrupted release is in a "
                              f"state no release writes ({state!r})")
    stage, earlier = stage_of(place), earlier_stage_of(place)
    if record.get("stage") not in (str(stage), str(earlier)):
        raise UnusableJournal(journal, place, "the journal names the stage "
                              f"{record.get('stage')!r}, not this release's own ({stage})")
    stage = Path(record["stage"])
    steps = record.get("steps", [])
    if not isinstance(steps, list) or (steps and record["state"] == "staging"):
        raise UnusableJournal(journal, place, "the journal's renames are not a release's")
    for step in steps:
        try:
            if step.get("removes") is True:
                _within(step["staged"], place, but_not=stage)
                _within(step["target"], stage)
            elif stage == earlier and step["target"] == str(place) and len(steps) == 1:
                _within(step["staged"], stage)  # a new site, renamed into place whole
            else:
                _within(step["staged"], stage)
                _within(step["target"], place, but_not=stage)
            if step["aside"] is not None:
                _within(step["aside"], stage)
        except (AttributeError, KeyError, TypeError, ValueError) as e:
            raise UnusableJournal(journal, place, f"the journal names a rename that is not a "
                                  f"release's ({e})")
    return record


def _within(text, folder, but_not=None):
    """ValueError unless `text` is a plain absolute path below `folder` (not
    `folder` itself), and not `but_not` or below it, also once the links in
    its folders are followed."""
    if not isinstance(text, str) or not text.startswith("/") or \
            any(part in (".", "..") for part in text.split("/")):
        raise ValueError(f"{text!r} is not a plain absolute path")
    path = Path(text)
    for checked in (path, Path(os.path.realpath(path.parent)) / path.name):
        if folder not in checked.parents:
            raise ValueError(f"{text} is not inside {folder}")
        if but_not is not None and (checked == but_not or but_not in checked.parents):
            raise ValueError(f"{text} is inside {but_not}")


def recover(place):
    """Finishes or undoes a release into `place` (resolved) that was killed
    outright, from its journal (read_journal), and says which. Returns the
    message, or None when there was nothing to do."""
    journal = beside(place, "journal")
    record = read_journal(place)
    if record is None:
        return None
    state, what, stage = record["state"], record["what"], Path(record["stage"])
    steps = record.get("steps", [])
    done = [step for step in steps if not os.path.lexists(step["staged"])]
    counted = f"{len(done)} of {len(steps)} renames had been done"
    with signals_held():
        # Forward only from a whole stage: every rename judged done has its
        # target in place.
        if state == "publishing" and all(os.path.lexists(s["target"]) for s in done) \
                and _finish(steps):
            message = f"finished an interrupted release of {what} ({counted}; now all are)"
            published.append(f"{what} (an interrupted release, finished)")
        elif steps:
            _write(journal, {**record, "state": "undoing"})
            try:
                undo(steps)
            except OSError as e:
                raise ReleaseError(f"cannot undo an interrupted release of {what} from "
                                   f"{journal}: {_reason(e)}")
            message = f"undid an interrupted release of {what} ({counted}; none is now)"
        else:
            message = f"removed the stage of a release of {what} that stopped before publishing"
        shutil.rmtree(stage, ignore_errors=True)
        journal.unlink()
        fsync(journal.parent)
    say(message)
    return message


def _finish(steps):
    """The renames of `steps` not done yet, in order; False where one fails
    (the caller then undoes them all)."""
    try:
        for step in steps:
            if os.path.lexists(step["staged"]):
                os.replace(step["staged"], step["target"])
        for folder in _folders(steps):
            fsync(folder)
    except OSError as e:
        say(f"cannot finish an interrupted release ({_reason(e)}): undoing it")
        return False
    return True


def _write(path, record):
    """The journal, replaced at once: never half-written."""
    temporary = path.with_name(path.name + ".new")
    with writing(temporary):
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
        fsync(path.parent)
