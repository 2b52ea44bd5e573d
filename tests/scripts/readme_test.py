"""Runs the shell examples of README.md against two real servers.

    readme_test.py --tidewheel build/tidewheel [--readme README.md]

Needs root (exit 77 without it). It runs in a private mount and network
namespace: a tmpfs copy of /etc holds the accounts alice and bob (random
passwords), a tmpfs over /home holds their homes and alice's tree
(/home/alice/tree: a few files, an empty directory, a name with a blank),
and the network is a loopback of its own that also answers 10.0.0.6, so the
README's addresses and ports are real: this server (A) on 127.0.0.1:8886,
the other server (B) on 10.0.0.6:8886, an S3 server (moto) with the bucket
"backups" on 127.0.0.1:9000. Nothing is written outside the namespace and
one temporary directory.

Which blocks run. A README code block (indented by four blanks) runs when
the line before it (blank lines aside) is a marker comment:

    <!-- readme-test: here there; as root; last -->

- here / there: the server the block belongs to, A or B. The block runs in
  that server's directory (its state directory is ./state there); with both
  words it runs once for each.
- as root / as alice: the account that runs it (`tidewheel api` then logs
  in with that login name).
- stopped: that server is stopped (SIGTERM) before the block and started
  again with the README's own start block after it.
- last: run after all other blocks (stopping the servers).
- separate: the block is someone else's session (a shared token's
  holder): it sees the variables of the blocks before it, but what it sets
  (its exported passwords too) does not reach the blocks after it.
- NAME=account: the password that `NAME=...` stands for in the block
  (default: alice's for every *_PASSWORD, a made-up key for S3_SECRET);
  the account "token" stands for the password of the README's shared
  token, a secret of its own, so that a holder who logs in with it proves
  that the token was made with it.

Every code block of the server, api, bucket and Speed sections must carry
a marker, so an example cannot silently drop out of the test.

What is substituted, and nothing else:
- `NAME=...` becomes NAME set to the secret it stands for (above).
- `tidewheel` is the built executable, through a PATH entry that adds to
  `tidewheel server` the options placing the server in this test's network:
  --api-host and --recv-host (127.0.0.1 for A, 10.0.0.6 for B; B's API is
  thereby reachable from "other machines", over TLS),
  --disable-telemetry and --debug-network-probe-address 127.0.0.1.
- The directory of A holds `api.crt`, a copy of B's certificate (what the
  README's reader copies from the other server), and `tests`, a link to the
  checkout's tests/ (for tests/support/twapi.py).

Blocks run in README order as one shell session: each runs in bash with
`set -e -o pipefail` (a failing command fails the test), and the shell
variables a block sets are there in the next (unless it is separate). After a block that starts a
server the test waits until the server answers. At the end both servers
must have exited with 0, and the trees are checked: what each transfer
wrote (directories and objects) must be alice's tree, and B's state file
must hold no clear secret key. Before the servers stop, what the blocks set
is read back from A: the destination $d is pinned to B's key and holds the
Speed section's cap, its connection $c the minimum and maximum, the
transfer $t its own cap.
"""

import argparse
import ctypes
import hashlib
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "scripts", "demo"))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "support"))

import demo  # noqa: E402
import demotree  # noqa: E402
import twapi  # noqa: E402

SKIP = 77
SECTIONS = ["Starting a server", "The api command", "Buckets (S3 roots)", "Speed"]
MARKER = re.compile(r"^<!--\s*readme-test:(.*?)-->\s*$")
SECRET_PLACEHOLDER = re.compile(r"\b([A-Z][A-Z0-9_]*)=\.\.\.")
ACCOUNTS = ["alice", "bob"]
# Secrets that markers name besides the accounts' passwords.
TOKEN_SECRET = "token"

