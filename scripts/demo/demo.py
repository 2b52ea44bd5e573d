"""The demo's work, run by demo.sh inside a private mount namespace.

Sets up a private copy of /etc with a demo account, generates a tree,
starts two servers on 127.0.0.1 (A sends, B receives), drives them with
`tidewheel api` commands, compares the trees and stops both servers with
SIGTERM. Exits 0 only when the received tree is identical and both servers
ended with 0.

The account's password comes from the environment (TW_DEMO_PASSWORD) and
goes only to the api commands' environment (TIDEWHEEL_API_PASSWORD and
TIDEWHEEL_TRANSFER_PASSWORD), never onto a command line or into a file
outside the namespace's /etc copy.
"""

import argparse
import datetime
import json
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import demotree  # noqa: E402

ACCOUNT = "twdemo"
FIRST_ID = 61700
# Bounds on the waits; a server that needs longer is broken.
READY_SECONDS = 60
STOP_SECONDS = 60
# The longest a single api command other than a wait may take; the waits
# are bounded by the command itself (heartbeats come about once a second,
# and it gives up after 15 s without a packet).
COMMAND_SECONDS = 120


class DemoError(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def in_private_namespace():
    """Whether this process's mount namespace is not the one demo.sh was
    started in: the mounts below must not reach the machine."""
    outer = os.environ.pop("TW_DEMO_OUTER_NAMESPACE", "")
    try:
        return bool(outer) and os.readlink("/proc/self/ns/mnt") != outer
    except OSError:
        return False


# --- the private /etc -------------------------------------------------------

def private_etc(work):
    """Binds a copy of /etc, held in a tmpfs, over /etc (in this mount
    namespace only): accounts added now vanish with the namespace."""
    copy = os.path.join(work, "etc")
    os.mkdir(copy, 0o755)
    run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tw-demo-etc", copy])
    # Programs elsewhere may make and remove lock files in /etc while it is
    # copied; what matters is that the account databases and PAM arrived.
    for attempt in range(5):
        if subprocess.run(["cp", "-a", "/etc/.", copy], stderr=subprocess.DEVNULL).returncode == 0:
            break
    for needed in ["passwd", "group", "shadow", "pam.d"]:
        if not os.path.exists(os.path.join(copy, needed)):
            raise DemoError("could not copy /etc (%s missing)" % needed)
    run(["mount", "--bind", copy, "/etc"])
    return copy


def release_etc(copy):
    subprocess.run(["umount", "/etc"], stderr=subprocess.DEVNULL)
    subprocess.run(["umount", copy], stderr=subprocess.DEVNULL)


def free_id():
    candidate = FIRST_ID
    while True:
        try:
            pwd.getpwuid(candidate)
        except KeyError:
            try:
                grp.getgrgid(candidate)
            except KeyError:
                return candidate
        candidate += 1


def add_account(name, password, home="/nonexistent"):
    """Adds name to the (private) account databases; its uid."""
    try:
        pwd.getpwnam(name)
        raise DemoError("account %s already exists" % name)
    except KeyError:
        pass
    uid = free_id()
    # The hash is made from standard input, so the password appears in no
    # process's arguments.
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", text=True,
                            capture_output=True, check=True).stdout.strip()
    if not hashed.startswith("$6$"):
        raise DemoError("openssl passwd gave no password hash")
    days = (datetime.date.today() - datetime.date(1970, 1, 1)).days
    with open("/etc/group", "a") as out:
        out.write("%s:x:%d:\n" % (name, uid))
    with open("/etc/passwd", "a") as out:
        out.write("%s:x:%d:%d::%s:/usr/sbin/nologin\n" % (name, uid, uid, home))
    with open("/etc/shadow", "a") as out:
        out.write("%s:%s:%d:0:99999:7:::\n" % (name, hashed, days))
    return uid


# --- servers ----------------------------------------------------------------

def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Sockets in the abstract namespace that keep ports handed out here from
# being handed out again to concurrent test processes (the test suite's
# convention: "<prefix>-<socket type>-<port>"), held until exit; they leave
# no file behind.
_claims = []


def claimed(port):
    """False when another live process holds the port's claim."""
    prefix = os.environ.get("TW_DEMO_PORT_CLAIMS")
    if not prefix:
        return True
    held = []
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind("\0%s-%d-%d" % (prefix, int(kind), port))
        except OSError:
            claim.close()
            for other in held:
                other.close()
            return False
        held.append(claim)
    _claims.extend(held)
    return True


def free_ports(count):
    """Ports free for both TCP and UDP on 127.0.0.1, all different."""
    ports = []
    while len(ports) < count:
        port = free_port(socket.SOCK_STREAM)
        if port in ports or not claimed(port):
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            continue
        ports.append(port)
    return ports


