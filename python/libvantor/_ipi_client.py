"""A client of i-PI's socket protocol (``serve``): reading whole messages with bounds on what a
hostile or broken server may send, the addresses of i-PI inputs, the wait for i-PI's socket."""

from __future__ import annotations

import math
import os
import socket
import struct
import time
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple

import numpy as np

if TYPE_CHECKING:  # i-PI itself is imported when a client starts, not with the command line
    from ._ipi_pes import _Evaluator

# The bounds of the client (serve's help states them):
# structures per batched request (a message of 24 numbers per structure and atom, about
# 13 MB at the bound for a molecule), bytes of the INIT string (i-PI's forcefield
# parameters, a short text), seconds a message may take from its first byte to its last
# (i-PI writes a message in one piece; between messages the client waits as long as the
# server needs).
MAX_BATCH = 65536
MAX_INIT_TEXT = 1 << 20
READ_TIMEOUT = 60.0
MAX_READ_TIMEOUT = 86400.0

_HEADER = 12


def _message(text: str) -> bytes:
    return text.upper().ljust(_HEADER).encode()


class ServeError(Exception):
    """The client stops: a bad address, a lost connection, a geometry outside the data.

    Also raised by :func:`input_address` and :func:`wait_for_socket` for an input file
    they cannot use or a socket nobody listens at.
    """


class _Connection:
    """Reads whole messages: a header waits for the server, the rest of the message must
    follow within ``timeout`` seconds of its first byte."""

    def __init__(self, sock: socket.socket, timeout: float = READ_TIMEOUT) -> None:
        self.sock = sock
        self.timeout = timeout
        self.deadline = math.inf
        self.kind = b""

    def read(self, count: int, data: Optional[bytearray] = None) -> bytes:
        """count bytes; data (when given) collects them as they come."""
        data = bytearray() if data is None else data
        end = len(data) + count
        while len(data) < end:
            left = self.deadline - time.monotonic()
            part = b""
            try:
                if left <= 0:
                    raise socket.timeout
                self.sock.settimeout(None if math.isinf(left) else left)
                part = self.sock.recv(min(end - len(data), 1 << 20))
            except socket.timeout:
                kind = bytes(self.kind or data).decode(errors="replace").strip()
                raise ServeError(f"i-PI sent no more of its {kind} message for {self.timeout:g} s "
                                 f"(the read timeout): the server stalls") from None
            if not part:
                raise ServeError("i-PI closed the connection")
            data += part
        return bytes(data[end - count:])

    def header(self) -> bytes:
        self.deadline = math.inf  # the next message may take the server as long as it needs
        self.kind = b""
        data = bytearray(self.read(1))
        self.deadline = time.monotonic() + self.timeout
        self.read(_HEADER - 1, data)
        self.kind = bytes(data)
        return self.kind

    def int32(self) -> int:
        value: int = struct.unpack("<i", self.read(4))[0]
        return value

    def doubles(self, count: int) -> np.ndarray:
        return np.frombuffer(self.read(8 * count), dtype="<f8").astype(float)

    def send(self, *parts: bytes) -> None:
        self.sock.settimeout(self.timeout)  # a server that reads none of the reply must not hang the client
        try:
            self.sock.sendall(b"".join(parts))
        except socket.timeout:
            raise ServeError(f"i-PI read none of the reply for {self.timeout:g} s (the read timeout): "
                             f"the server stalls") from None


def _connect(address: str, sockets_prefix: str, wait: float,
             on_wait: Optional[Callable[[str, float], None]] = None) -> socket.socket:
    """Connects where the address says: unix:NAME (a unix socket sockets_prefix + NAME) or HOST:PORT.

    While the server is not there yet it retries for ``wait`` seconds, and calls
    ``on_wait(where, wait)`` once, at the first failed attempt.
    """
    if address.startswith("unix:"):
        name = address[len("unix:"):]
        if not name:
            raise ServeError("the address unix:NAME needs a name")
        target: Any = name if name.startswith("/") else sockets_prefix + name
        family = socket.AF_UNIX
        shown = f"the unix socket {target}"
    else:
        host, sep, port = address.rpartition(":")
        if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise ServeError(f"the address {address!r} is neither unix:NAME nor HOST:PORT")
        target = (host.strip("[]"), int(port))
        family = socket.AF_INET6 if ":" in target[0] else socket.AF_INET
        shown = f"{host}:{port}"
    deadline = time.monotonic() + max(0.0, wait)
    told = False
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.connect(target)
        except OSError as exc:
            sock.close()
            if time.monotonic() >= deadline:
                raise ServeError(f"cannot connect to {shown}: {exc.strerror or exc}") from None
            if not told and on_wait is not None:
                on_wait(shown, wait)
            told = True
            time.sleep(0.05)
            continue
        if family != socket.AF_UNIX:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


