#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into corpus/: a few
well-formed pages for fuzz_page, and small databases with operations for
fuzz_db. Run again after a change of the page format."""
import os
import struct

PAGE = 1024
here = os.path.dirname(os.path.abspath(__file__))


def key_hash(key: bytes) -> int:
    h = 0
    for b in key:
        h = ((b - 256 if b > 127 else b) + 65599 * h) & 0xFFFFFFFF
    return h


def page(pairs):
    buf = bytearray(PAGE)
    entries = [0]
    top = PAGE
    for k, v in pairs:
        top -= len(k)
        buf[top:top + len(k)] = k
        entries.append(top)
        top -= len(v)
        buf[top:top + len(v)] = v
        entries.append(top)
    entries[0] = len(entries) - 1
    for i, e in enumerate(entries):
        buf[2 * i:2 * i + 2] = struct.pack('<h', e)
    return bytes(buf)


def write(name, data):
    with open(os.path.join(here, 'corpus', name), 'wb') as f:
        f.write(data)


os.makedirs(os.path.join(here, 'corpus', 'fuzz_page'), exist_ok=True)
os.makedirs(os.path.join(here, 'corpus', 'fuzz_db'), exist_ok=True)

pages = {
    'empty': page([]),
    'one': page([(b'color\0', b'red\0')]),
    'empty-value': page([(b'k', b'')]),
    'many': page([(b'key%d' % i, b'v' * (i % 7)) for i in range(40)]),
    'full': page([(b'big', b'x' * 1000)]),
    'duplicate-keys': page([(b'same', b'1'), (b'same', b'22')]),
}
for name, p in pages.items():
    write('fuzz_page/' + name, p + bytes([3, 4]) + b'newkeynewvalue')


def op(code, key, value=b''):
    return bytes([code, len(key), len(value)]) + key + value


def db(dir_bytes, pag_bytes, ops):
    return struct.pack('<HH', len(dir_bytes), len(pag_bytes)) + dir_bytes + pag_bytes + ops


# One page, no directory.
keys = [b'alpha\0', b'beta\0', b'gamma\0']
p0 = page([(k, b'value of ' + k) for k in keys])
ops = b''.join(op(0, k) for k in keys) + op(2, b'beta\0', b'new') + op(3, b'alpha\0') + op(4, b'')
write('fuzz_db/one-page', db(b'', p0, ops))

# The root split once: keys by hash bit 0 on pages 0 and 1.
ks = [b'k%d' % i for i in range(12)]
even = [(k, b'v' * 20) for k in ks if key_hash(k) & 1 == 0]
odd = [(k, b'v' * 20) for k in ks if key_hash(k) & 1]
dir_block = bytes([1]) + bytes(4095)
ops = b''.join(op(0, k) for k in ks[:6]) + op(1, b'fresh', b'f' * 200) + op(4, b'') + op(5, b'')
write('fuzz_db/split-root', db(dir_block, page(even) + page(odd), ops))

# Stores that force splits into an empty database.
ops = b''.join(op(2, b'key%d' % i, b'z' * 240) for i in range(12)) + op(4, b'')
write('fuzz_db/splits', db(b'', b'', ops))

# A corrupt page and a deep directory.
bad = bytearray(p0)
bad[0:2] = struct.pack('<h', 7)
write('fuzz_db/corrupt', db(bytes([0xFF]) * 64, bytes(bad), op(0, b'alpha\0') + op(2, b'x', b'y') + op(4, b'')))
