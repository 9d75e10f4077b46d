"""Names of the spectrum statistics bits, as the host names them."""

_FIRST = ["SPEC_STAT_MIN", "SPEC_STAT_MAX", "SPEC_STAT_MEAN", "SPEC_STAT_RMS",
          "SPEC_STAT_SIGMA", "SPEC_STAT_PP_ON", "SPEC_STAT_PP_A0", "SPEC_STAT_PP_A1",
          "SPEC_STAT_PP_A2"]

#: Bit number -> name, for all 32 bits of the statistics mask.
STAT_BIT_NAMES = _FIRST + ["SPEC_STAT_SPARE%d" % k for k in range(32 - len(_FIRST))]


def stat_bit_name(bit):
    """The name of statistics bit BIT (0 to 31); "bit N" outside that range."""
    bit = int(bit)
    return STAT_BIT_NAMES[bit] if 0 <= bit < 32 else "bit %d" % bit