def _batch_size(init: str) -> int:
    """The batch size i-PI announces in the INIT string ("..., batch_size:N")."""
    size = 1
    for token in init.split(","):
        key, sep, value = token.partition(":")
        if sep and key.strip() == "batch_size":
            try:
                size = int(value.strip())
            except ValueError:
                raise ServeError(f"i-PI sent the batch size {value.strip()!r}") from None
    if not 1 <= size <= MAX_BATCH:
        raise ServeError(f"i-PI sent the batch size {size}; this client takes 1 to {MAX_BATCH} structures "
                         f"per request")
    return size


class _Session:
    """The client's side of one connection: the state between i-PI's messages and the answer to each."""

    def __init__(self, link: _Connection, evaluator: "_Evaluator") -> None:
        self.link = link
        self.evaluator = evaluator
        self.initialised = False
        self.have_data = False
        self.batch = 1
        self.replica = 0
        self.results: Tuple[np.ndarray, np.ndarray] = (np.zeros(0), np.zeros(0))
        self.done = 0
        self.requests = 0

    def check_atoms(self, natoms: int) -> None:
        # Before a single position is read: a wrong count must not size the reads.
        if natoms != self.evaluator.atoms:
            raise ServeError(
                f"the {self.evaluator.pes._kind} PES describes {self.evaluator.atoms} atom(s), but i-PI sent "
                f"{natoms}: give the forcefield an <activelist> of the atoms it describes")

    def status(self) -> None:
        # NEEDINIT after every result: i-PI then sends the replica index (the
        # bead) of each request, which names a bead that leaves the data.
        self.link.send(_message("NEEDINIT" if not self.initialised else "HAVEDATA" if self.have_data
                                else "READY"))

    def init(self) -> None:
        self.replica = self.link.int32()
        length = self.link.int32()
        if not 0 <= length <= MAX_INIT_TEXT:
            raise ServeError(f"i-PI sent an INIT string of {length} bytes; this client takes 0 to "
                             f"{MAX_INIT_TEXT}")
        text = self.link.read(length).decode("utf-8", errors="replace")
        self.batch = _batch_size(text)
        self.initialised = True

    def posdata(self) -> None:
        if not self.initialised:
            raise ServeError("i-PI sent positions before INIT")
        link = self.link
        cells: List[np.ndarray]
        if self.batch > 1:  # one atom count, batch (h, ih) pairs, then batch position blocks
            natoms = link.int32()
            self.check_atoms(natoms)
            cellbuf = link.doubles(18 * self.batch).reshape(self.batch, 18)
            cells = [row[:9].reshape(3, 3) for row in cellbuf]
            positions = link.doubles(self.batch * 3 * natoms).reshape(self.batch, natoms, 3)
        else:
            cells = [link.doubles(9).reshape(3, 3)]
            link.doubles(9)  # the inverse cell
            natoms = link.int32()
            self.check_atoms(natoms)
            positions = link.doubles(3 * natoms).reshape(1, natoms, 3)
        self.results = self.evaluator.evaluate(cells, list(positions), first_bead=self.replica)
        self.have_data = True

    def getforce(self) -> None:
        if not self.have_data:
            raise ServeError("i-PI asked for forces before sending positions")
        energy, forces = self.results
        count = len(energy)
        nat = struct.pack("<i", self.evaluator.atoms)
        virial = np.zeros((count, 3, 3))
        extras = struct.pack("<i", 0) * count  # no extra strings
        # One layout for both: the energies, the atom count, the forces, the
        # virials, then one length-prefixed extra string per structure.
        self.link.send(_message("FORCEREADY"), energy.astype("<f8").tobytes(), nat,
                       forces.astype("<f8").tobytes(), virial.astype("<f8").tobytes(), extras)
        self.done += count
        self.requests += 1
        self.have_data = False
        self.initialised = False

    def run(self) -> Tuple[int, int]:
        """Answers i-PI's messages until EXIT; returns the numbers of structures and requests."""
        handlers = {_message("STATUS"): self.status, _message("INIT"): self.init,
                    _message("POSDATA"): self.posdata, _message("GETFORCE"): self.getforce}
        while True:
            header = self.link.header()
            if header == _message("EXIT"):
                return self.done, self.requests
            handler = handlers.get(header)
            if handler is None:
                raise ServeError(f"i-PI sent the unknown message {header!r}")
            handler()


