# SPDX-License-Identifier: Apache-2.0
"""No sentence of the README or of docs/*.md is longer than 35 words.

Usage: docs_sentences.py FILE...

Code blocks and HTML comments are not prose and are skipped. Every table
cell, heading and list item is read on its own; inline code and a link's
text count as the words they hold, a link's target not at all. A sentence
ends at '.', '!' or '?' followed by a space or the end of its text.
"""
import re
import sys

LIMIT = 35

# Abbreviations whose full stop does not end a sentence.
ABBREVIATIONS = ("e.g.", "i.e.", "vs.", "cf.")


def units(text):
    """Yields (line number, text) for every piece of prose read on its own."""
    text = re.sub(r"<!--.*?-->", lambda m: "\n" * m.group(0).count("\n"),
                  text, flags=re.S)
    pending = []
    start = 0
    fence = False

    def flush():
        if pending:
            yield start, " ".join(pending)
            pending.clear()

    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.strip()
        if stripped.startswith("```"):
            yield from flush()
            fence = not fence
            continue
        if fence:
            continue
        if not stripped:
            yield from flush()
        elif stripped.startswith("|"):
            yield from flush()
            if re.fullmatch(r"[|:\- ]+", stripped):
                continue
            cells = re.split(r"(?<!\\)\|", stripped.strip("|"))
            for cell in cells:
                yield number, cell.replace("\\|", "|")
        elif stripped.startswith("#"):
            yield from flush()
            yield number, stripped.lstrip("#")
        elif re.match(r"(- |\* |\d+\. )", stripped):
            yield from flush()
            start = number
            pending.append(re.sub(r"^(- |\* |\d+\. )", "", stripped))
        else:
            if not pending:
                start = number
            pending.append(stripped)
    yield from flush()


def sentences(unit):
    """Splits a piece of prose into its sentences."""
    unit = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", unit)
    # Inline code can hold full stops that end nothing: read it as one word.
    unit = re.sub(r"`[^`]*`", "CODE", unit)
    for abbreviation in ABBREVIATIONS:
        unit = unit.replace(abbreviation, abbreviation.replace(".", ""))
    return [s for s in re.split(r"(?<=[.!?])\s+", unit) if s.strip()]


def words(sentence):
    return [w for w in sentence.split() if re.search(r"\w", w)]


def main(paths):
    too_long = []
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        for number, unit in units(text):
            for sentence in sentences(unit):
                count = len(words(sentence))
                if count > LIMIT:
                    too_long.append(f"{path}:{number}: {count} words: "
                                    f"{sentence.strip()}")
    for line in too_long:
        print(line)
    if too_long:
        print(f"{len(too_long)} sentences over {LIMIT} words")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
