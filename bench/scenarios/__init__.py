"""The scenarios of bench/run, in the order --list gives them. Each module
has SUMMARY (one line), add_arguments(parser) and run(args, report)."""

NAMES = ["pace", "tick", "key", "far", "players", "flood", "web"]
