#!/usr/bin/env python3
"""Writes the answer decoder's built-in charsets (a C++ source) from this machine's iconv.

Every name that `iconv -l` lists and that is an HTTP token is probed through the C library's
iconv (by ctypes) and kept when one of two models reproduces exactly what a decoding loop over
iconv gives (the one tests/status/charset_differential_test.cpp runs too): each byte iconv cannot
convert becomes one U+FFFD and decoding goes on at the next byte; a sequence cut short at the end
becomes one U+FFFD.
- Byte tables: a tree of rows of 256 entries, one row per byte of a sequence of up to three bytes
  (every stateless single-byte charset, and the main East-Asian multi-byte ones).
- Unit forms: UTF-16 and UTF-32 and their UCS-2 and UCS-4 kin, by unit size, byte order, byte-order
  mark, surrogate rule and largest value.
Names that differ only in letter case, "-" and "_" match alike in the service, so such a group is
kept only when all its names decode alike. Usage: charset_tables.py OUTPUT.cpp
"""

import codecs
import ctypes
import errno
import functools
import multiprocessing
import os
import random
import subprocess
import sys

# ---------------------------------------------------------------------------------------------
# iconv through ctypes

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_pointer = ctypes.POINTER(ctypes.c_void_p)
_size = ctypes.POINTER(ctypes.c_size_t)
_libc.iconv.argtypes = [ctypes.c_void_p, _pointer, _size, _pointer, _size]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_FAILED = ctypes.c_size_t(-1).value
_OUT_SIZE = 4096
REPLACEMENT = "\ufffd".encode()


class Converter:
    """One iconv descriptor from the charset `name` to UTF-8, closed on leaving a `with`."""

    def __init__(self, name):
        self.descriptor = _libc.iconv_open(b"UTF-8", name.encode())
        if self.descriptor in (None, ctypes.c_void_p(-1).value):
            raise LookupError(name)
        self.out = ctypes.create_string_buffer(_OUT_SIZE)
        self.out_pointer, self.out_left = ctypes.c_void_p(), ctypes.c_size_t()
        self.in_pointer, self.in_left = ctypes.c_void_p(), ctypes.c_size_t()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        _libc.iconv_close(self.descriptor)

    def call(self, buffer=None, offset=0, left=0):
        """One iconv call (a flush when `buffer` is None): (failed, errno, bytes read, output)."""
        self.out_pointer.value = ctypes.addressof(self.out)
        self.out_left.value = _OUT_SIZE
        if buffer is None:
            result = _libc.iconv(self.descriptor, None, None, ctypes.byref(self.out_pointer),
                                 ctypes.byref(self.out_left))
            read = 0
        else:
            self.in_pointer.value = ctypes.addressof(buffer) + offset
            self.in_left.value = left
            result = _libc.iconv(self.descriptor, ctypes.byref(self.in_pointer),
                                 ctypes.byref(self.in_left), ctypes.byref(self.out_pointer),
                                 ctypes.byref(self.out_left))
            read = left - self.in_left.value
        error = ctypes.get_errno() if result == _FAILED else 0
        output = ctypes.string_at(self.out, _OUT_SIZE - self.out_left.value)
        return result == _FAILED, error, read, output


def iconv_decode(name, data):
    """The bytes the loop over iconv makes of `data`, before they are read as UTF-8."""
    with Converter(name) as converter:
        buffer = ctypes.create_string_buffer(bytes(data), len(data) + 1)
        text = bytearray()
        offset, left = 0, len(data)
        while True:
            finishing = left == 0
            failed, error, read, out = converter.call(None if finishing else buffer, offset, left)
            offset, left = offset + read, left - read
            text += out
            if not failed:
                if finishing:
                    return bytes(text)
                continue
            if error == errno.E2BIG:
                continue
            text += REPLACEMENT
            if error == errno.EILSEQ:
                offset, left = offset + 1, left - 1
            else:
                left = 0


