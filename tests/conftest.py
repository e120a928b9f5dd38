import sys
from pathlib import Path

# Reference computations shared by tests in several folders live beside this
# file; pytest's importlib mode does not put it on the import path.
sys.path.insert(0, str(Path(__file__).resolve().parent))
