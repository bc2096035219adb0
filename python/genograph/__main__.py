"""``python -m genograph``: the ``genograph`` command (see genograph.cli).

Without arguments it prints the edges of a small bundled example.
"""

from genograph.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