def probe(name, data):
    """How iconv takes `data` whole from the initial state: a code point, INVALID, MORE, or None
    for anything the byte-table model cannot hold."""
    with Converter(name) as converter:
        buffer = ctypes.create_string_buffer(bytes(data), len(data) + 1)
        failed, error, read, out = converter.call(buffer, 0, len(data))
        if failed and read == 0 and not out:
            return INVALID if error == errno.EILSEQ else MORE
        if failed or read != len(data):
            return None
        flush_failed, _, _, rest = converter.call()
        try:
            characters = (out + rest).decode("utf-8")
        except UnicodeDecodeError:
            return None
        if flush_failed or len(characters) != 1:
            return None
        return ord(characters)


# ---------------------------------------------------------------------------------------------
# Names

TOKEN_PUNCTUATION = set("!#$%&'*+-.^_`|~")


def is_token(name):
    return bool(name) and all(c.isascii() and (c.isalnum() or c in TOKEN_PUNCTUATION)
                              for c in name)


def canonical(name):
    return name.lower().replace("-", "").replace("_", "")


def iconv_names():
    listing = subprocess.run(["iconv", "-l"], check=True, capture_output=True, text=True).stdout
    names = [entry.strip().removesuffix("//") for entry in listing.replace(",", "\n").split("\n")]
    # UTF-8 is the service's own default, decoded without tables.
    return [name for name in names if is_token(name) and canonical(name) != "utf8"]


# ---------------------------------------------------------------------------------------------
# Byte tables

SEED = 20261220  # of the random inputs, so that every build checks the same
INVALID = -1  # a sequence iconv refuses
MORE = -2  # a sequence iconv needs more bytes of
MAX_SEQUENCE = 3  # bytes of a character at most (EUC-JP has three)
# The multi-byte charsets worth their tables (their aliases are found by behaviour): Japanese,
# Korean, traditional and simplified Chinese as the web and Windows write them.
MULTI_BYTE = ["SJIS", "CP932", "EUC-JP", "EUC-KR", "UHC", "BIG5", "GBK", "EUC-CN"]
# Sequences on which glibc's iconv is faulty, which the tables take as undecodable and the checks
# leave out: UHC (CP949) reports A2 E8 as invalid after consuming it, and writes uninitialised
# memory as its output.
ICONV_FAULTS = {"UHC": (b"\xa2\xe8",)}


class Link:
    def __init__(self, row):
        self.row = row


def probe_row(name, prefix):
    return [probe(name, prefix + bytes([byte])) for byte in range(256)]


def byte_table(name, multi_byte, root, faults=()):
    """The rows of `name` as iconv decodes it, the root first (the probed row `root`), or None
    when the model cannot hold it. Sequences longer than one byte are probed only when
    `multi_byte` is set; the sequences `faults` are undecodable."""
    rows = []

    def build(prefix):
        row = list(root) if not prefix else probe_row(name, prefix)
        for byte in range(256):
            if prefix + bytes([byte]) in faults:
                row[byte] = INVALID
        if any(entry is None for entry in row):
            return None
        index = len(rows)
        rows.append(row)
        for byte, entry in enumerate(row):
            if entry == MORE:
                if not multi_byte or len(prefix) + 1 >= MAX_SEQUENCE:
                    return None
                child = build(prefix + bytes([byte]))
                if child is None:
                    return None
                row[byte] = Link(child)
        return index

    return rows if build(b"") is not None else None


def table_decode(rows, data):
    """The byte-table model of the loop over iconv."""
    if len(rows) == 1:
        characters = "".join("\ufffd" if entry == INVALID else chr(entry) for entry in rows[0])
        return codecs.charmap_decode(data, "strict", characters)[0].encode()
    text = []
    at = 0
    while at < len(data):
        row, length = rows[0], 0
        while True:
            if at + length == len(data):
                text.append(0xFFFD)
                at = len(data)
                break
            entry = row[data[at + length]]
            if entry == INVALID:
                text.append(0xFFFD)
                at += 1
                break
            if isinstance(entry, Link):
                row, length = rows[entry.row], length + 1
                continue
            text.append(entry)
            at += length + 1
            break
    return "".join(map(chr, text)).encode()


