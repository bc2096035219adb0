"""Optional libraries, imported when first needed, with an error that names the extra to install."""

from __future__ import annotations

import importlib
from types import ModuleType

# The import name of each optional library and the name users install it by.
_DISTRIBUTIONS = {"igraph": "python-igraph"}


def require(module: str, extra: str, what: str) -> ModuleType:
    """Import `module`, or raise ImportError saying which extra brings it.

    Parameters
    ----------
    module : str
        The import name, e.g. "networkx".
    extra : str
        genograph's extra that installs it, e.g. "graph".
    what : str
        The function that needs it, e.g. "to_networkx()".
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        name = _DISTRIBUTIONS.get(module, module)
        raise ImportError(f"{what} needs {name}: pip install 'genograph[{extra}]'") from error
