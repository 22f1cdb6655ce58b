"""libvantor with i-PI: the driver PES, the socket client and the input, against the real i-PI server.

Every run pairs an i-PI server with one client over a unix socket of its own (or
127.0.0.1), under timeouts; whatever is still running at the end is killed.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time
import uuid
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import libvantor

ipi = pytest.importorskip("ipi", reason="i-PI is an optional extra (pip install libvantor[ipi])")

from libvantor import ipi as vipi  # noqa: E402

BIN = pathlib.Path(sys.executable).parent
TIMEOUT = 60


def _tool(name):
    path = BIN / name
    if not path.exists():
        pytest.skip(f"the i-PI program {name} is not installed beside {sys.executable}")
    return str(path)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory, examples):
    return examples.write_dataset(str(tmp_path_factory.mktemp("ipi") / "h2"), "C3v", "molecule")


def _name():
    return f"vantor-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def _cli(*args):
    return [sys.executable, "-m", "libvantor.cli", *args]


def _input(dataset, folder, **options):
    options.setdefault("address", _name())
    vipi.write_input(dataset.path, str(folder), **options)
    return options["address"]


class _Pair:
    """An i-PI server running in folder and its client beside it."""

    def __init__(self, folder, address, client, *, wait_for_socket=False):
        self.folder = folder
        self.socket_file = pathlib.Path("/tmp/ipi_" + address)
        self.log = open(folder / "ipi.log", "w")
        self.server = subprocess.Popen([sys.executable, _tool("i-pi"), "input.xml"], cwd=folder, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.client = None
        try:
            if wait_for_socket:  # i-PI's own driver does not retry its connection
                deadline = time.monotonic() + TIMEOUT
                while not self.socket_file.exists() and self.server.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
            self.client = subprocess.Popen(client, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        except BaseException:
            self.stop()
            raise

    def wait(self):
        """(client exit status, its standard output and error, i-PI's exit status); stops what still runs."""
        try:
            out, err = self.client.communicate(timeout=TIMEOUT)
            status = self.server.wait(timeout=TIMEOUT)
        finally:
            self.stop()
        return self.client.returncode, out, err, status

    def stop(self):
        for process in (self.client, self.server):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        self.log.close()
        if self.socket_file.exists():
            self.socket_file.unlink()


def _run(folder, address, client, *, wait_for_socket=False):
    """Runs i-PI in folder and the client beside it; returns (client result, i-PI exit status)."""
    code, out, err, status = _Pair(folder, address, client, wait_for_socket=wait_for_socket).wait()
    return subprocess.CompletedProcess(client, code, out, err), status


def _table(folder):
    return np.loadtxt(folder / "simulation.out")


def _restart_beads(folder):
    """Bead positions and momenta of the final checkpoint, full precision."""
    beads = ET.parse(folder / "RESTART").getroot().find("system/beads")
    return [np.array([float(v) for v in beads.find(tag).text.strip(" \n[]").split(",")]) for tag in ("q", "p")]


# ---- the client against the real server -------------------------------------------------------


def test_classical_nve_run_conserves_the_energy(dataset, tmp_path):
    """600 steps of 0.1 fs: H2 falls onto the surface and bounces; conserved within 0.2 meV."""
    address = _input(dataset, tmp_path, steps=600, dt=0.1, ei=0.1)
    done, status = _run(tmp_path, address, _cli("serve", "--ipi", f"unix:{address}", dataset.path))
    assert done.returncode == 0, done.stderr
    assert status == 0
    # one structure a request, one request a step (and again, rarely, when i-PI's send to a
    # slow client times out on a loaded machine)
    served = re.search(r"after (\d+) structures in (\d+) requests", done.stderr)
    assert served and int(served.group(1)) == int(served.group(2)) >= 601, done.stderr
    table = _table(tmp_path)
    assert len(table) == 601
    conserved, kinetic, potential = table[:, 2], table[:, 4], table[:, 5]
    assert conserved.max() - conserved.min() < 2e-4
    assert potential.max() - potential.min() > 0.05  # the molecule really moved through the PES
    assert kinetic.max() - kinetic.min() > 0.05


def test_pimd_batched_and_unbatched_runs_give_identical_output(dataset, tmp_path):
    """8 beads: one batched request per step or one request per bead, through both clients and inside i-PI."""
    runs = {}
    driver = vipi.driver_path()
    pairs = []
    try:  # the three runs side by side
        for label, batch, python_driver in (("serve-8", 8, False), ("serve-1", 1, False), ("driver-8", 8, True),
                                            ("direct-8", 8, None)):
            folder = tmp_path / label
            address = _input(dataset, folder, beads=8, batch_size=batch, steps=20, temperature=300.0, ei=0.2)
            # Full-precision trajectories of positions and forces beside the text ones.
            text = (folder / "input.xml").read_text()
            extra = ("<trajectory stride='1' filename='xbin' format='bin'> positions </trajectory>"
                     "<trajectory stride='1' filename='fbin' format='bin'> forces </trajectory></output>")
            text = text.replace("</output>", extra)
            if python_driver is None:  # i-PI loads the PES itself: no client, no socket
                text = re.sub(r"<ffsocket.*</ffsocket>", f"<ffdirect name='libvantor'><pes>custom</pes><pes_path>"
                              f"{driver}</pes_path><parameters>{{dataset: {dataset.path}, threads: 2}}</parameters>"
                              f"<batch_size>8</batch_size></ffdirect>", text, flags=re.S)
            (folder / "input.xml").write_text(text)
            if python_driver is None:
                client = [sys.executable, "-c", "pass"]
            elif python_driver:
                client = [sys.executable, _tool("i-pi-py_driver"), "-u", "-a", address, "-m", "custom", "-P",
                          driver, "-o", f"{dataset.path},threads=2"]
            else:
                client = _cli("serve", "--ipi", f"unix:{address}", dataset.path, "--threads", "2")
            pairs.append((label, batch, python_driver, _Pair(folder, address, client, wait_for_socket=python_driver)))
            runs[label] = folder
        for label, batch, python_driver, pair in pairs:
            code, out, err, status = pair.wait()
            assert code == 0, label + out + err
            assert status == 0, label
            if python_driver is False:
                structures, requests = (int(v) for v in re.search(r"after (\d+) structures in (\d+) requests",
                                                                  err).groups())
                if batch == 1:  # (a request sent again by i-PI on a loaded machine adds one)
                    assert structures == requests >= 21 * 8, label
                else:  # every request a batch of 8 (i-PI pads one it sends before 8 beads are queued)
                    assert structures == 8 * requests and 21 <= requests < 21 * 4, (label, err)
    finally:
        for *_, pair in pairs:
            pair.stop()
    reference = runs["serve-8"]
    for label, folder in runs.items():
        assert (folder / "simulation.out").read_bytes() == (reference / "simulation.out").read_bytes(), label
        for k in range(8):
            for name in (f"simulation.pos_{k}.xyz", f"simulation.xbin_{k}.bin", f"simulation.fbin_{k}.bin"):
                assert (folder / name).read_bytes() == (reference / name).read_bytes(), (label, name)
    q = _restart_beads(reference)[0].reshape(8, 6)
    assert np.ptp(q[:, 2]) > 1e-3  # the beads spread: a real ring polymer

    # i-PI starts from the velocities as written: its kinetic energy (per bead) at step 0
    # is that of the written set, whose centroid carries the incidence energy 0.2 eV.
    # (Given one set per bead, i-PI took P times this energy and the molecule hit the
    # surface with 1.6 eV.)
    root = ET.parse(reference / "input.xml").getroot()
    v = np.array([float(c) for c in root.find("system/initialize/velocities").text.strip(" []").split(",")])
    v = v.reshape(8, 2, 3)
    mass = ipi.utils.units.Elements.mass("H")
    to_ev = ipi.utils.units.unit_to_internal("energy", "electronvolt", 1.0)
    written = 0.5 * mass * (v**2).sum() / 8 / to_ev
    assert _table(reference)[0, 4] == pytest.approx(written, rel=1e-7)
    assert 0.5 * mass * (v.mean(axis=0) ** 2).sum() / to_ev == pytest.approx(0.2, rel=1e-12)


def _free_loopback_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_a_geometry_outside_the_data_ends_client_and_server(dataset, tmp_path):
    """Over TCP on the loopback: the client stops with one line, and i-PI stops with it."""
    address = _input(dataset, tmp_path, steps=50)
    port = _free_loopback_port()
    text = (tmp_path / "input.xml").read_text()
    text = text.replace("mode='unix'", "mode='inet'").replace(f"<address> {address} </address>",
                                                               f"<address> 127.0.0.1 </address><port> {port} </port>")
    (tmp_path / "input.xml").write_text(text)
    lines = (tmp_path / "init.xyz").read_text().splitlines()
    lines[3] = "H 0.0 0.0 2.5"  # atom B far from atom A: a bond longer than the data
    (tmp_path / "init.xyz").write_text("\n".join(lines) + "\n")
    done, status = _run(tmp_path, address, _cli("serve", "--ipi", f"127.0.0.1:{port}", dataset.path))
    assert done.returncode == 1
    # the client may have started before i-PI listened: its one waiting line comes first
    lines = [line for line in done.stderr.strip().splitlines() if not line.startswith("libvantor serve: waiting")]
    assert len(lines) == 1, done.stderr
    message = lines[0]
    assert re.search(r"structure 0 of i-PI's request: atoms 0 and 1 left the data .*: the bond length "
                     r"r = [\d.]+ angstrom lies outside the data", message), message
    # i-PI did not wait for another client: it stopped when this one went (exit_on_disconnect).
    assert status is not None


# ---- the input, the PES class, the addresses ---------------------------------------------------


def test_ipi_input_holds_the_settings_a_surface_run_needs(dataset, tmp_path):
    out = tmp_path / "run"
    done = subprocess.run(_cli("ipi-input", dataset.path, "-o", str(out), "--beads", "4", "--steps", "7",
                               "--dt", "0.25"), capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    root = ET.parse(out / "input.xml").getroot()
    socket_ff = root.find("ffsocket")
    assert socket_ff.get("mode") == "unix" and socket_ff.get("pbc") == "false"
    name = socket_ff.find("address").text.strip()
    assert re.fullmatch(r"vantor-[A-Za-z0-9._-]+-h2-[0-9a-f]{8}", name)  # user, folder, a random part
    assert f"socket: unix:{name} (the unix socket /tmp/ipi_{name})" in done.stdout
    assert vipi.input_address(str(out / "input.xml")) == (f"unix:{name}", "/tmp/ipi_")
    assert socket_ff.find("exit_on_disconnect").text.strip() == "true"
    assert socket_ff.find("batch_size").text.strip() == "4"
    system = root.find("system")
    assert system.find("motion/fixcom").text.strip() == "false"
    # All beads in one set: i-PI scales a set given for one bead by the square root of
    # the number of beads (it takes it for a contracted ring polymer).
    (velocities,) = system.findall("initialize/velocities")
    assert velocities.get("bead") is None
    assert root.find("total_steps").text.strip() == "7"
    assert float(system.find("motion/dynamics/timestep").text) == 0.25
    assert "conserved{electronvolt}" in root.find("output/properties").text

    pes = libvantor.MoleculeSurfacePES(dataset.path, outside="raise")
    lines = (out / "init.xyz").read_text().splitlines()
    a, b, c, alpha, beta, gamma = (float(v) for v in lines[1].split()[2:8])
    assert (a, b, alpha, beta, gamma) == (pes.lattice_constant, pes.lattice_constant, 90.0, 90.0, 60.0)
    xyz = np.array([[float(v) for v in line.split()[1:]] for line in lines[2:4]])
    assert np.isfinite(pes.evaluate(xyz)[0])  # inside the data

    # The centroid moves towards the surface with the incidence energy (0.1 eV by
    # default); the beads differ by the thermal velocities of the internal modes.
    v = np.array([float(c) for c in velocities.text.strip(" []").split(",")]).reshape(4, 2, 3)
    centroid = v.mean(axis=0)
    mass = ipi.utils.units.Elements.mass("H")
    kinetic = 0.5 * mass * (centroid**2).sum()
    assert kinetic == pytest.approx(ipi.utils.units.unit_to_internal("energy", "electronvolt", 0.1), rel=1e-12)
    assert centroid[:, 2].max() < 0 and abs(centroid[:, :2]).max() < 1e-15
    assert np.ptp(v[:, 0, 0]) > 0


def test_driver_file_loads_the_pes_class_which_evaluates_batches(dataset):
    from ipi.pes import load_pes

    done = subprocess.run([sys.executable, "-m", "libvantor.ipi", "--path"], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0
    path = done.stdout.strip()
    assert path == vipi.driver_path() and os.path.isfile(path)
    cls = load_pes("custom", path)
    assert cls.__name__ == "VantorPES" and "ipi" in sys.modules and hasattr(sys.modules["ipi"], "pes")

    driver = cls(dataset.path, threads=2)
    pes = libvantor.MoleculeSurfacePES(dataset.path, length="bohr", energy="hartree")
    a1, a2 = pes.cell
    cell = np.array([[a1[0], a2[0], 0.0], [a1[1], a2[1], 0.0], [0.0, 0.0, 60.0]])  # columns: the vectors
    rng = np.random.default_rng(3)
    positions = [np.array([[1.0, 0.5, 4.0], [2.4, 0.6, 4.1]]) + rng.normal(0, 0.1, (2, 3)) for _ in range(5)]
    energy, gradient = pes.evaluate(np.array(positions))
    results = driver([cell] * 5, positions)
    assert len(results) == 5
    for k, (pot, force, vir, extra) in enumerate(results):
        assert pot == energy[k]
        np.testing.assert_array_equal(force, -gradient[k])
        assert force.shape == (2, 3) and not vir.any() and extra == ""
    single = driver(cell, positions[0])
    assert single[0] == energy[0]

    supercell = cell.copy()
    supercell[:, 0] *= 3
    supercell[:2, 1] = 2 * a2 - a1
    assert driver(supercell, positions[0])[0] == energy[0]  # a supercell of the lattice is fine
    skewed = cell.copy()
    skewed[0, 1] += 0.3
    with pytest.raises(vipi.CellMismatchError, match="cell vector 2 .* is not a lattice vector"):
        driver(skewed, positions[0])
    with pytest.raises(ValueError, match="describes 2 atom"):
        driver(cell, np.zeros((3, 3)))
    with pytest.raises(libvantor.OutsideDataError, match="structure 1 of i-PI's request: .*bond length"):
        driver([cell] * 2, [positions[0], np.array([[1.0, 0.5, 4.0], [6.0, 0.5, 4.0]])])


@pytest.mark.parametrize(
    "address, words",
    [("nowhere", "neither unix:NAME nor HOST:PORT"), ("unix:", "needs a name"),
     ("127.0.0.1:99999", "neither unix:NAME nor HOST:PORT"), ("unix:/nonexistent/socket", "cannot connect")],
)
def test_serve_refuses_an_address(dataset, address, words):
    with pytest.raises(vipi.ServeError, match=words):
        vipi.serve(address, dataset.path, wait=0)


def test_serve_says_why_it_stops_in_one_line(dataset):
    done = subprocess.run(_cli("serve", "--ipi", "unix:/nonexistent/socket", dataset.path, "--wait", "0"),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 1
    assert done.stderr.startswith("libvantor: error: serve: cannot connect to the unix socket /nonexistent/socket")
    assert done.stderr.count("\n") == 1


# ---- the client against a hostile or broken server ---------------------------------------------

import socket  # noqa: E402
import struct  # noqa: E402
import threading  # noqa: E402


def _header(text):
    return text.upper().ljust(12).encode()


def _init(text, length=None, replica=0):
    data = text.encode()
    return _header("INIT") + struct.pack("<ii", replica, len(data) if length is None else length) + data


def _cell(values=None):
    h = np.diag([5.25, 5.25, 60.0]) if values is None else values  # not a lattice cell: refused later
    return np.asarray(h, dtype="<f8").tobytes() * 2  # h and its inverse (unread)


class _FakeServer:
    """A one-connection server on a unix socket that sends script, then reads until the
    client closes; every wait is bounded and the thread stops by itself."""

    def __init__(self, folder, script, *, delay_listen=None):
        self.path = str(folder / "s")
        self.script = script
        self.received = bytearray()
        self.listening = threading.Event()
        self.go = delay_listen or threading.Event()
        if delay_listen is None:
            self.go.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        if not self.go.wait(TIMEOUT):
            return
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
            server.bind(self.path)
            server.listen(1)
            server.settimeout(TIMEOUT)
            self.listening.set()
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    conn.sendall(self.script)
                    while True:
                        part = conn.recv(65536)
                        if not part:
                            break
                        self.received += part
                except OSError:
                    pass

    def join(self):
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive()


@pytest.fixture
def short_dir(tmp_path_factory):
    """A folder of a short path (a unix socket's path holds at most 107 bytes)."""
    return tmp_path_factory.mktemp("s")


_ATOMS = struct.pack("<i", 2)
_POSITIONS = np.array([[1.0, 0.5, 8.0], [2.4, 0.5, 8.0]], dtype="<f8").tobytes()


@pytest.mark.parametrize(
    "script, error, words",
    [
        # An atom count other than the PES's is refused as soon as it is read, before
        # the positions it would size (20 million atoms: 480 MB; 10^9: 24 GB).
        (_init("batch_size:2") + _header("POSDATA") + struct.pack("<i", 20_000_000),
         vipi.ServeError, "describes 2 atom\\(s\\), but i-PI sent 20000000"),
        (_init("") + _header("POSDATA") + _cell() + struct.pack("<i", 10**9),
         vipi.ServeError, "describes 2 atom\\(s\\), but i-PI sent 1000000000"),
        (_init("x:1, batch_size:1000000000"), vipi.ServeError,
         "batch size 1000000000; this client takes 1 to 65536 structures"),
        (_init("batch_size:0"), vipi.ServeError, "batch size 0"),
        (_init("", length=-5), vipi.ServeError, "INIT string of -5 bytes; this client takes 0 to 1048576"),
        (_init("", length=2**31 - 1), vipi.ServeError, "INIT string of 2147483647 bytes"),
        # A message that stops in its middle: in the cell, in the header.
        (_init("") + _header("POSDATA") + _cell()[:100], vipi.ServeError,
         "sent no more of its POSDATA message for 0.3 s \\(the read timeout\\)"),
        (_init("") + b"POSD", vipi.ServeError, "sent no more of its POSD message for 0.3 s"),
        (_init("") + _header("POSDATA") + _cell(np.full((3, 3), np.nan)) + _ATOMS + _POSITIONS,
         vipi.CellMismatchError, "i-PI's cell is not finite"),
        (_init("") + _header("POSDATA") + _cell(np.diag([np.inf, 5.25, 60.0])) + _ATOMS + _POSITIONS,
         vipi.CellMismatchError, "i-PI's cell is not finite"),
        (_header("POSDATA"), vipi.ServeError, "positions before INIT"),
        (_header("HELLO"), vipi.ServeError, "unknown message b'HELLO"),
    ],
    ids=["batch-atoms", "atoms", "batch-size", "batch-zero", "negative-string", "huge-string", "stall",
         "stall-header", "nan-cell", "inf-cell", "no-init", "unknown"],
)
def test_serve_refuses_a_hostile_server(dataset, short_dir, script, error, words):
    server = _FakeServer(short_dir, script)
    assert server.listening.wait(TIMEOUT)
    with pytest.raises(error, match=words):
        vipi.serve(f"unix:{server.path}", dataset.path, wait=5, read_timeout=0.3)
    server.join()


def test_serve_answers_a_good_server_and_asks_for_the_bead_of_every_request(dataset, short_dir):
    """Two requests of one structure: the energies of the PES, and NEEDINIT after each
    result, so that i-PI sends the replica index with the next request."""
    pes = libvantor.MoleculeSurfacePES(dataset.path, length="bohr", energy="hartree")
    a1, a2 = pes.cell
    cell = np.array([[a1[0], a2[0], 0.0], [a1[1], a2[1], 0.0], [0.0, 0.0, 60.0]])
    request = _header("POSDATA") + _cell(cell) + _ATOMS + _POSITIONS + _header("GETFORCE")
    script = (_header("STATUS") + _init("", replica=3) + _header("STATUS") + request + _header("STATUS")
              + _init("", replica=4) + request + _header("STATUS") + _header("EXIT"))
    server = _FakeServer(short_dir, script)
    assert server.listening.wait(TIMEOUT)
    assert vipi.serve(f"unix:{server.path}", dataset.path, wait=5) == (2, 2)
    server.join()
    energy = pes.evaluate(np.frombuffer(_POSITIONS).reshape(2, 3))[0]
    reply = bytes(server.received)
    answer = _header("FORCEREADY") + struct.pack("<d", energy)
    assert reply.startswith(_header("NEEDINIT") + _header("READY") + answer)
    assert reply.count(answer) == 2
    assert reply.endswith(_header("NEEDINIT"))  # asked for INIT again after the last result


def test_serve_says_once_that_it_waits_for_the_server(dataset, short_dir):
    late = threading.Event()
    server = _FakeServer(short_dir, _header("EXIT"), delay_listen=late)
    client = subprocess.Popen(_cli("serve", "--ipi", f"unix:{server.path}", dataset.path, "--wait", "30"),
                              stderr=subprocess.PIPE, text=True)
    try:
        first = client.stderr.readline()  # written before the server exists
        assert first == f"libvantor serve: waiting up to 30 s for i-PI at the unix socket {server.path}\n"
        late.set()
        rest = client.communicate(timeout=TIMEOUT)[1]
    finally:
        late.set()
        if client.poll() is None:
            client.kill()
            client.wait()
    assert client.returncode == 0
    assert rest == "libvantor serve: i-PI ended the run after 0 structures in 0 requests\n"
    server.join()


def test_a_bead_outside_the_data_is_named(dataset, tmp_path):
    """Bead 2 of a ring polymer of 4 starts below the data: the client names it, batched
    (bead 2 is structure 2 of the request) or one bead per request (structure 0)."""
    pairs = []
    try:  # the two runs side by side
        for batch in (4, 1):
            folder = tmp_path / f"batch-{batch}"
            address = _input(dataset, folder, beads=4, batch_size=batch, steps=5)
            xyz = [line.split()[1:] for line in (folder / "init.xyz").read_text().splitlines()[2:4]]
            bohr = 0.529177210544  # angstrom; i-PI reads manual positions in atomic units
            low = ", ".join(f"{float(x) / bohr!r}, {float(y) / bohr!r}, 1.0" for x, y, _ in xyz)  # data from 1.2 A
            text = (folder / "input.xml").read_text().replace(
                "</initialize>", f"<positions mode='manual' bead='2'> [ {low} ] </positions></initialize>")
            (folder / "input.xml").write_text(text)
            client = _cli("serve", "--ipi", str(folder / "input.xml"), dataset.path)
            pairs.append((batch, _Pair(folder, address, client)))
        for batch, pair in pairs:
            code, out, err, status = pair.wait()
            assert code == 1, err
            structure = 2 if batch == 4 else 0
            assert re.search(rf"^libvantor: error: serve: bead 2, structure {structure} of i-PI's request: atoms 0 "
                             r"and 1 left the data .*: the height Z = 0.5291\d* angstrom of the centre of mass lies "
                             r"below the data", err, re.M), err  # a waiting line may come first
            assert status is not None
    finally:
        for _, pair in pairs:
            pair.stop()


@pytest.mark.parametrize(
    "options, status, words",
    [
        (["--element", "Xx"], 1, "i-PI knows no mass for the element 'Xx': give a chemical symbol"),
        (["--element", "H 1"], 1, "the element must be a chemical symbol such as H or D, not 'H 1'"),
        (["--ei", "1e300"], 2, "argument --ei: 1e300 is above the largest allowed value 100 eV"),
        (["--temperature", "1e6"], 2, "argument --temperature: 1e6 is above the largest allowed value 100000 K"),
        (["--seed", "-1"], 2, "argument --seed: -1 is below 0"),
        (["--seed", str(2**32)], 2, "argument --seed: 4294967296 is above the largest allowed value 4294967295"),
        (["--address", "a<b"], 1, "the socket address must be a plain name of 1 to 90 letters"),
        (["--address", "x" * 91], 1, "the socket address must be a plain name of 1 to 90 letters"),
    ],
    ids=["unknown-element", "bad-element", "ei", "temperature", "negative-seed", "big-seed", "xml-address",
         "long-address"],
)
def test_ipi_input_refuses_an_option(dataset, tmp_path, capsys, options, status, words):
    from libvantor import cli

    try:
        code = cli.main(["ipi-input", dataset.path, "-o", str(tmp_path / "run"), *options])
    except SystemExit as exc:
        code = exc.code
    err = capsys.readouterr().err
    assert code == status
    assert words in err and err.count("\n") == 1, err
    assert not (tmp_path / "run" / "input.xml").exists()


def test_ipi_input_names_its_socket_keeps_an_input_and_takes_a_seed(dataset, tmp_path):
    def velocities(folder):
        root = ET.parse(folder / "input.xml").getroot()
        return root.find("system/initialize/velocities").text, root.find("prng/seed").text.strip()

    first, second = tmp_path / "a", tmp_path / "b"
    vipi.write_input(dataset.path, str(first), beads=4, seed=7)
    vipi.write_input(dataset.path, str(second), beads=4, seed=7)
    names = [vipi.input_address(str(folder / "input.xml"))[0] for folder in (first, second)]
    assert names[0] != names[1]  # two runs never meet at one socket
    assert velocities(first) == velocities(second) and velocities(first)[1] == "7"

    before = (first / "input.xml").read_bytes()
    with pytest.raises(FileExistsError, match="input.xml exists already"):
        vipi.write_input(dataset.path, str(first), beads=4, seed=8)
    assert (first / "input.xml").read_bytes() == before
    vipi.write_input(dataset.path, str(first), beads=4, seed=8, force=True)
    assert velocities(first)[0] != velocities(second)[0] and velocities(first)[1] == "8"
    assert sorted(p.name for p in first.iterdir()) == ["init.xyz", "input.xml"]  # no temporary left


def test_socket_helper_waits_for_i_pi_and_prints_the_name(dataset, short_dir, tmp_path):
    vipi.write_input(dataset.path, str(tmp_path), address="x")
    text = (tmp_path / "input.xml").read_text().replace("<simulation ", f"<simulation sockets_prefix='{short_dir}/' ")
    (tmp_path / "input.xml").write_text(text)
    assert vipi.input_address(str(tmp_path / "input.xml")) == ("unix:x", f"{short_dir}/")
    helper = subprocess.Popen([sys.executable, "-m", "libvantor.ipi", "--socket", str(tmp_path / "input.xml")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.2)  # not yet listening: the helper keeps waiting
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
            server.bind(str(short_dir / "x"))
            time.sleep(0.3)
            assert helper.poll() is None  # a socket that does not listen yet is not enough
            server.listen(1)
            out, err = helper.communicate(timeout=TIMEOUT)
    finally:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
    assert (helper.returncode, out, err) == (0, "x\n", "")
    done = subprocess.run([sys.executable, "-m", "libvantor.ipi", "--socket", str(tmp_path / "input.xml"),
                           "--wait", "0"], capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 1
    assert done.stderr == f"libvantor.ipi: no i-PI listens at the unix socket {short_dir}/x after 0 s\n"


# ---- the README's i-PI section -----------------------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _readme_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## i-PI\n"):text.index("## Build options")]
    blocks = re.findall(r"\n\n((?:    \S.*\n)+)", section)
    return [textwrap.dedent(block) for block in blocks]


def test_readme_ipi_sequences_run_as_written(tmp_path, examples):
    """Both sequences of the README, in a shell as written, with 10 steps instead of 2000
    (the 2000 steps take about 10 s): the client waits for i-PI, i-PI runs to the end."""
    from conftest import console_script_env

    blocks = _readme_blocks()
    assert len(blocks) == 2 and all(block.count("\n") == 3 for block in blocks)
    assert all("--steps 2000" in block for block in blocks)
    env = console_script_env(tmp_path)
    env["PATH"] = f"{env['PATH'].split(os.pathsep)[0]}{os.pathsep}{BIN}{os.pathsep}{env['PATH']}"
    runs = []
    try:
        for k, block in enumerate(blocks):
            folder = tmp_path / f"block{k}"
            folder.mkdir()
            examples.write_molecule_dataset(str(folder / "h2-c3v"), "C3v")
            script = block.replace("--steps 2000", "--steps 10") + "wait\n"
            runs.append((folder, subprocess.Popen(["bash", "-e", "-c", script], cwd=folder, env=env,
                                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                                  start_new_session=True)))
        outputs = []
        for folder, run in runs:
            outputs.append(run.communicate(timeout=TIMEOUT)[0])
            assert run.returncode == 0, outputs[-1]
            assert _table(folder / "run")[-1, 0] == 10, outputs[-1]  # i-PI ran to its last step
    finally:
        for folder, run in runs:
            if run.poll() is None:
                os.killpg(run.pid, 9)
                run.wait()
            if (folder / "run" / "input.xml").exists():  # a killed i-PI leaves its socket behind
                address, prefix = vipi.input_address(str(folder / "run" / "input.xml"))
                pathlib.Path(prefix + address[len("unix:"):]).unlink(missing_ok=True)
    # 11 force calls of 8 beads; i-PI may send a request again when a reply is slow to come (a
    # loaded machine), so more, always whole ring polymers
    ended = re.search(r"i-PI ended the run after (\d+) structures in \d+ requests", outputs[0])
    assert ended and int(ended.group(1)) >= 88 and int(ended.group(1)) % 8 == 0, outputs[0]
    assert "Received exit message from i-PI" in outputs[1]  # i-PI's driver ran to the end too