class Server:
    def __init__(self, name, program, directory, api_port, recv_port):
        self.name = name
        self.program = program
        self.directory = directory
        self.state = os.path.join(directory, "state")
        self.log = os.path.join(directory, "server.log")
        self.output = os.path.join(directory, "output.txt")
        self.api_port = api_port
        self.recv_port = recv_port
        self.process = None
        self.status = None
        os.makedirs(self.state)

    def command(self):
        return [self.program, "server",
                "--api-host", "127.0.0.1", "--api-port", str(self.api_port),
                "--recv-host", "127.0.0.1", "--recv-port", str(self.recv_port),
                "--persistent-state-dir", self.state,
                "--superuser", ACCOUNT,
                "--disable-telemetry",
                # Both servers live on loopback: there is no outside network
                # worth waiting for at start-up.
                "--debug-network-probe-address", "127.0.0.1",
                "--log", self.log]

    def start(self):
        command = self.command()
        say("$ " + " ".join(quote(part) for part in command))
        with open(self.output, "wb") as output:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT, cwd=self.directory)

    def wait_ready(self, user, password):
        """Waits until the API answers a login; the server's information."""
        deadline = time.monotonic() + READY_SECONDS
        while True:
            if self.process.poll() is not None:
                raise DemoError("server %s ended with %d before it served:\n%s"
                                % (self.name, self.process.returncode, self.tail()))
            try:
                return ApiCommand(self, user, password).run("getServerInfo", [], quiet=True)
            except DemoError as error:
                if time.monotonic() > deadline:
                    raise DemoError("server %s did not serve within %d s (%s):\n%s"
                                    % (self.name, READY_SECONDS, error, self.tail()))
            time.sleep(0.2)

    def stop(self):
        """SIGTERM, then the exit status (None when it had to be killed)."""
        if self.process is None or self.process.poll() is not None:
            self.status = None if self.process is None else self.process.returncode
            return self.status
        say("$ kill -TERM %d   # server %s" % (self.process.pid, self.name))
        self.process.send_signal(signal.SIGTERM)
        try:
            self.status = self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.status = None
        return self.status

    def tail(self, lines=20):
        text = []
        for path in (self.output, self.log):
            try:
                with open(path, errors="replace") as source:
                    text += source.read().splitlines()[-lines:]
            except OSError:
                pass
        return "\n".join(text)


def quote(text):
    if text and all(c.isalnum() or c in "-_./=:@" for c in text):
        return text
    return "'" + text.replace("'", "'\\''") + "'"