@functools.cache
def side_by_side(symbols):
    """A de Bruijn sequence: every pair of the bytes `symbols` stands side by side once in it,
    which shows a charset that combines neighbouring characters."""
    # The Lyndon words of length 1 and 2 in order, then the first byte again to close the cycle.
    sequence = []
    for at, first in enumerate(symbols):
        sequence.append(first)
        for second in symbols[at + 1:]:
            sequence += [first, second]
    return bytes(sequence + list(symbols[:1]))


def table_inputs(rows):
    """Edge and random inputs for a byte table: every byte, every pair of characters of one byte
    side by side, every sequence of the table's rows and each of them cut short, parted by a NUL
    so that decoding finds its way back after an undecodable one."""
    every_byte = bytes(range(256))
    single = tuple(byte for byte, entry in enumerate(rows[0])
                   if entry != INVALID and not isinstance(entry, Link))
    inputs = [every_byte, every_byte[::-1], side_by_side(single)]
    generator = random.Random(SEED)

    def walk(row, prefix):
        for byte, entry in enumerate(rows[row]):
            if isinstance(entry, Link):
                inputs.append(prefix + bytes([byte]))
                inputs.append(b"\0".join(prefix + bytes([byte, other]) for other in range(256)))
                walk(entry.row, prefix + bytes([byte]))

    walk(0, b"")
    starts = [byte for byte, entry in enumerate(rows[0]) if isinstance(entry, Link)] or [0x80]
    for length in range(1, 40):
        inputs.append(bytes(generator.choice(starts) if generator.random() < 0.4
                            else generator.randrange(256) for _ in range(length)))
    return inputs


# ---------------------------------------------------------------------------------------------
# Unit forms: (unit bytes, big-endian by default, reads a byte-order mark, surrogate pairs,
# largest value). A unit form's decoding is built into the service; only its parameters are data.

UNIT_FORMS = [(2, big, mark, pairs, 0xFFFF)
              for big in (False, True) for mark in (False, True) for pairs in (True, False)]
UNIT_FORMS += [(4, big, mark, False, largest)
               for big in (False, True) for mark in (False, True)
               for largest in (0x10FFFF, 0x7FFFFFFF)]


def loose_utf8(value):
    """UTF-8 as glibc writes it, with forms of up to six bytes for values above U+10FFFF."""
    if value < 0x80:
        return bytes([value])
    length = 2
    while value >= 1 << (5 * length + 1):
        length += 1
    tail = [0x80 | (value >> (6 * shift) & 0x3F) for shift in range(length - 2, -1, -1)]
    lead = (0xFF00 >> length & 0xFF) | value >> (6 * (length - 1))
    return bytes([lead] + tail)


def units_decode(form, data):
    """The unit-form model of the loop over iconv."""
    size, big_endian, reads_mark, pairs, largest = form
    order = "big" if big_endian else "little"
    text = bytearray()
    at = 0
    if reads_mark and len(data) >= size:
        mark = 0xFEFF.to_bytes(size, "big")
        if data[:size] in (mark, mark[::-1]):
            order = "big" if data[:size] == mark else "little"
            at = size
    while at < len(data):
        if len(data) - at < size:
            text += REPLACEMENT
            break
        value = int.from_bytes(data[at:at + size], order)
        length = size
        if pairs and 0xD800 <= value < 0xDC00:
            if len(data) - at < 2 * size:
                text += REPLACEMENT
                break
            low = int.from_bytes(data[at + size:at + 2 * size], order)
            if 0xDC00 <= low < 0xE000:
                value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00)
                length = 2 * size
            else:
                value = None
        elif 0xD800 <= value < 0xE000 or value > largest:
            value = None
        if value is None:
            text += REPLACEMENT
            at += 1
        else:
            text += loose_utf8(value)
            at += length
    return bytes(text)


