"""labgrid drivers for boards brought up by corvell.

CorvellDriver brings the board up with corvell (script check, image download and start,
reconnection) and then is the board's console: labgrid's expect, sendline and read work on
it as on any ConsoleProtocol driver. corvell runs on a pseudo-terminal of its own, and the
console reads the terminal's descriptor directly, taking whatever a read brings at once, so
that a burst of the board's output comes in a few reads rather than a byte at a time.

CorvellLoaderDriver only loads: corvell -load-only starts the image and ends, the serial
port is free again, and labgrid's own SerialDriver on the same port is the console after it.

Written against the driver, protocol and resource classes of labgrid 0.4.1 (Debian 12's
python3-labgrid): Driver, ConsoleExpectMixin, ConsoleProtocol, BootstrapProtocol,
ExecutionError, and RawSerialPort, USBSerialPort and USBResource as bindings. Load it with
the environment file's `imports:` list (/usr/share/corvell/labgrid/corvelldriver.py).

    targets:
      main:
        resources:
          RawSerialPort:
            port: /dev/ttyUSB0
        drivers:
          CorvellDriver:
            board: kelb
            script: /srv/kelb/kelb_ddr.inc
            image: /srv/kelb/boot--info-test-kelb.bin
            wait: 60
            timeout: 900

A USBResource (or a USBSerialPort's own USB device) of a board reached over USB gives its
bus path to -usb-path; without a bound resource corvell looks for the board on USB itself.
"""

import logging
import os
import pty
import select
import signal
import subprocess
import tempfile
import time
import tty

import attr

from labgrid.driver.common import Driver
from labgrid.driver.consoleexpectmixin import ConsoleExpectMixin
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol, ConsoleProtocol
from labgrid.resource.serialport import RawSerialPort
from labgrid.resource.udev import USBSerialPort
from labgrid.step import step

CONSOLE_LINE = b'Running BOOT DEBUG., press "ESC" key to exit.\n'
ESC = b"\x1b"
# One read takes this much at most; a read goes on while more is there at once.
READ_CHUNK = 65536


def _optional(kind):
    return attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(kind)))


@attr.s(eq=False)
class _CorvellCommand:
    """What both drivers share: corvell's command line from the attributes and the port."""

    # Every attribute has a default, as labgrid's own ones before them do; board and script
    # must be given all the same.
    board = _optional(str)  # -t: kelb, kela or kelv
    script = _optional(str)  # -df
    image = _optional(str)  # -image
    variant = _optional(str)  # -variant, kelv only
    wait = _optional(int)  # -wait-board, seconds
    timeout = _optional(int)  # -timeout, seconds
    corvell = attr.ib(default="corvell", validator=attr.validators.instance_of(str))
    # Words corvell's command line runs under (a simulator that wraps it, sudo, ...).
    wrapper = attr.ib(factory=list, validator=attr.validators.instance_of(list))
    # Seconds the bring-up may take before the console line (or the end of -load-only).
    load_timeout = attr.ib(default=180.0, validator=attr.validators.instance_of(float))

    def _link_args(self):
        port = getattr(self, "port", None)
        if port is None:
            return [] if self.board == "kelv" else ["-usb"]
        if isinstance(port, (RawSerialPort, USBSerialPort)) and self.board != "kelv":
            return ["-com", port.port]
        # A USB device: its bus path as the kernel names it (1-2.3), which -usb-path takes.
        args = ["-usb-path", port.path]
        return args if self.board == "kelv" else args + ["-usb"]

    def _check_attributes(self):
        if self.board is None or self.script is None:
            raise ValueError(f"{type(self).__name__} needs the board (kelb, kela or kelv) and the script")

    def _command(self, *more):
        args = [self.corvell, "-t", self.board, "-df", self.script]
        if self.image is not None:
            args += ["-image", self.image]
        if self.variant is not None:
            args += ["-variant", self.variant]
        if self.wait is not None:
            args += ["-wait-board", str(self.wait)]
        if self.timeout is not None:
            args += ["-timeout", str(self.timeout)]
        return [str(w) for w in self.wrapper] + args + ["-no-status"] + list(more) + self._link_args()


