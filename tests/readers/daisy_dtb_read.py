"""Reads a DAISY 2.02 book with the PyPI library daisy-dtb and prints what it found as JSON: the
title, the metadata, and every heading with its SMIL file's clips and the bytes of each clip's audio.

Usage: daisy_dtb_read.py BOOK_FOLDER
"""
import json
import sys
import typing

from loguru import logger

# daisy-dtb imports typing.override, which Python has from 3.12 on; Debian 12's Python is 3.11. The
# decorator does nothing when the program runs, so the backport of typing_extensions stands in.
if not hasattr(typing, "override"):
    import typing_extensions

    typing.override = typing_extensions.override

from daisy_dtb import DaisyBook, FolderDtbSource  # noqa: E402

logger.remove()
book = DaisyBook(FolderDtbSource(sys.argv[1].rstrip("/") + "/"))
headings = []
for entry in book.toc_entries:
    smil = entry.smil
    clips = []
    for section in smil.sections:
        for clip in section.clips:
            clips.append({"src": clip.src, "begin": clip.begin, "end": clip.end,
                          "bytes": len(clip.get_sound() or b"")})
    headings.append({"id": entry.id, "level": entry.level, "text": entry.text, "smil": smil.reference.resource,
                     "smil_seconds": smil.total_duration, "clips": clips})
json.dump({"title": book.title, "depth": book.navigation_depth,
           "metadata": {m.name: m.content for m in book.metadata}, "headings": headings},
          sys.stdout, ensure_ascii=False)