# The two servers: where they listen (the README's addresses) and the
# options the test's `tidewheel` adds to start them there.
SERVERS = {
    "here": {"name": "A", "address": "127.0.0.1"},
    "there": {"name": "B", "address": "10.0.0.6"},
}
API_PORT = 8886
MOTO_PORT = 9000
BUCKET = "backups"
S3_SECRET = "wJalrEXAMPLE"

# What the README's transfers leave behind, each compared with alice's tree:
# alice's own transfer, the shared token holder's (as bob on B), the one
# back from the bucket.
EXPECTED_DIRECTORIES = ["/home/alice/incoming/tree", "/home/bob/shared/tree", "/home/bob/incoming/tree"]
EXPECTED_PREFIX = "from-alice/tree/"
# The clear secret keys that must not stay in a state file after a start.
CLEAR_SECRETS = ["wJalrEXAMPLE"]
# What the Speed section sets (kbit/s), read back from A: the destination's
# cap, the connection's minimum and maximum, the transfer's cap.
SPEED_DESTINATION_MAX = 950000
SPEED_CONNECTION_MIN = 800000
SPEED_CONNECTION_MAX = 950000
SPEED_TRANSFER_MAX = 200000

READY_SECONDS = 60
STOP_SECONDS = 60
BLOCK_SECONDS = 300


class ReadmeError(Exception):
    pass


def say(text=""):
    print(text, flush=True)


# --- the README ---------------------------------------------------------------

class Block:
    def __init__(self, line, text, words):
        self.line = line
        self.text = text
        self.where = [w for w in ("here", "there") if w in words]
        self.user = "root" if "root" in words else "alice"
        self.stopped = "stopped" in words
        self.last = "last" in words
        self.separate = "separate" in words
        self.accounts = dict(w.split("=", 1) for w in words if "=" in w)
        if not self.where:
            raise ReadmeError("README.md:%d: the marker names neither here nor there" % line)


def read_blocks(path):
    """The marked blocks in README order; refuses an unmarked code block in
    the tested sections and a marker without a block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks = []
    section = None
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        marker = MARKER.match(line)
        if marker:
            words = re.split(r"[;\s]+", marker.group(1).replace(" as ", " "))
            pending = (i + 1, [w for w in words if w and w != "as"])
            i += 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start = i
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            if pending:
                blocks.append(Block(start + 1, "\n".join(body) + "\n", pending[1]))
                pending = None
            elif section in SECTIONS:
                raise ReadmeError("README.md:%d: a code block of \"%s\" without a readme-test marker"
                                  % (start + 1, section))
            continue
        if pending and line.strip():
            raise ReadmeError("README.md:%d: the marker is not followed by a code block" % pending[0])
        i += 1
    if pending:
        raise ReadmeError("README.md:%d: the marker is not followed by a code block" % pending[0])
    return blocks


# --- processes ----------------------------------------------------------------

def become_subreaper():
    """Servers started in the background by a block outlive its shell; as
    their subreaper this process can still wait for them and read their
    exit status."""
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise ReadmeError("prctl(PR_SET_CHILD_SUBREAPER) failed")


def wait_exit(pid, seconds):
    """The exit status of a child (or orphan we reap), None when it did not
    end in time."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    try:
        if not select.select([fd], [], [], seconds)[0]:
            return None
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def wait_answering(address, port, process_alive, what):
    """Waits until a getServerInfo over the API answers."""
    deadline = time.monotonic() + READY_SECONDS
    while True:
        if not process_alive():
            raise ReadmeError("%s ended before it answered" % what)
        try:
            with twapi.Client(address, port, timeout=5) as api:
                api.call("getServerInfo")
                return
        except (OSError, twapi.ApiError) as error:
            if time.monotonic() > deadline:
                raise ReadmeError("%s did not answer within %d s (%s)" % (what, READY_SECONDS, error))
        time.sleep(0.1)