def serve(address: str, dataset: str, threads: int = 1, *, sockets_prefix: str = "/tmp/ipi_",
          wait: float = 30.0, read_timeout: float = READ_TIMEOUT,
          on_wait: Optional[Callable[[str, float], None]] = None) -> Tuple[int, int]:
    """Evaluate the requests of an i-PI server until it says EXIT.

    ``address``: ``unix:NAME`` (i-PI's unix socket ``sockets_prefix + NAME``; a NAME
    starting with ``/`` is the socket's full path), ``HOST:PORT``, or an i-PI input file
    (the address of its ``<ffsocket>``, see :func:`input_address`).  Connecting is
    retried for ``wait`` seconds (i-PI may still be starting); ``on_wait(where, wait)``
    is called once when the first attempt fails.  A message must arrive whole within
    ``read_timeout`` seconds of its first byte; a server may announce at most
    ``MAX_BATCH`` structures per request, and must send the atoms of the PES (checked
    as soon as the count arrives).  Raises ``ServeError`` (a lost connection, a
    protocol fault, a stalled message), ``OutsideDataError`` (naming the bead: i-PI
    sends its replica index with every request) or ``CellMismatchError``; the socket is
    closed in every case, so that i-PI sees the client go (and stops, with
    ``exit_on_disconnect``).

    Parameters
    ----------
    address : str
        ``unix:NAME``, ``HOST:PORT`` or the path of an i-PI input file.
    dataset : str
        The dataset folder.
    threads : int, optional
        Worker threads of a batched request.
    sockets_prefix : str, optional
        i-PI's prefix of unix sockets (that of an input file when one is given).
    wait : float, optional
        Seconds to retry connecting.
    read_timeout : float, optional
        Seconds in which a message must arrive whole (at most ``MAX_READ_TIMEOUT``).
    on_wait : callable, optional
        Called as ``on_wait(where, wait)`` once when the first attempt fails.

    Returns
    -------
    structures, requests : int
        The numbers of structures and of requests (a batched request holds several
        structures).

    Raises
    ------
    ServeError
        A lost connection, a protocol fault, a stalled message.
    libvantor.OutsideDataError
        A structure outside the data, naming its bead.
    CellMismatchError
        A cell that is not a cell of the surface lattice.
    ValueError
        For a ``read_timeout`` out of its bounds.

    Examples
    --------
    With an i-PI running ``input.xml`` (see :func:`write_input`):

    >>> from libvantor import ipi
    >>> structures, requests = ipi.serve("input.xml", "h2")  # doctest: +SKIP
    """
    if not 0 < read_timeout <= MAX_READ_TIMEOUT:
        raise ValueError(f"read_timeout must be a positive number of seconds up to {MAX_READ_TIMEOUT:g}, "
                         f"not {read_timeout!r}")
    if os.path.isfile(address):
        address, sockets_prefix = input_address(address)
    from ._ipi_pes import _Evaluator

    evaluator = _Evaluator(dataset, threads)
    sock = _connect(address, sockets_prefix, wait, on_wait)
    try:
        return _Session(_Connection(sock, read_timeout), evaluator).run()
    finally:
        _close_gracefully(sock)


