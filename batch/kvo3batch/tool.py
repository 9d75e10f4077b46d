"""The kvo3_batch command's own path: the tasks it starts run it again."""
import os
import sys
from typing import Optional

# Set by a caller that starts the tool under another name; None: found below.
TOOL: Optional[str] = None


def tool_path() -> str:
    """The command as started (the source tree's batch/kvo3_batch, the installed
    one, or a pip-installed entry point), else the source tree's script."""
    if TOOL:
        return TOOL
    started = sys.argv[0] if sys.argv else ""
    if os.path.basename(started) == "kvo3_batch" and os.path.isfile(started):
        return os.path.realpath(started)
    return os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "kvo3_batch"))