class Session:
    def __init__(self, options, work):
        self.program = os.path.abspath(options.tidewheel)
        self.work = work
        self.passwords = {name: secrets.token_urlsafe(15) for name in ACCOUNTS + [TOKEN_SECRET]}
        self.vars_file = os.path.join(work, "session-vars.sh")
        self.bin = os.path.join(work, "bin")
        self.servers = {}  # where -> pid
        self.start_blocks = {}  # where -> the block that started it
        self.count = 0
        self.moto = None

    # set-up

    def setup(self):
        os.mkdir(self.bin, 0o755)
        wrapper = os.path.join(self.bin, "tidewheel")
        with open(wrapper, "w") as out:
            out.write("#!/bin/sh\n"
                      "# The built tidewheel; a server also gets the options that place it on\n"
                      "# its address in the test's network.\n"
                      "if [ \"$1\" = server ]; then exec %s \"$@\" $TW_README_SERVER_OPTIONS; fi\n"
                      "exec %s \"$@\"\n" % (demo.quote(self.program), demo.quote(self.program)))
        os.chmod(wrapper, 0o755)
        for where, server in SERVERS.items():
            directory = os.path.join(self.work, where)
            os.mkdir(directory, 0o755)
            server["directory"] = directory
        os.symlink(os.path.join(SOURCE_ROOT, "tests"), os.path.join(SERVERS["here"]["directory"], "tests"))
        uid = pwd.getpwnam("alice").pw_uid
        with open(self.vars_file, "w"):
            pass
        os.chown(self.vars_file, uid, uid)
        os.chmod(self.vars_file, 0o600)

    def start_moto(self):
        environment = clean_environment()
        log = open(os.path.join(self.work, "moto.log"), "wb")
        self.moto = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(MOTO_PORT)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env=environment)
        log.close()
        import boto3
        from botocore.config import Config
        client = boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % MOTO_PORT, region_name="us-east-1",
                              aws_access_key_id="AKIAEXAMPLE", aws_secret_access_key=S3_SECRET,
                              config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        deadline = time.monotonic() + READY_SECONDS
        while True:
            if self.moto.poll() is not None:
                raise ReadmeError("moto ended with %d before it served" % self.moto.returncode)
            try:
                client.create_bucket(Bucket=BUCKET)
                break
            except Exception as error:  # noqa: BLE001 - any failure to reach it yet
                if time.monotonic() > deadline:
                    raise ReadmeError("moto did not serve within %d s: %s" % (READY_SECONDS, error))
            time.sleep(0.1)
        self.s3 = client

    # blocks

    def secret(self, name, block):
        account = block.accounts.get(name)
        if account:
            return self.passwords[account]
        if name == "S3_SECRET":
            return S3_SECRET
        if name.endswith("_PASSWORD"):
            return self.passwords["alice"]
        raise ReadmeError("README.md:%d: no value for %s=..." % (block.line, name))

    def script(self, block):
        text = SECRET_PLACEHOLDER.sub(lambda m: "%s=%s" % (m.group(1), demo.quote(self.secret(m.group(1), block))),
                                      block.text)
        # Variables from earlier blocks come in; those set here go out
        # (all but the shell's own, which were there before; a bare
        # declare -p would print them all), unless the block is someone
        # else's session.
        keep = "" if block.separate else (
            "__tw_new=$(comm -13 <(printf '%%s\\n' $__tw_base __tw_base PIPESTATUS | sort) <(compgen -v | sort))\n"
            "{ [ -z \"$__tw_new\" ] || declare -p $__tw_new; } > %(vars)s\n")
        return ("__tw_base=$(compgen -v)\n"
                "source %(vars)s\n"
                "set -e -o pipefail\n"
                "%(text)s" + keep) % {"vars": demo.quote(self.vars_file), "text": text}

    def run(self, block, where):
        server = SERVERS[where]
        self.count += 1
        say("--- README.md:%d, %s (%s), as %s" % (block.line, where, server["name"], block.user))
        for line in block.text.rstrip("\n").split("\n"):
            say("  " + line)
        if block.stopped:
            self.stop(where)
        path = os.path.join(self.work, "block-%02d.sh" % self.count)
        output = os.path.join(self.work, "block-%02d.out" % self.count)
        with open(path, "w") as out:
            out.write(self.script(block))
        os.chmod(path, 0o600)
        environment = clean_environment()
        environment["PATH"] = self.bin + ":" + environment["PATH"]
        environment["TW_README_SERVER_OPTIONS"] = "--api-host %s --recv-host %s --disable-telemetry " \
            "--debug-network-probe-address 127.0.0.1" % (server["address"], server["address"])
        command = ["bash", path]
        if block.user != "root":
            account = pwd.getpwnam(block.user)
            os.chown(path, account.pw_uid, account.pw_gid)
            environment.update(HOME=account.pw_dir, USER=block.user, LOGNAME=block.user)
            command = ["setpriv", "--reuid", block.user, "--regid", block.user, "--init-groups"] + command
        with open(output, "wb") as out:
            try:
                done = subprocess.run(command, cwd=server["directory"], env=environment, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT, timeout=BLOCK_SECONDS)
                status = done.returncode
            except subprocess.TimeoutExpired:
                status = None
        with open(output, errors="replace") as source:
            shown = source.read()
        for line in shown.rstrip("\n").split("\n") if shown.strip() else []:
            say("  > " + line)
        if status != 0:
            raise ReadmeError("README.md:%d (%s) %s" % (block.line, where, "did not end within %d s" % BLOCK_SECONDS
                                                         if status is None else "ended with %d" % status))
        self.note_server(block, where)
        if block.stopped:
            self.start(where)

    def pid_file(self, where):
        return os.path.join(SERVERS[where]["directory"], "tidewheel.pid")

    def note_server(self, block, where):
        """A block that wrote a new tidewheel.pid started the server."""
        try:
            pid = int(open(self.pid_file(where)).read())
        except (OSError, ValueError):
            return
        if self.servers.get(where) == pid or block.last or block.stopped:
            return
        self.servers[where] = pid
        self.start_blocks.setdefault(where, block)
        self.wait_ready(where)

    def alive(self, where):
        pid = self.servers.get(where)
        if pid is None:
            return False
        try:
            return os.waitpid(pid, os.WNOHANG) == (0, 0)
        except ChildProcessError:
            return False

    def wait_ready(self, where):
        server = SERVERS[where]
        wait_answering(server["address"], API_PORT, lambda: self.alive(where), "server %s" % server["name"])
        if where == "there":
            shutil.copyfile(os.path.join(server["directory"], "state", "api.crt"),
                            os.path.join(SERVERS["here"]["directory"], "api.crt"))

    def stop(self, where):
        pid = self.servers.pop(where)
        os.kill(pid, signal.SIGTERM)
        status = wait_exit(pid, STOP_SECONDS)
        if status != 0:
            raise ReadmeError("server %s %s after SIGTERM" % (SERVERS[where]["name"], "did not end"
                                                              if status is None else "ended with %s" % status))

    def start(self, where):
        self.run(self.start_blocks[where], where)

    def finish(self):
        """Waits for the servers that the last blocks stopped."""
        failures = []
        for where, pid in list(self.servers.items()):
            status = wait_exit(pid, STOP_SECONDS)
            del self.servers[where]
            if status != 0:
                failures.append("server %s %s" % (SERVERS[where]["name"],
                                                  "did not end" if status is None else "ended with %s" % status))
        if failures:
            raise ReadmeError("; ".join(failures))

    def show_logs(self, lines=20):
        """The servers' last errors: what a failed example usually needs."""
        for where, server in SERVERS.items():
            path = os.path.join(server["directory"], "tidewheel.log")
            try:
                with open(path, errors="replace") as source:
                    errors = [line for line in source.read().splitlines() if " - ERROR: " in line][-lines:]
            except OSError:
                continue
            say("--- server %s, last errors in its log:" % server["name"])
            for line in errors:
                say("  " + line)

    def kill_all(self):
        for pid in self.servers.values():
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        self.servers.clear()
        if self.moto is not None and self.moto.poll() is None:
            self.moto.terminate()
            try:
                self.moto.wait(10)
            except subprocess.TimeoutExpired:
                self.moto.kill()
                self.moto.wait()

    # checks

    def shell_variables(self, names):
        """The values that the blocks left in the shell session."""
        script = "source %s\nprintf '%%s\\0' %s\n" % (demo.quote(self.vars_file),
                                                       " ".join('"$%s"' % name for name in names))
        done = subprocess.run(["bash", "-c", script], check=True, stdout=subprocess.PIPE)
        values = done.stdout.decode().split("\0")[:len(names)]
        return dict(zip(names, values))

    def check_settings(self):
        """What the blocks asked A to set, read back from A while it runs:
        the pinned destination, the rates of the Speed section."""
        variables = self.shell_variables(["d", "c", "t", "key"])
        failures = []
        for name, value in variables.items():
            if not value:
                failures.append("the examples left $%s unset" % name)
        if failures:
            raise ReadmeError("; ".join(failures))
        with twapi.Client(SERVERS["there"]["address"], API_PORT) as api:
            api.auth("alice", self.passwords["alice"])
            b_key = api.call("getServerInfo")["publicKey"]
        with twapi.Client(SERVERS["here"]["address"], API_PORT) as api:
            api.auth("alice", self.passwords["alice"])
            api.call("superuser")
            destination = api.call("send.getDestination", {"destinationId": variables["d"]})
            connection = api.call("send.getConnection", {"connectionId": variables["c"]})
            transfer = api.call("send.getTransfer", {"transferId": variables["t"]})
        wanted = [
            ("destination $d: destinationPublicKey (what the receiver proved)",
             destination.get("destinationPublicKey"), b_key),
            ("destination $d: permittedDestinationPublicKey", destination.get("permittedDestinationPublicKey"), b_key),
            ("$key (B's getServerInfo)", variables["key"], b_key),
            ("destination $d: connectionId", destination.get("connectionId"), variables["c"]),
            ("destination $d: sendRateMax", destination.get("sendRateMax"), SPEED_DESTINATION_MAX),
            ("connection $c: sendRateMin", connection.get("sendRateMin"), SPEED_CONNECTION_MIN),
            ("connection $c: sendRateMax", connection.get("sendRateMax"), SPEED_CONNECTION_MAX),
            ("transfer $t: sendRateMax", transfer.get("sendRateMax"), SPEED_TRANSFER_MAX),
        ]
        for what, got, expected in wanted:
            if got != expected:
                failures.append("%s is %r, not %r" % (what, got, expected))
        if failures:
            raise ReadmeError("\n".join(failures))
        say("--- read back from A: destination $d pinned to B's key, rates as the Speed section set them")

    def check(self, tree):
        wanted = demotree.entries(tree)
        failures = []
        for directory in EXPECTED_DIRECTORIES:
            got = demotree.entries(directory) if os.path.isdir(directory) else "nothing"
            if got != wanted:
                failures.append("%s differs from %s: %s" % (directory, tree, got))
        objects = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=EXPECTED_PREFIX):
            for entry in page.get("Contents", []):
                body = self.s3.get_object(Bucket=BUCKET, Key=entry["Key"])["Body"].read()
                objects[entry["Key"][len(EXPECTED_PREFIX):]] = hashlib.sha256(body).hexdigest()
        files = {relative.decode(): content for relative, kind, content in wanted if kind == "f"}
        if any(objects.get(name) != digest for name, digest in files.items()):
            failures.append("s3://%s/%s holds %s, not the files of %s" % (BUCKET, EXPECTED_PREFIX, objects, tree))
        for where in SERVERS:
            text = open(os.path.join(SERVERS[where]["directory"], "state", "server_state.json")).read()
            for clear in CLEAR_SECRETS:
                if clear in text:
                    failures.append("%s's server_state.json holds a clear secret" % SERVERS[where]["name"])
        if failures:
            raise ReadmeError("\n".join(failures))


