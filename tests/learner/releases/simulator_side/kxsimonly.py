"""A package of the tests' own that only the simulator has installed."""
