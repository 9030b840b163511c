#!/usr/bin/python3
"""Writes decimal_corpus.tsv: cases checked against Python's decimal module.

Each line: op, rounding, a, b, expected (tab separated). Expected is
str(result), or "!Error" for an error. Run it again after changing the mix;
the output is deterministic.
  /usr/bin/python3 tests/unit/money/gen_corpus.py
"""
import decimal
import os
import random
from decimal import Decimal

ROUNDINGS = {
    "half_even": decimal.ROUND_HALF_EVEN,
    "half_up": decimal.ROUND_HALF_UP,
    "half_down": decimal.ROUND_HALF_DOWN,
    "down": decimal.ROUND_DOWN,
    "up": decimal.ROUND_UP,
    "ceiling": decimal.ROUND_CEILING,
    "floor": decimal.ROUND_FLOOR,
}

rng = random.Random(20240611)


def digits(n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def money():
    whole = str(rng.randint(0, 10 ** rng.randint(1, 7)))
    places = rng.choice([0, 1, 2, 2, 2, 3, 4])
    s = whole + ("." + digits(places) if places else "")
    return s


def long_number():
    d = str(rng.randint(1, 9)) + digits(rng.randint(19, 40))
    point = rng.randint(0, len(d))
    return d[:point] + "." + d[point:] if point < len(d) else d


def scientific():
    d = str(rng.randint(1, 9)) + digits(rng.randint(0, 29))
    e = rng.randint(-45, 45)
    if rng.random() < 0.5 and len(d) > 1:
        return d[0] + "." + d[1:] + rng.choice("eE") + str(e)
    return d + rng.choice(["e", "E", "E+", "e+"]) + str(e) if e >= 0 else d + "E" + str(e)


def edge():
    return rng.choice([
        "0", "-0", "0.00", "-0.00", "0E+5", "-0E-3", "0E-40", "1", "-1", "2", "3", "7",
        "0.1", "0.5", "0.10", "1.0", "1.00", "10", "100", "1E+2", "0.3", "0.125", "0.135",
        "2.675", "-1.005", "0.005", "9" * 28, "9" * 29, "0." + "9" * 30,
        "1" + "0" * 27 + "5", "1" + "0" * 27 + "50000", "2" + "0" * 27 + "5",
        "-" + "1" * 28 + ".5", "0.000001", "0.0000001", "123456789012345678901234567.5",
        "1E-7", "1E+28", "1E+27", "1E-28", "5E-29", "22", "1.1",
    ])


def operand():
    r = rng.random()
    if r < 0.35:
        s = money()
    elif r < 0.55:
        s = long_number()
    elif r < 0.75:
        s = scientific()
    else:
        s = edge()
    if not s.startswith("-") and rng.random() < 0.35:
        s = "-" + s
    return dress(s)


def dress(s):
    """Same value in another accepted spelling, sometimes."""
    r = rng.random()
    if r < 0.05 and not s.startswith("-"):
        return "+" + s
    if r < 0.10 and s.startswith("0.") and "E" not in s.upper():
        return s[1:]
    if r < 0.13 and s.isdigit():
        return s + "."
    if r < 0.16 and s[:1].isdigit():
        return "00" + s
    return s


def result(fn):
    try:
        return str(fn())
    except decimal.DivisionByZero:
        return "!DivisionByZero"
    except decimal.InvalidOperation:
        return "!InvalidOperation"


def main():
    decimal.setcontext(decimal.Context())  # prec 28, half-even, default traps
    rows = []
    binary = {
        "add": lambda x, y: x + y,
        "sub": lambda x, y: x - y,
        "mul": lambda x, y: x * y,
        "div": lambda x, y: x / y,
    }
    for _ in range(300):
        a = operand()
        rows.append(("str", "-", a, "-", str(Decimal(a))))
    for op, fn in binary.items():
        for _ in range(700):
            a, b = operand(), operand()
            if op == "div" and rng.random() < 0.03:
                b = rng.choice(["0", "-0", "0.00"])
            if op == "div" and Decimal(b) == 0:
                # Python calls 0/0 undefined; here any zero divisor is DivisionByZero.
                rows.append((op, "-", a, b, "!DivisionByZero"))
                continue
            rows.append((op, "-", a, b, result(lambda: fn(Decimal(a), Decimal(b)))))
    # Exact quotients come back to the ideal exponent.
    for _ in range(150):
        b = dress(rng.choice(["2", "4", "5", "8", "0.5", "25", "1.25", "-16", "3", "12", "0.20"]))
        a = str(Decimal(money()) * Decimal(b))
        rows.append(("div", "-", a, b, result(lambda: Decimal(a) / Decimal(b))))
    for op, fn in (("neg", lambda x: -x), ("abs", lambda x: abs(x))):
        for _ in range(150):
            a = operand()
            rows.append((op, "-", a, "-", result(lambda: fn(Decimal(a)))))
    for _ in range(400):
        a = operand()
        b = operand() if rng.random() < 0.6 else dress(str(Decimal(a).normalize()) if rng.random() < 0.5 else a + ("0" if "." in a and "E" not in a.upper() else ""))
        rows.append(("cmp", "-", a, b, str((Decimal(a) > Decimal(b)) - (Decimal(a) < Decimal(b)))))
    for _ in range(1200):
        name = rng.choice(list(ROUNDINGS))
        a = operand()
        e = rng.choice([-2, -2, -2, -0, -1, -3, -4, 2, -10, -30, rng.randint(-40, 40)])
        with decimal.localcontext() as ctx:
            ctx.rounding = ROUNDINGS[name]
            rows.append(("quantize", name, a, str(e), result(lambda: Decimal(a).quantize(Decimal(1).scaleb(e)))))
    for _ in range(500):
        name = rng.choice(list(ROUNDINGS))
        a = operand()
        places = rng.choice([0, 1, 2, 2, 2, 3, 6])
        with decimal.localcontext() as ctx:
            ctx.rounding = ROUNDINGS[name]
            rows.append(("fixed", name, a, str(places), format(Decimal(a), ".%df" % places)))

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "decimal_corpus.tsv")
    with open(out, "w") as f:
        f.write("# Generated by gen_corpus.py from Python's decimal module; do not edit.\n")
        f.write("# op\trounding\ta\tb\texpected\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