def clean_environment():
    """What the blocks and moto see: no proxy (the network is our own)."""
    keep = {"LANG": "C.UTF-8", "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            keep[name] = os.environ[name]
    return keep


def make_tree(root, uid, gid):
    """alice's tree: a few files, an empty directory, a name with a blank."""
    contents = {"a.txt": b"alpha\n", "name with blank.txt": b"blank\n", "sub/b.bin": bytes(range(256)) * 40,
                "sub/deeper/c.txt": b""}
    for relative, data in contents.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
    os.mkdir(os.path.join(root, "emptydir"))
    for directory, dirnames, filenames in os.walk(root):
        os.chown(directory, uid, gid)
        for name in filenames:
            os.chown(os.path.join(directory, name), uid, gid)


def private_network():
    """Loopback of this namespace, also answering the other server's address."""
    demo.run(["ip", "link", "set", "lo", "up"])
    demo.run(["ip", "addr", "add", SERVERS["there"]["address"] + "/32", "dev", "lo"])


def inner(options):
    blocks = read_blocks(options.readme)
    become_subreaper()
    private_network()
    work = tempfile.mkdtemp(prefix="tidewheel-readme-")
    demo.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tw-readme", work])
    etc = None
    session = None
    try:
        etc = demo.private_etc(work)
        demo.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tw-readme-home", "/home"])
        session = Session(options, work)
        for name in ACCOUNTS:
            home = "/home/" + name
            uid = demo.add_account(name, session.passwords[name], home)
            os.mkdir(home, 0o755)
            os.chown(home, uid, uid)
        alice = pwd.getpwnam("alice")
        tree = "/home/alice/tree"
        make_tree(tree, alice.pw_uid, alice.pw_gid)
        session.setup()
        session.start_moto()
        try:
            for block in [b for b in blocks if not b.last]:
                for where in block.where:
                    session.run(block, where)
            session.check_settings()
            for block in [b for b in blocks if b.last]:
                for where in block.where:
                    session.run(block, where)
            session.finish()
            session.check(tree)
        except ReadmeError:
            session.show_logs()
            raise
        finally:
            session.kill_all()
    finally:
        subprocess.run(["umount", "/home"], stderr=subprocess.DEVNULL)
        if etc:
            demo.release_etc(etc)
        subprocess.run(["umount", work], stderr=subprocess.DEVNULL)
        os.rmdir(work)
    say("README examples passed")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tidewheel", required=True, help="the tidewheel executable")
    parser.add_argument("--readme", default=os.path.join(SOURCE_ROOT, "README.md"))
    options = parser.parse_args()
    if os.geteuid() != 0:
        say("readme_test: needs root (a private mount and network namespace, accounts in a private /etc)")
        return SKIP
    outer = os.environ.get("TW_README_OUTER_NAMESPACE")
    if outer is None:
        for tool in ("unshare", "ip", "jq", "setpriv", "openssl", "mount"):
            if shutil.which(tool) is None:
                say("readme_test: %s is missing" % tool)
                return 1
        environment = dict(os.environ, TW_README_OUTER_NAMESPACE=os.readlink("/proc/self/ns/mnt"))
        os.execvpe("unshare", ["unshare", "--mount", "--net", "--propagation", "private",
                               sys.executable, "-B", os.path.abspath(__file__)] + sys.argv[1:], environment)
    if os.readlink("/proc/self/ns/mnt") == outer:
        say("readme_test: not in a private mount namespace")
        return 1
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(143))
    try:
        return inner(options)
    except (ReadmeError, demo.DemoError, subprocess.CalledProcessError, OSError) as error:
        say("README test FAILED: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