def unit_inputs(generator):
    """Edge and random inputs for the unit forms: marks of both orders and sizes, surrogates, the
    largest values and beyond, units cut short, every single byte."""
    special = [b"\xff\xfe", b"\xfe\xff", b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff", b"\x00\xd8",
               b"\xd8\x00", b"\x00\xdc", b"\xdc\x00", b"\x00\x00\xd8\x00", b"\x00\xd8\x00\x00",
               b"\x10\x00\x00", b"\x11\x00", b"\x00\x11", b"\x7f", b"\x80", b"a\x00", b"\x00a"]
    inputs = [bytes([byte]) for byte in range(256)] + special
    inputs += [a + b for a in special for b in special]
    for length in range(40):
        inputs.append(b"".join(generator.choice(special) if generator.random() < 0.5
                               else bytes([generator.randrange(256)]) for _ in range(length)))
    return inputs


# ---------------------------------------------------------------------------------------------
# Choosing what each name decodes with


def reproduces(name, expected):
    """Whether iconv decodes as the model did: `expected` holds (input, the model's text) pairs."""
    return all(text == iconv_decode(name, data) for data, text in expected)


def unit_form_of(name, expected):
    # Most names differ from a form at once: the first inputs tell those apart cheaply.
    return next((index for index, pairs in enumerate(expected) if reproduces(name, pairs)), None)


def without_faults(data, faults):
    while any(fault in data for fault in faults):
        for fault in faults:
            data = data.replace(fault, b"")
    return data


def table_expected(rows, faults=()):
    inputs = (without_faults(data, faults) for data in table_inputs(rows))
    return [(data, table_decode(rows, data)) for data in inputs]


def decodings(names):
    """{name: ("units", form index) or ("table", rows)} for the names a model reproduces."""
    units = unit_inputs(random.Random(SEED))
    _known["units"] = [[(data, units_decode(form, data)) for data in units]
                       for form in UNIT_FORMS]
    _known["multi-byte"] = {}  # the first row of a reference -> its rows and checks
    for reference in MULTI_BYTE:
        root = probe_row(reference, b"")
        faults = ICONV_FAULTS.get(reference, ())
        rows = byte_table(reference, True, root, faults)
        if rows is None:
            print(f"charset_tables: {reference} does not fit the byte-table model",
                  file=sys.stderr)
            continue
        _known["multi-byte"][tuple(root)] = rows, table_expected(rows, faults)
    # The names are probed two at a time, beside the build's own jobs; the workers inherit the
    # checks made above.
    with multiprocessing.Pool(min(2, os.cpu_count() or 1)) as pool:
        found = pool.map(decoding_of, names, chunksize=8)
    return {name: decoding for name, decoding in zip(names, found) if decoding is not None}


_known = {}


def decoding_of(name):
    try:
        return decoding_by_model(name)
    except LookupError:  # listed, but iconv cannot open it (a module missing)
        return None


def decoding_by_model(name):
    form = unit_form_of(name, _known["units"])
    if form is not None:
        return "units", form
    root = probe_row(name, b"")
    if tuple(root) in _known["multi-byte"]:
        rows, expected = _known["multi-byte"][tuple(root)]
    else:
        rows = byte_table(name, False, root)
        if rows is None:
            return None
        expected = table_expected(rows)
    return ("table", rows) if reproduces(name, expected) else None


def decoding_key(decoding):
    kind, value = decoding
    if kind == "units":
        return kind, value
    return kind, tuple(tuple(row_key(entry) for entry in row) for row in value)


def row_key(entry):
    return ("link", entry.row) if isinstance(entry, Link) else entry


def agreeing_names(chosen, names):
    """The chosen names whose every spelling variant (letter case, "-", "_") decodes alike."""
    groups = {}
    for name in names:
        groups.setdefault(canonical(name), []).append(name)
    kept = []
    for group in groups.values():
        keys = {decoding_key(chosen[name]) if name in chosen else None for name in group}
        if len(keys) == 1 and None not in keys:
            kept.extend(group)
    return kept


# ---------------------------------------------------------------------------------------------
# The C++ source

BLOCK = 32
FIRST_LINK = 0xD800
UNDECODABLE = 0xDFFF


