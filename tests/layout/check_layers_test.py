#!/usr/bin/env python3
"""Runs scripts/check-layers over small trees of one include each and checks its verdict."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts" / "check-layers"

# (file under src/, the line it holds, whether check-layers must object)
cases = [
    ("features/media/view.h", '#include "common/text.h"', False),
    ("features/media/view.h", '#include "platform/clock.h"', False),
    ("features/media/view.h", '#include "model/ui_state.h"', True),
    ("features/media/view.h", '#include "features/feature.h"', True),
    ("features/media/view.h", '#include "features/album/view.h"', True),
    ("features/media/view.h", '#include "session/engine.h"', True),
    ("features/media/view.h", "#include <unistd.h>", True),
    ("model/ui_state.h", '#include "features/media/view.h"', False),
    ("model/ui_state.h", '#include "features/media/media.h"', True),
    ("model/ui_state.h", '#include "features/feature.h"', True),
    ("store/stores.h", '#include "features/media/view.h"', True),
    ("features/media/media.h", '#include "features/media/view.h"', False),
    ("features/media/media.h", '#include "model/ui_state.h"', False),
    ("features/media/media.h", '#include "app/core.h"', True),
    ("features/media/viewer.h", '#include "model/ui_state.h"', False),
    ("shell/window/paint.cpp", '#include "features/media/view.h"', False),
    ("model/ui_state.h", '#include "app/settings.h"', True),
]

failed = 0
for path, line, objects in cases:
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        file = src / path
        file.parent.mkdir(parents=True)
        file.write_text(line + "\n", encoding="utf-8")
        run = subprocess.run([sys.executable, str(script), str(src)], capture_output=True, text=True)
        said = run.stdout.strip()
        if (run.returncode != 0) != objects or bool(said) != objects or (objects and not said.startswith(f"src/{path}:1:")):
            failed += 1
            print(f"{path}: {line}: expected {'a fault' if objects else 'no fault'}, "
                  f"got exit {run.returncode} and {said!r}")
sys.exit(1 if failed else 0)