@target_factory.reg_driver
@attr.s(eq=False, collect_by_mro=True)
class CorvellDriver(_CorvellCommand, ConsoleExpectMixin, Driver, ConsoleProtocol):
    """Brings the board up when activated, then is its console until deactivated (ESC)."""

    bindings = {"port": {"RawSerialPort", "USBSerialPort", "USBResource", None}}
    txdelay = attr.ib(default=0.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._check_attributes()
        self.logger = logging.getLogger(f"{self}({self.target})")
        self._child = None
        self._master = None
        self._errors = None
        self._pending = b""
        self._seen = b""  # corvell's output so far, for the error when it ends
        self.status = None  # corvell's exit status once it has ended

    def on_activate(self):
        self.load()

    def on_deactivate(self):
        self.close()

    @step(title="corvell load")
    def load(self):
        """Starts corvell and waits for its console line. Raises ExecutionError with corvell's
        lines and exit status when corvell ends first or the line does not come in time."""
        master, slave = pty.openpty()
        # Raw: the board's bytes come as they are, a line feed without a carriage return.
        tty.setraw(slave)
        self._errors = tempfile.TemporaryFile()
        self._child = subprocess.Popen(
            self._command(), stdin=slave, stdout=slave, stderr=self._errors, close_fds=True,
            start_new_session=True)
        os.close(slave)
        self._master = master
        self.status = None
        self._seen = b""
        deadline = time.monotonic() + self.load_timeout
        while CONSOLE_LINE not in self._seen:
            left = deadline - time.monotonic()
            if left <= 0:
                self._stop()
                raise self._error(f"corvell did not reach the console within {self.load_timeout:g} s")
            data = self._take(left)
            if data is None:
                raise self._error(f"corvell ended with exit status {self.status} before the console")
            self._seen += data
        at = self._seen.index(CONSOLE_LINE) + len(CONSOLE_LINE)
        self._pending = self._seen[at:]

    def _take(self, timeout):
        """What the terminal holds within `timeout` seconds, every byte there at once; b""
        when nothing came, None once corvell has ended and its output is read."""
        if self._master is None:
            return None
        ready, _, _ = select.select([self._master], [], [], max(timeout, 0))
        if not ready:
            return b""
        data = b""
        while True:
            try:
                chunk = os.read(self._master, READ_CHUNK)
            except OSError:  # EIO: the terminal's other side has closed
                chunk = b""
            if not chunk:
                if data:
                    return data
                self._ended()
                return None
            data += chunk
            if not select.select([self._master], [], [], 0)[0]:
                return data

    def _ended(self):
        self.status = self._child.wait()
        os.close(self._master)
        self._master = None

    def _error(self, why):
        self._seen += self._pending
        lines = self._seen.decode("utf-8", "replace").splitlines()
        errors = []
        if self._errors is not None:
            self._errors.seek(0)
            errors = self._errors.read().decode("utf-8", "replace").splitlines()
        # The last of corvell's lines is its reason.
        reason = next((line for line in reversed(lines) if line.strip()), "")
        return ExecutionError(f"{why}: {reason}" if reason else why, stdout=lines, stderr=errors)

    def _read(self, size: int = 1, timeout: float = 0.0):
        if self._pending:
            data, self._pending = self._pending, b""
            return data
        data = self._take(timeout)
        if data is None:
            raise self._error(f"corvell ended with exit status {self.status}")
        self._seen = (self._seen + data)[-READ_CHUNK:]
        return data

    def _write(self, data: bytes):
        if self._master is None:
            raise self._error(f"corvell ended with exit status {self.status}")
        view = memoryview(data)
        while view:
            view = view[os.write(self._master, view):]
        return len(data)

    def close(self):
        """Ends the console with ESC, as a person would; corvell's exit status is kept."""
        if self._child is None:
            return
        if self._master is not None:
            try:
                os.write(self._master, ESC)
            except OSError:
                pass
        try:
            self.status = self._child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._stop()
        if self._master is not None:
            os.close(self._master)
            self._master = None
        self._child = None

    def _stop(self):
        self._child.send_signal(signal.SIGTERM)
        try:
            self.status = self._child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._child.kill()
            self.status = self._child.wait()


@target_factory.reg_driver
@attr.s(eq=False, collect_by_mro=True)
class CorvellLoaderDriver(_CorvellCommand, Driver, BootstrapProtocol):
    """Loads and starts the image with corvell -load-only; the serial port is free after it,
    for labgrid's SerialDriver to be the console."""

    bindings = {"port": {"RawSerialPort", "USBSerialPort", "USBResource", None}}

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._check_attributes()
        self.lines = []

    @Driver.check_active
    @step(title="corvell load-only", args=["filename"])
    def load(self, filename=None):
        """Loads `filename` (default: the image attribute). Raises ExecutionError with corvell's
        lines and exit status when it fails."""
        if filename is not None:
            self.image = filename
        try:
            done = subprocess.run(self._command("-load-only"), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=self.load_timeout, check=False)
        except subprocess.TimeoutExpired as exc:
            raise ExecutionError(f"corvell -load-only did not end within {self.load_timeout:g} s",
                                 stdout=(exc.stdout or b"").decode("utf-8", "replace").splitlines()) from exc
        self.lines = done.stdout.decode("utf-8", "replace").splitlines()
        if done.returncode != 0:
            reason = next((line for line in reversed(self.lines) if line.strip()), "")
            raise ExecutionError(f"corvell -load-only ended with exit status {done.returncode}: {reason}",
                                 stdout=self.lines,
                                 stderr=done.stderr.decode("utf-8", "replace").splitlines())