class Pool:
    """Blocks of 32 entries and rows of eight blocks, each stored once."""

    def __init__(self):
        self.blocks, self.block_index = [], {}
        self.rows, self.row_index = [], {}

    def block(self, entries):
        key = tuple(entries)
        if key not in self.block_index:
            self.block_index[key] = len(self.blocks)
            self.blocks.append(key)
        return self.block_index[key]

    def add_table(self, rows):
        """The index of the table's root row; rows are added children first."""
        def add(row_number):
            entries = []
            for entry in rows[row_number]:
                if entry == INVALID:
                    entries.append(UNDECODABLE)
                elif isinstance(entry, Link):
                    entries.append(FIRST_LINK + add(entry.row))
                elif entry > 0xFFFF or 0xD800 <= entry < 0xE000:
                    raise ValueError(f"U+{entry:X} does not fit an entry")
                else:
                    entries.append(entry)
            key = tuple(self.block(entries[start:start + BLOCK])
                        for start in range(0, 256, BLOCK))
            if key not in self.row_index:
                self.row_index[key] = len(self.rows)
                self.rows.append(key)
            if self.row_index[key] >= UNDECODABLE - FIRST_LINK:
                raise ValueError("too many rows for the links")
            return self.row_index[key]

        return add(0)


def cpp_source(chosen, kept):
    pool = Pool()
    references = {}
    forms = []  # the unit forms some name decodes with
    names = []
    for name in sorted(kept, key=lambda n: (canonical(n), n)):
        kind, value = chosen[name]
        if kind == "units":
            if UNIT_FORMS[value] not in forms:
                forms.append(UNIT_FORMS[value])
            names.append((name, "kUnits", forms.index(UNIT_FORMS[value])))
            continue
        key = decoding_key(chosen[name])
        try:
            if key not in references:
                references[key] = pool.add_table(value)
        except ValueError as error:
            print(f"charset_tables: {name} left out: {error}", file=sys.stderr)
            continue
        names.append((name, "kTable", references[key]))
    lines = [
        "// Generated at build time by cmake/charset_tables.py from the build machine's iconv.",
        '#include "status/charset_tables.hpp"',
        "",
        "namespace marlune::charset_tables {",
        "",
        f"static_assert(kBlockSize == {BLOCK} && kFirstLink == 0x{FIRST_LINK:X} &&",
        f"              kUndecodable == 0x{UNDECODABLE:X});",
        "",
        f"// {len(pool.blocks)} blocks of {BLOCK} entries.",
        "const std::uint16_t kEntries[] = {",
    ]
    for block in pool.blocks:
        for start in range(0, BLOCK, 16):
            lines.append("    " + ", ".join(f"0x{v:04X}" for v in block[start:start + 16]) + ",")
    lines += ["};", "", "const std::uint16_t kRows[][kBlocksPerRow] = {"]
    lines += ["    {" + ", ".join(map(str, row)) + "}," for row in pool.rows]
    lines += ["};", "", "const UnitForm kUnitForms[] = {"]
    for size, big, mark, pairs, largest in forms:
        flags = ", ".join("true" if flag else "false" for flag in (big, mark, pairs))
        lines.append(f"    {{{size}, {flags}, 0x{largest:X}}},")
    lines += ["};", "", "constinit const CharsetName kNames[] = {"]
    lines += [f'    {{"{name}", Decoding::{kind}, {index}}},' for name, kind, index in names]
    lines += ["};", "const std::size_t kNameCount = sizeof kNames / sizeof kNames[0];", "",
              "}  // namespace marlune::charset_tables", ""]
    return "\n".join(lines), names


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: charset_tables.py OUTPUT.cpp")
    names = iconv_names()
    chosen = decodings(names)
    kept = agreeing_names(chosen, names)
    # The answer decoder names these itself: the default of text answers and the guesses.
    for needed in ("ISO-8859-1", "UTF-16", "UTF-32"):
        if needed not in kept:
            sys.exit(f"charset_tables: iconv's {needed}, named by the answer decoder, is missing")
    source, emitted = cpp_source(chosen, kept)
    with open(sys.argv[1], "w", encoding="ascii") as output:
        output.write(source)
    print(f"charset_tables: {len(emitted)} of {len(names)} names", file=sys.stderr)


if __name__ == "__main__":
    main()