def input_address(path: str) -> Tuple[str, str]:
    """The address of the ``<ffsocket>`` of the i-PI input file ``path`` and i-PI's prefix
    of unix sockets.

    Parameters
    ----------
    path : str
        The i-PI input file.

    Returns
    -------
    address : str
        ``unix:NAME`` or ``HOST:PORT``.
    prefix : str
        i-PI's prefix of unix sockets (``/tmp/ipi_`` unless the input says otherwise).

    Raises
    ------
    ServeError
        For a file that is no i-PI input, or one with no or several ``<ffsocket>``.

    Examples
    --------
    >>> from libvantor import ipi, testing
    >>> dataset = testing.example_dataset("molecule")
    >>> xml, _ = ipi.write_input(dataset.path, dataset.path + "-run", address="h2-doc")
    >>> ipi.input_address(xml)
    ('unix:h2-doc', '/tmp/ipi_')
    """
    import xml.etree.ElementTree as ET

    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as exc:
        raise ServeError(f"{path}: not an i-PI input ({exc})") from None
    found = root.findall(".//ffsocket")
    if len(found) != 1:
        raise ServeError(f"{path}: the i-PI input has {len(found)} <ffsocket> forcefields; "
                         f"give the address (unix:NAME or HOST:PORT) instead")
    (ff,) = found
    prefix = root.get("sockets_prefix", "/tmp/ipi_")
    name = (ff.findtext("address") or "localhost").strip()
    mode = ff.get("mode", "inet").strip()
    if mode == "unix":
        return f"unix:{name}", prefix
    if mode == "inet":
        return f"{name}:{(ff.findtext('port') or '65535').strip()}", prefix
    raise ServeError(f"{path}: the <ffsocket> mode {mode!r} is neither unix nor inet")


def _close_gracefully(sock: socket.socket, linger: float = 10.0) -> None:
    """Closes the connection so that i-PI reads an end of file, never a reset.

    Closing a socket with unread bytes (i-PI sends its next messages ahead) resets the
    connection, which i-PI's reader does not take for a disconnect; so the client says
    it is done writing, reads what is left until i-PI closes its end, then closes.
    """
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(linger)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


def _listening(path: str) -> bool:
    """Whether a unix socket listens at path (Linux lists them in /proc/net/unix; elsewhere: it exists)."""
    import stat

    try:
        if not stat.S_ISSOCK(os.stat(path).st_mode):
            return False
    except OSError:
        return False
    try:
        with open("/proc/net/unix", encoding="utf-8", errors="replace") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return True
    # Columns: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 marks a listening socket.
    return any(len(row.split()) >= 8 and row.split(None, 7)[7] == path and int(row.split()[3], 16) & 0x10000
               for row in rows)


def wait_for_socket(input_file: str, wait: float = 30.0) -> str:
    """Wait up to ``wait`` seconds until i-PI listens at the unix socket of its input file.

    Parameters
    ----------
    input_file : str
        The i-PI input file.
    wait : float, optional
        The longest wait in seconds (default 30).

    Returns
    -------
    str
        The socket's name (the ``-a`` of ``i-pi-py_driver -u``, which does not retry).

    Raises
    ------
    ServeError
        For an input whose socket is not a unix socket, or when nobody listens in time.

    Examples
    --------
    >>> from libvantor import ipi, testing
    >>> dataset = testing.example_dataset("molecule")
    >>> xml, _ = ipi.write_input(dataset.path, dataset.path + "-run", address="h2-doc")
    >>> ipi.wait_for_socket(xml, 0)
    Traceback (most recent call last):
    ...
    libvantor._ipi_client.ServeError: no i-PI listens at the unix socket /tmp/ipi_h2-doc after 0 s
    """
    address, prefix = input_address(input_file)
    if not address.startswith("unix:"):
        raise ServeError(f"{input_file}: the i-PI input listens at {address}, not at a unix socket")
    name = address[len("unix:"):]
    path = name if name.startswith("/") else prefix + name
    deadline = time.monotonic() + max(0.0, wait)
    while not _listening(path):
        if time.monotonic() >= deadline:
            raise ServeError(f"no i-PI listens at the unix socket {path} after {wait:g} s")
        time.sleep(0.05)
    return name
