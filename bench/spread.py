# SPDX-License-Identifier: MIT
"""The middle and the spread of a benchmark's samples, and how to write
them: a median with its interquartile range, to no more decimals than
that range supports, so that a figure never claims more than the samples
that made it."""

import math


def quantile(ordered, fraction):
    """Linear between the two nearest of the sorted values."""
    position = (len(ordered) - 1) * fraction
    below = int(position)
    if below + 1 >= len(ordered):
        return ordered[-1]
    return ordered[below] + (position - below) * (ordered[below + 1] - ordered[below])


def quartiles(values):
    """The first quartile, the median and the third quartile."""
    ordered = sorted(values)
    return tuple(quantile(ordered, fraction) for fraction in (0.25, 0.5, 0.75))


def with_spread(values, most=3):
    """'MEDIAN (Q1-Q3)', to as many decimals as the interquartile range
    supports, and at most `most`."""
    low, middle, high = quartiles(values)
    decimals = most
    if high - low > 0:
        decimals = min(most, max(0, math.ceil(-math.log(high - low, 10))))
    return f"{middle:.{decimals}f} ({low:.{decimals}f}-{high:.{decimals}f})"
