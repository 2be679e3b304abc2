"""Optional dependencies, imported where they are used."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["require"]


def require(module: str, extra: str) -> ModuleType:
    """Import ``module``, or raise ImportError naming the extra that installs it.

    Parameters
    ----------
    module : str
        Name of the module to import, e.g. ``"xarray"`` or ``"dask.array"``.
    extra : str
        The optional-dependency group of the package that provides it,
        e.g. ``"io"``.

    Returns
    -------
    module
        The imported module.

    Raises
    ------
    ImportError
        When the module cannot be imported; the message says how to install
        it, e.g. "xarray is needed for this: pip install 'zelkor_gpu_bind[io]'".
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        top = module.partition(".")[0]
        raise ImportError(f"{top} is needed for this: pip install 'zelkor_gpu_bind[{extra}]'") from error
