"""A conversation with a shell on a guest's serial line.

QEMU serves the line on a unix socket (`-chardev socket,server=on,wait=off`); a session
connects to it, keeps everything the guest sends in a transcript, waits for patterns and
types commands. Python standard library only.
"""

import re
import socket
import threading
import time
from pathlib import Path

# An interactive ash prompt; its line editing follows it with a cursor-position query.
PROMPT = re.compile(r"[#$] (?:\x1b\[6n)?")


def qemu_serial_args(sock_path, chardev="ttyS0"):
    """QEMU arguments putting the first serial port on a unix socket at `sock_path`."""
    return ["-chardev", f"socket,id={chardev},path={sock_path},server=on,wait=off",
            "-serial", f"chardev:{chardev}"]


class SessionError(Exception):
    pass


class SerialSession:
    def __init__(self, sock_path, transcript_path=None, connect_timeout=30.0):
        self.sock_path = Path(sock_path)
        self.transcript_path = transcript_path
        self.buffer = ""
        self.seen = 0  # where the next wait starts looking
        deadline = time.monotonic() + connect_timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(self.sock_path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise SessionError(f"no serial socket at {self.sock_path}")
                time.sleep(0.1)

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        if not data:
            return False
        text = data.decode("utf-8", "replace")
        self.buffer += text
        if self.transcript_path:
            with open(self.transcript_path, "a", encoding="utf-8") as f:
                f.write(text)
        return True

    def wait_for(self, pattern, timeout=60.0):
        """Waits until `pattern` matches what arrived since the last wait; returns the match
        and moves past it."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.buffer, self.seen)
            if m:
                self.seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._receive(min(left, 0.5)):
                raise SessionError(f"timed out waiting for {regex.pattern!r}; last output: "
                                   f"{self.buffer[-300:]!r}")

    def send(self, text, pace=0.0):
        """Types `text`; with `pace`, one character at a time that many seconds apart."""
        data = text.encode()
        if not pace:
            self.sock.sendall(data)
            return
        for b in data:
            self.sock.sendall(bytes([b]))
            time.sleep(pace)

    def run(self, command, timeout=60.0, before=""):
        """Types one command line and returns what it printed. The output is framed by two
        markers that the shell computes, so that the echo of the typed line (which line
        editing may redraw) never looks like them. `before` runs ahead of the first marker
        (to keep the status of what ran before, say)."""
        lead = f"{before}; " if before else ""
        self.send(f'{lead}echo "@@$((6*7))S"; {command}; echo "@@$((6*7))E"\n')
        self.wait_for(r"@@42S\r?\n", timeout)
        start = self.seen
        end = self.wait_for(r"\r?\n?@@42E", timeout)
        return self.buffer[start:end.start()].replace("\r", "")

    def close(self):
        self.sock.close()


class SessionThread(threading.Thread):
    """Runs `script(session)` against the socket once QEMU has made it; the problems it
    found (a list of strings) are in `problems` after join()."""

    def __init__(self, sock_path, transcript_path, script, finish="reboot -f"):
        super().__init__(daemon=True)
        self.sock_path, self.transcript_path, self.script = sock_path, transcript_path, script
        self.finish = finish
        self.problems = ["the serial session did not run"]

    def run(self):
        try:
            session = SerialSession(self.sock_path, self.transcript_path)
        except SessionError as e:
            self.problems = [str(e)]
            return
        try:
            self.problems = self.script(session)
        except SessionError as e:
            self.problems = [str(e)]
        finally:
            # The last command: one that ends the guest or tells the host the session is over.
            try:
                session.send(f"\n{self.finish}\n")
                time.sleep(0.5)
            except OSError:
                pass
            session.close()
