"""A ready i-PI input of a molecule (or an atom) above the surface (``write_input``), in named
steps: the options, the start state, the velocities, the XML, the files; and the socket names."""

from __future__ import annotations

import math
import os
from typing import Optional, Tuple, Type, Union

import numpy as np

from ._datasetio import has_molecule_data
from .pes import AtomSurfacePES, MoleculeSurfacePES

# The bounds of the input writer (ipi-input's help states them): the largest ring polymer and run (a larger one is a typing slip), an incidence
# energy far above any dataset's energies, a temperature far above any surface's, a
# 32-bit seed.
MAX_BEADS = 4096
MAX_STEPS = 10**9
MAX_EI = 100.0
MAX_TEMPERATURE = 100000.0
MAX_SEED = 2**32 - 1


def _equilibrium_bond(pes: MoleculeSurfacePES, centre: np.ndarray) -> float:
    """The bond length of least energy of a flat molecule at centre (angstrom), by a scan and a parabola."""
    low, high = pes.r_range
    r = np.linspace(low, high, 2001)[1:-1]
    xyz = np.zeros((len(r), 2, 3))
    xyz[:, 0] = centre - np.outer(0.5 * r, [1.0, 0.0, 0.0])
    xyz[:, 1] = centre + np.outer(0.5 * r, [1.0, 0.0, 0.0])
    energy = np.asarray(pes.evaluate(xyz, outside="nan")[0])
    if np.isnan(energy).all():
        raise ValueError(f"the PES {pes.name} has no data at the starting height {centre[2]:.6g} angstrom")
    k = int(np.nanargmin(energy))
    if 0 < k < len(r) - 1 and not np.isnan(energy[k - 1 : k + 2]).any():
        e0, e1, e2 = energy[k - 1 : k + 2]
        curvature = e0 - 2 * e1 + e2
        if curvature > 0:
            return float(r[k] + 0.5 * (e0 - e2) / curvature * (r[1] - r[0]))
    return float(r[k])


