"""Sphinx configuration of the libvantor documentation site (this folder).

Built from the installed package (the API reference is read from its
docstrings) and from the Markdown pages of the repository, which stay the
single source: the README's sections, docs/dataset-format.md and
docs/c_fortran_julia.md are its pages as they are.

    sphinx-build -W --keep-going -b html docs OUTPUT
"""

import importlib.metadata

project = "libvantor"
author = "The libvantor developers"
copyright = "the libvantor developers, BSD-3-Clause"
release = importlib.metadata.version("libvantor")
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "figures"]

# The Markdown pages are written for a repository browser; headings there are
# anchors of their own.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
suppress_warnings = ["myst.header"]

autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": True}
autodoc_typehints = "none"  # numpydoc's Parameters sections say the types
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

intersphinx_mapping = {}  # no network at build time

html_theme = "alabaster"


def _for_the_site(app, relative_path, parent_docname, content):
    """The README speaks to a repository browser: its link to CONTRIBUTING.md
    becomes the site's page, and its CSV block (no Pygments lexer) plain text."""
    text = content[0].replace("](CONTRIBUTING.md)", "](docs/contributing.md)")
    content[0] = text.replace("```csv\n", "```text\n")


def setup(app):
    app.connect("include-read", _for_the_site)
html_static_path = []
html_title = f"libvantor {release}"
