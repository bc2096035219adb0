"""Sphinx configuration of genograph's documentation (built with -W: warnings are errors)."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import genograph

project = "genograph"
author = "the genograph developers"
release = genograph.__version__
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.intersphinx", "numpydoc"]
exclude_patterns = ["_build", "_generated/*.txt"]
templates_path: list[str] = []
html_theme = "alabaster"
html_static_path: list[str] = []
html_theme_options = {
    "description": "Exact edge lists of genotype graphs",
    "fixed_sidebar": True,
    "page_width": "1160px",
}

autodoc_member_order = "bysource"
# genograph.dask imports these at the top; the docs extra is Sphinx and numpydoc alone.
autodoc_mock_imports = ["dask", "distributed", "pandas"]
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
# No network at build time: links to other projects' docs stay plain text.
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}

nitpicky = False


def _write_cli_help(app: object) -> None:
    """Write each command's --help text for cli.rst to include, as argparse prints it."""
    os.environ["COLUMNS"] = "100"
    from genograph.cli import build_parser

    out = Path(__file__).parent / "_generated"
    out.mkdir(exist_ok=True)
    parser = build_parser()
    (out / "cli_main.txt").write_text(parser.format_help())
    commands = next(a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction")
    for name, sub in commands.choices.items():
        (out / f"cli_{name}.txt").write_text(sub.format_help())


def setup(app: object) -> None:
    app.connect("builder-inited", _write_cli_help)  # type: ignore[attr-defined]


sys.dont_write_bytecode = True
