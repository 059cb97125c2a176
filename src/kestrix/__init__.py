"""kestrix: step reinforcement-learning environments hosted on remote simulators."""

__version__ = "0.1.0"
