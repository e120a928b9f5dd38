import sys
from importlib.metadata import PackageNotFoundError, version


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--version":
        try:
            print(f"qelvo-sae version {version('qelvo-sae')}")
        except PackageNotFoundError:
            try:
                import qelvo_sae

                print(f"qelvo-sae version {getattr(qelvo_sae, '__version__', 'unknown')}")
            except Exception:
                print("qelvo-sae version unknown")
        return
    print("Welcome to qelvo-sae!")
    print("This is the Small Area Estimation package.")
    print("Use `python -m qelvo_sae --version` for version info.")


if __name__ == "__main__":
    main()
