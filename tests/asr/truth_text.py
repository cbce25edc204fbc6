#!/usr/bin/env python3
"""Brings texts to the form in which the speech benchmarks compare them with what was spoken:
NFKC, punctuation, symbols and spaces removed, numerals (kanji or not) written as digits.

  truth_text.py TEXTS_JSON     prints the JSON list of the normalised texts

So 「第三章。」 and 「第3章」 compare equal, and so do 「五十ページ」 and 「50ページ」.
"""
import json
import sys
import unicodedata

DIGITS = {"〇": 0, "零": 0, "一": 1, "二": 2, "三": 3, "四": 4, "五": 5, "六": 6, "七": 7, "八": 8, "九": 9}
SMALL_UNITS = {"十": 10, "百": 100, "千": 1000}
BIG_UNITS = {"万": 10**4, "億": 10**8}
NUMERAL = set(DIGITS) | set(SMALL_UNITS) | set(BIG_UNITS)


def kanji_number(run):
    """The value of a run of kanji numerals: positional (二〇二六) or with units (三千五百)."""
    if not any(c in SMALL_UNITS or c in BIG_UNITS for c in run):
        return int("".join(str(DIGITS[c]) for c in run))
    total, section, digit = 0, 0, None
    for c in run:
        if c in DIGITS:
            digit = DIGITS[c] if digit is None else digit * 10 + DIGITS[c]
        elif c in SMALL_UNITS:
            section += (1 if digit is None else digit) * SMALL_UNITS[c]
            digit = None
        else:
            total += (section + (digit or 0) or 1) * BIG_UNITS[c]
            section, digit = 0, None
    return total + section + (digit or 0)


def numerals_as_digits(text):
    out, run = [], []
    for c in text + "\0":
        if c in NUMERAL:
            run.append(c)
            continue
        if run:
            # A unit alone (万 in 万一, 千 in 千葉) is a word, not a number.
            if len(run) == 1 and run[0] not in DIGITS:
                out.append(run[0])
            else:
                out.append(str(kanji_number(run)))
            run = []
        if c != "\0":
            out.append(c)
    return "".join(out)


def normalise(text):
    text = numerals_as_digits(unicodedata.normalize("NFKC", text))
    return "".join(c for c in text if unicodedata.category(c)[0] not in "PSZ" and not c.isspace())


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        texts = json.load(f)
    json.dump([normalise(t) for t in texts], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
