import sys

from tolvane_release.cli import main

sys.exit(main())
