"""`python -m vandrel_cli`: the same as the vandrel-scan command."""

import sys

from vandrel_cli.cli import main

sys.exit(main())