class ApiCommand:
    """`tidewheel api` aimed at one server, logged in as user: the password
    travels in the command's environment only."""

    def __init__(self, server, user, password):
        self.server = server
        self.user = user
        self.password = password

    def run(self, command, options, transfer_password=None, timeout=COMMAND_SECONDS, quiet=False):
        """Runs the command; its reply (the one JSON document it printed, or
        None when it printed nothing). A refusal or failure is a DemoError."""
        args = [self.server.program, "api", "--host", "127.0.0.1",
                "--api-control-port", str(self.server.api_port), "--user", self.user, command] + options
        environment = dict(os.environ, TIDEWHEEL_API_PASSWORD=self.password)
        shown_environment = "TIDEWHEEL_API_PASSWORD=*** "
        if transfer_password is not None:
            environment["TIDEWHEEL_TRANSFER_PASSWORD"] = transfer_password
            shown_environment += "TIDEWHEEL_TRANSFER_PASSWORD=*** "
        if not quiet:
            say("%s$ %stidewheel %s" % (self.server.name, shown_environment,
                                        " ".join(quote(part) for part in args[1:])))
        try:
            done = subprocess.run(args, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DemoError("api %s did not end within %d s" % (command, timeout))
        if done.returncode != 0:
            raise DemoError("api %s ended with %d: %s" % (command, done.returncode, done.stderr.strip()))
        if not done.stdout.strip():
            return None
        try:
            return json.loads(done.stdout)
        except ValueError as error:
            raise DemoError("api %s printed no single JSON document (%s): %s"
                            % (command, error, done.stdout[:2000]))


# --- the demo ---------------------------------------------------------------

def transfer(server_a, server_b, user, password, source, received):
    """Drives A with api commands to send source to B; the seconds the
    transfer took (from its creation to the end of its wait)."""
    key = ApiCommand(server_b, user, password).run("getServerInfo", [])["publicKey"]
    a = ApiCommand(server_a, user, password)
    destination = a.run("createDestination", [
        "--destinationAddress", "127.0.0.1",
        "--destinationPort", str(server_b.recv_port),
        "--destinationPublicKey", key,
        "--authenticateDestination", "true",
    ])["destinationId"]
    # "::" separates the target from the source, so a work directory whose
    # path holds a single ":" still maps whole.
    manifest = a.run("createManifest", ["--mappings", "tree::" + source])["manifestId"]
    # The waits are bounded by the command: it ends when the server falls
    # silent, and heartbeats keep a long one alive.
    scanned = a.run("waitForManifest", ["--manifestId", manifest], timeout=None)
    if scanned.get("status") != "complete":
        raise DemoError("the manifest ended %r" % scanned.get("status"))
    started = time.monotonic()
    created = a.run("createTransfer", [
        "--destinationId", destination,
        "--manifestId", manifest,
        "--userName", user,
        "--destinationPath", received,
    ], transfer_password=password, timeout=None)
    done = a.run("waitForTransfer", ["--transferId", created["transferId"]], timeout=None)
    seconds = time.monotonic() - started
    if done.get("status") != "complete":
        raise DemoError("the transfer ended %r: %s" % (done.get("status"), json.dumps(done)[:2000]))
    return seconds


def demo(options, password, work):
    program = os.path.abspath(options.tidewheel)
    if not os.access(program, os.X_OK):
        raise DemoError("%s is not built (make demo builds it)" % program)
    os.chmod(work, 0o755)

    etc = private_etc(work)
    try:
        uid = add_account(ACCOUNT, password)
        say("demo account %s (uid %d) in a private /etc" % (ACCOUNT, uid))

        source = os.path.join(work, "source")
        say("generating %s under %s (seed %d)" % (options.size, source, demotree.SEED))
        began = time.monotonic()
        files, size = demotree.generate(source, demotree.parse_size(options.size))
        say("generated %d files, %d bytes in %.1f s" % (files, size, time.monotonic() - began))

        received = os.path.join(work, "received")
        os.mkdir(received, 0o755)
        os.chown(received, uid, uid)

        api_a, recv_a, api_b, recv_b = free_ports(4)
        server_a = Server("A", program, os.path.join(work, "A"), api_a, recv_a)
        server_b = Server("B", program, os.path.join(work, "B"), api_b, recv_b)
        servers = [server_a, server_b]
        outcome = None
        try:
            for server in servers:
                server.start()
            for server in servers:
                server.wait_ready(ACCOUNT, password)
            seconds = transfer(server_a, server_b, ACCOUNT, password, source, received)
        except (DemoError, OSError) as error:
            outcome = error
        finally:
            for server in servers:
                server.stop()
        for server in servers:
            say("server %s ended with %s" % (server.name,
                                             "SIGKILL (no exit within %d s)" % STOP_SECONDS
                                             if server.status is None else server.status))
        if outcome is not None:
            for server in servers:
                say("--- server %s, last lines:\n%s" % (server.name, server.tail()))
            raise DemoError(str(outcome))

        target = os.path.join(received, "tree")
        got_files, got_size, _ = demotree.summary(target)
        sent = demotree.tree_digest(source)
        arrived = demotree.tree_digest(target) if os.path.isdir(target) else "(nothing arrived)"
        identical = sent == arrived
        say()
        say("files:    %d" % files)
        say("bytes:    %d" % size)
        say("seconds:  %.2f" % seconds)
        say("Mbit/s:   %.1f" % (size * 8 / 1e6 / seconds if seconds > 0 else 0.0))
        say("SHA-256 A %s  %s" % (sent, source))
        say("SHA-256 B %s  %s" % (arrived, target))
        if identical:
            say("identical")
        else:
            say("DIFFERENT: B holds %d files, %d bytes" % (got_files, got_size))
        ok = identical and all(server.status == 0 for server in servers)
        return 0 if ok else 1
    finally:
        release_etc(etc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1G", help="tree size, e.g. 1G (default), 64M, 8M")
    parser.add_argument("--tidewheel", default=os.path.join(SOURCE_ROOT, "build", "tidewheel"),
                        help="the tidewheel executable")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--workdir", default=None, help="where the work directory is made")
    options = parser.parse_args()

    password = os.environ.pop("TW_DEMO_PASSWORD", "")
    if not password:
        sys.exit("demo.py: TW_DEMO_PASSWORD is not set (run scripts/demo/demo.sh)")
    if os.geteuid() != 0 or not in_private_namespace():
        sys.exit("demo.py: run it through scripts/demo/demo.sh (root, private mount namespace)")
    try:
        demotree.parse_size(options.size)
    except ValueError as error:
        sys.exit("demo.py: %s" % error)

    # A stopped demo still stops its servers and removes its files.
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(143))
    work = tempfile.mkdtemp(prefix="tidewheel-demo-", dir=options.workdir)
    status = 1
    try:
        status = demo(options, password, work)
    except (DemoError, subprocess.CalledProcessError, OSError, ValueError) as error:
        say("demo failed: %s" % error)
        status = 1
    except KeyboardInterrupt:
        say("demo interrupted")
        status = 130
    except SystemExit as stop:
        say("demo stopped")
        status = stop.code
    finally:
        if options.keep:
            say("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    say("demo %s" % ("passed" if status == 0 else "FAILED"))
    return status


if __name__ == "__main__":
    sys.exit(main())