def _check_options(ensemble: str, beads: int, steps: int, batch: int, seed: int, temperature: float,
                   ei: float, dt: float, element: str) -> None:
    """Refuses an option of write_input outside its bounds (ValueError naming it)."""
    if ensemble not in ("nve", "nvt"):
        raise ValueError(f"ensemble must be 'nve' or 'nvt', not {ensemble!r}")
    for name, value, low, high in (("beads", beads, 1, MAX_BEADS), ("steps", steps, 1, MAX_STEPS),
                                   ("the batch size", batch, 1, MAX_BEADS), ("seed", seed, 0, MAX_SEED)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
            raise ValueError(f"{name} must be a whole number from {low} to {high}, not {value!r}")
    for name, number, top in (("temperature", temperature, MAX_TEMPERATURE), ("ei", ei, MAX_EI),
                              ("dt", dt, math.inf)):
        if not (isinstance(number, (int, float)) and math.isfinite(number) and 0.0 <= number <= top):
            raise ValueError(f"{name} must be a finite number from 0 to {top:g}, not {number!r}")
    if dt == 0.0:
        raise ValueError("dt must be positive")
    if ensemble == "nvt" and temperature == 0.0:
        raise ValueError("an nvt run needs a positive temperature")
    if beads > 1 and temperature == 0.0:
        raise ValueError("a ring polymer (beads > 1) needs a positive temperature")
    if not (isinstance(element, str) and element.isascii() and element.isalpha() and len(element) <= 3):
        raise ValueError(f"the element must be a chemical symbol such as H or D, not {element!r}")


def _start_state(pes: Union[MoleculeSurfacePES, AtomSurfacePES]) -> Tuple[np.ndarray, float]:
    """The starting positions (angstrom, one row per atom) and the top of the data (angstrom).

    A molecule starts flat at its bond length of least energy, centred above the lattice
    point (0.3, 0.2) of the cell at the top of the switch region; an atom at four fifths
    of the height range of its data.
    """
    a1, a2 = pes.cell
    lateral = 0.3 * a1 + 0.2 * a2
    if isinstance(pes, MoleculeSurfacePES):
        height = pes.switch_range[1]
        centre = np.array([lateral[0], lateral[1], height])
        bond = _equilibrium_bond(pes, centre)
        positions = np.array([centre - [0.5 * bond, 0, 0], centre + [0.5 * bond, 0, 0]])
        return positions, max(height, pes.z_range[1])
    low, high = pes.z_range
    if not math.isfinite(high):
        high = low + 2.0 * pes.lattice_constant
    height = low + 0.8 * (high - low)
    return np.array([[lateral[0], lateral[1], height]]), high


def _xyz_text(pes: Union[MoleculeSurfacePES, AtomSurfacePES], positions: np.ndarray, element: str,
              top: float) -> str:
    """init.xyz: the cell of the surface lattice with vacuum above, and the positions (angstrom)."""
    c = max(30.0, 3.0 * top)  # the third cell vector: vacuum (positions are not wrapped)
    angle = pes.skewing_angle
    lines = [f"{len(positions)}\n",
             f"# CELL(abcABC): {float(pes.lattice_constant)!r} {float(pes.lattice_constant)!r} {float(c)!r} 90.0 90.0 "
             f"{float(angle)!r} positions{{angstrom}} cell{{angstrom}}\n"]
    lines += [f"{element} {float(x)!r} {float(y)!r} {float(z)!r}\n" for x, y, z in positions]
    return "".join(lines)


def _motion(ensemble: str, beads: int, count: int, element: str, ei: float, temperature: float,
            seed: int, dt: float) -> Tuple[str, str]:
    """The <velocities> and <dynamics> elements of the input (indented for it)."""
    from ipi.utils.units import Constants, Elements, unit_to_internal  # i-PI's masses and units

    if element not in Elements.mass_list or not Elements.mass(element) > 0:
        raise ValueError(f"i-PI knows no mass for the element {element!r}: give a chemical symbol "
                         f"such as H, D or He (as i-PI spells it)")
    mass = Elements.mass(element)
    if ensemble != "nve":
        velocities = f"      <velocities mode='thermal' units='kelvin'> {temperature!r} </velocities>"
        dynamics = (f"      <dynamics mode='nvt'>\n"
                    f"        <timestep units='femtosecond'> {dt!r} </timestep>\n"
                    f"        <thermostat mode='pile_l'>\n"
                    f"          <tau units='femtosecond'> 100.0 </tau>\n"
                    f"        </thermostat>\n"
                    f"      </dynamics>")
        return velocities, dynamics
    # The centroid of every atom moves down with the speed of the incidence
    # energy (a.u.).  A ring polymer also gets the thermal velocities of its
    # internal modes (each bead at beads * T, less their mean, so the centroid
    # keeps exactly the incidence speed).  All beads go in one velocity set:
    # i-PI multiplies a set given for one bead (bead='k') by sqrt(beads), as for
    # a contracted ring polymer, which gave the ring polymer beads times the
    # energy (1.6 eV of incidence instead of 0.2 with 8 beads, 2400 K instead of
    # 300 K inside), and the molecule ran through the bottom of the data.
    speed = math.sqrt(2.0 * unit_to_internal("energy", "electronvolt", ei) / (count * mass))
    v = np.zeros((beads, count, 3))
    v[..., 2] = -speed
    if beads > 1:
        kt = Constants.kb * unit_to_internal("temperature", "kelvin", temperature)
        spread = np.random.default_rng(seed).normal(0.0, math.sqrt(beads * kt / mass), v.shape)
        v += spread - spread.mean(axis=0)
    velocities = (f"      <velocities mode='manual' units='atomic_unit'> "
                  f"[ {', '.join(repr(float(c)) for c in v.ravel())} ] </velocities>")
    dynamics = (f"      <dynamics mode='nve'>\n"
                f"        <timestep units='femtosecond'> {dt!r} </timestep>\n"
                f"      </dynamics>")
    return velocities, dynamics


def _input_xml(path: str, name: str, steps: int, seed: int, beads: int, batch: int, temperature: float,
               velocities: str, dynamics: str) -> str:
    """input.xml: output, the socket forcefield at ``name``, the system with its motion."""
    batch_line = f"    <batch_size> {batch} </batch_size>\n" if batch > 1 else ""
    comment_path = path.replace("--", "- -")  # a comment may not hold "--"
    comment_name = name.replace("--", "- -")
    return f"""<simulation verbosity='low'>
  <!-- written by libvantor ipi-input for the dataset {comment_path} -->
  <!-- run i-pi input.xml in this folder, and beside it the client libvantor serve, its i-PI address
       this file or unix:{comment_name} -->
  <output prefix='simulation'>
    <properties stride='1' filename='out'> [ step, time{{femtosecond}}, conserved{{electronvolt}}, temperature{{kelvin}}, kinetic_md{{electronvolt}}, potential{{electronvolt}} ] </properties>
    <trajectory stride='1' filename='pos' format='xyz'> positions{{angstrom}} </trajectory>
    <checkpoint stride='{steps}'/>
  </output>
  <total_steps> {steps} </total_steps>
  <prng>
    <seed> {seed} </seed>
  </prng>
  <!-- pbc false: wrapping atoms into the cell would split the molecule; the PES is periodic itself -->
  <ffsocket name='libvantor' mode='unix' pbc='false'>
    <address> {name} </address>
    <!-- stop when the client stops (for example at a geometry outside the data) instead of waiting -->
    <exit_on_disconnect> true </exit_on_disconnect>
{batch_line}  </ffsocket>
  <system>
    <initialize nbeads='{beads}'>
      <file mode='xyz'> init.xyz </file>
{velocities}
    </initialize>
    <forces>
      <force forcefield='libvantor'/>
    </forces>
    <motion mode='dynamics'>
      <!-- the surface pulls on the molecule: its centre of mass must be free to move -->
      <fixcom> false </fixcom>
{dynamics}
    </motion>
    <ensemble>
      <temperature units='kelvin'> {temperature!r} </temperature>
    </ensemble>
  </system>
</simulation>
"""


def _output_paths(directory: str, force: bool) -> Tuple[str, str]:
    """directory/input.xml and directory/init.xyz; refuses existing ones without force."""
    xml_path = os.path.join(directory, "input.xml")
    xyz_path = os.path.join(directory, "init.xyz")
    if not force:
        for target in (xml_path, xyz_path):
            if os.path.lexists(target):
                raise FileExistsError(f"{target} exists already (force=True, --force, overwrites it)")
    return xml_path, xyz_path


def write_input(
    dataset: str,
    directory: str,
    *,
    address: Optional[str] = None,
    beads: int = 1,
    ensemble: str = "nve",
    temperature: float = 300.0,
    ei: float = 0.1,
    steps: int = 1000,
    dt: float = 0.1,
    batch_size: Optional[int] = None,
    element: str = "H",
    seed: int = 31415,
    force: bool = False,
) -> Tuple[str, str]:
    """Write ``directory/input.xml`` and ``directory/init.xyz``: a molecule (or an atom) above the surface.

    The molecule starts flat at its bond length of least energy, centred above the
    lattice point (0.3, 0.2) of the cell at the top of the switch region (an atom at
    four fifths of the height range of its data), moving towards the surface with the
    kinetic energy ``ei`` (eV) for ``nve`` (the beads of a ring polymer also with
    thermal velocities of its internal modes at ``temperature``, drawn with ``seed``);
    ``nvt`` starts from thermal velocities with a PILE-L thermostat.  ``beads`` > 1 is a ring-polymer (PIMD) run whose beads
    are evaluated in batches of ``batch_size`` (default: all beads).  i-PI talks to
    the client over the unix socket ``address`` (default: :func:`default_address`, a
    name of its own for every input; :func:`input_address` reads it back).  The bounds:
    ``beads`` and ``batch_size`` up to ``MAX_BEADS``, ``steps`` up to ``MAX_STEPS``,
    ``ei`` up to ``MAX_EI`` eV, ``temperature`` up to ``MAX_TEMPERATURE`` K, ``seed``
    from 0 to ``MAX_SEED``.  An existing input is overwritten only with ``force``; each
    file is written under a temporary name and renamed.

    Parameters
    ----------
    dataset : str
        The dataset folder (molecule when it has molecule data, else atom).
    directory : str
        The folder to write into (made when missing).
    address : str, optional
        The unix socket's name: 1 to 90 letters, digits, '.', '_' or '-'.
    beads : int, optional
        Beads of the ring polymer (1: classical).
    ensemble : {"nve", "nvt"}, optional
        The ensemble.
    temperature : float, optional
        K.
    ei : float, optional
        The kinetic energy towards the surface (eV), for ``nve``.
    steps : int, optional
        Time steps.
    dt : float, optional
        The time step (fs).
    batch_size : int, optional
        Beads per batched request (default: all beads).
    element : str, optional
        The element of the atoms (default "H").
    seed : int, optional
        The seed of the thermal velocities.
    force : bool, optional
        Overwrite an existing input.

    Returns
    -------
    input_xml, init_xyz : str
        The paths of the two files.

    Raises
    ------
    ValueError
        For an option out of its bounds or an address that is no plain name.
    FileExistsError
        For an existing input without ``force``.

    Examples
    --------
    >>> import os
    >>> from libvantor import ipi, testing
    >>> dataset = testing.example_dataset("molecule")
    >>> xml, xyz = ipi.write_input(dataset.path, dataset.path + "-run", steps=10)
    >>> os.path.basename(xml), os.path.basename(xyz)
    ('input.xml', 'init.xyz')
    """
    batch = beads if batch_size is None else batch_size
    _check_options(ensemble, beads, steps, batch, seed, temperature, ei, dt, element)
    path = os.path.abspath(os.fspath(dataset))
    kind: Type[Union[MoleculeSurfacePES, AtomSurfacePES]] = (
        MoleculeSurfacePES if has_molecule_data(path) else AtomSurfacePES)
    name = address if address is not None else default_address(path)
    _check_address(name)
    xml_path, xyz_path = _output_paths(directory, force)
    pes = kind(path)  # angstrom, eV
    velocities, dynamics = _motion(ensemble, beads, 2 if kind is MoleculeSurfacePES else 1, element, ei,
                                   temperature, seed, dt)
    positions, top = _start_state(pes)
    os.makedirs(directory, exist_ok=True)
    _write_file(xyz_path, _xyz_text(pes, positions, element, top))
    _write_file(xml_path, _input_xml(path, name, steps, seed, beads, batch, temperature, velocities, dynamics))
    return xml_path, xyz_path


def _write_file(path: str, text: str) -> None:
    """Writes path whole or not at all: a temporary name in its folder, then a rename."""
    from ._files import replace_file

    def write(name: str) -> None:
        with open(name, "w", encoding="utf-8") as out:
            out.write(text)

    replace_file(path, write)


def default_address(dataset: str) -> str:
    """A unix-socket name of its own: the user, the dataset's folder name and a random part.

    Two runs of one machine (two users, or one user twice) never meet at one socket;
    the name stays short enough for a socket path (i-PI's prefix + name).

    Parameters
    ----------
    dataset : str
        The dataset folder (only its name is used).

    Returns
    -------
    str
        ``vantor-USER-FOLDER-RANDOM``, at most 57 characters.

    Examples
    --------
    >>> from libvantor import ipi
    >>> name = ipi.default_address("/data/H2_Cu111")
    >>> name.startswith("vantor-"), "-H2_Cu111-" in name, name != ipi.default_address("/data/H2_Cu111")
    (True, True, True)
    """
    import getpass
    import re
    import secrets

    def plain(text: str, size: int) -> str:
        return re.sub(r"[^A-Za-z0-9._-]+", "_", text)[:size].strip("_") or "x"

    try:
        user = getpass.getuser()
    except (KeyError, OSError):  # no name for the uid
        user = f"uid{os.getuid()}"
    folder = os.path.basename(os.path.normpath(os.path.abspath(os.fspath(dataset))))
    return f"vantor-{plain(user, 16)}-{plain(folder, 24)}-{secrets.token_hex(4)}"


# A unix socket's path holds at most 107 bytes; i-PI's default prefix /tmp/ipi_ takes 9.
_MAX_ADDRESS = 90


def _check_address(name: str) -> None:
    import re

    if not re.fullmatch(r"[A-Za-z0-9._-]{1,%d}" % _MAX_ADDRESS, name or ""):
        raise ValueError(f"the socket address must be a plain name of 1 to {_MAX_ADDRESS} letters, digits, "
                         f"'.', '_' or '-', not {name!r}")
