#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into corpus/: a few
well-formed pages for fuzz_page, small databases with operations for
fuzz_db, and operation sequences for fuzz_ops (in the input layout that
ops_run.h describes). Run again after a change of the page format or of
that layout."""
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
    # value sizes from 250 up stand for 1000 and more in fuzz_db.cpp
    assert len(value) < 250
    return bytes([code, len(key)]) + key + bytes([len(value)]) + value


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


# A page file from recipes (the pag size's top bit set): one page with one
# pair of exactly 1008 bytes, the most a store makes. A few more bytes of
# value give a page no store could have made.
def recipes(pages):
    out = b''
    for pairs in pages:
        out += bytes([len(pairs)])
        for k, v in pairs:
            out += bytes([len(k)]) + struct.pack('<H', len(v)) + k + v
    return out


big = recipes([[(b'big\0', b'b' * 1004)]])
write('fuzz_db/recipe-largest-pair', struct.pack('<HH', 0, 0x8000 | len(big)) + big +
      op(0, b'big\0') + op(2, b'big\0', b'small') + op(4, b''))


# fuzz_ops: opcodes and operands as ops_run.h lays them out.
os.makedirs(os.path.join(here, 'corpus', 'fuzz_ops'), exist_ok=True)
INSERT, REPLACE, FETCH, DELETE, FIRST, NEXT4, REOPEN, REOPEN_MAPPED = 0x00, 0x03, 0x04, 0x06, 0x08, 0x39, 0x0B, 0x1B
SECOND, SECOND_READ_ONLY, SWITCH, ARM, HEAL = 0x0C, 0x1C, 0x0D, 0x0E, 0x0F
V0, V1, V_HALF, V_LIMIT, V_OVER, V_BIG = 0, 30, 199, 200, 225, 255  # value size bytes
ONCE_EIO, LASTING_EIO, LASTING_ENOSPC, ONCE_SHORT = 0, 1, 2, 3
ANY, PWRITE, LSEEK = 6, 4, 5
FSYNC, FDATASYNC, ANY_CALL = 10, 11, 12
REOPEN_SYNC_COMMIT, REOPEN_SYNC_ALWAYS, SECOND_SYNC_ALWAYS, SECOND_READ_ONLY_SYNC_ALWAYS = 0x2B, 0x4B, 0x4C, 0x5C


def fixed(i):
    return bytes([i])


def family(f, m):
    return bytes([48 + f, m])


def store(code, key, size):
    return bytes([code]) + key + bytes([size])


def raw(key):
    return bytes([208, len(key)]) + key


def arm(k, only, how):
    return bytes([ARM, k - 1, only, how])


def ops_write(name, data):
    write('fuzz_ops/' + name, data)


many = [family(0, m) for m in range(24)]
ops_write('splits', b''.join(store(INSERT, k, V_HALF - 20) for k in many) +
          b''.join(bytes([FETCH]) + k for k in many) + b''.join(bytes([DELETE]) + k for k in many[::3]) +
          bytes([FIRST, NEXT4, NEXT4, REOPEN]))
deep = [family(7, m) for m in range(4)]
ops_write('deep', b''.join(store(INSERT, k, V_HALF) for k in deep) + b''.join(bytes([FETCH]) + k for k in deep) +
          bytes([REOPEN_MAPPED, FIRST, NEXT4]))
ops_write('limits', store(INSERT, fixed(11), V0) + store(INSERT, fixed(12), V0) + store(REPLACE, fixed(0), V_LIMIT) +
          store(REPLACE, fixed(0), V_OVER) + store(INSERT, fixed(15), V1) + store(REPLACE, fixed(1), V0) +
          bytes([FETCH]) + fixed(11) + bytes([REOPEN]))
ops_write('two-handles', b''.join(store(INSERT, k, V1) for k in many[:8]) + bytes([SECOND, SWITCH, FETCH]) + many[0] +
          store(REPLACE, many[1], V_BIG) + bytes([SWITCH, FETCH]) + many[1] + store(INSERT, many[9], V1) +
          bytes([SECOND, SECOND_READ_ONLY, SWITCH]) + store(INSERT, many[10], V1) + bytes([FIRST, REOPEN]))
ops_write('faults', b''.join(store(INSERT, k, V_HALF - 30) for k in many[:4]) + arm(5, ANY, ONCE_EIO) +
          b''.join(store(REPLACE, k, V_BIG) for k in many[4:8]) + arm(2, PWRITE, LASTING_ENOSPC) +
          store(INSERT, many[8], V_HALF) + bytes([DELETE]) + many[0] + bytes([HEAL, REOPEN]) +
          arm(1, PWRITE, ONCE_SHORT) + store(REPLACE, many[2], V1) + arm(9, ANY, LASTING_EIO) +
          bytes([FIRST, NEXT4, REOPEN]))
# Keys of one hash (leading zero bytes add nothing to it): every store of
# the second splits SPLTMAX more levels, down to the deepest a lookup walks.
ops_write('collide', store(INSERT, fixed(4), V_BIG) + b''.join(store(REPLACE, raw(b'\0\0'), V_BIG) for _ in range(4)) +
          bytes([FETCH]) + fixed(4) + bytes([REOPEN, FIRST, NEXT4]))
# The same files with every search for data failing: the scan may lose
# its shortcut over the terabyte of holes only once.
ops_write('collide-no-seek', store(INSERT, fixed(4), V_BIG) +
          b''.join(store(REPLACE, raw(b'\0\0'), V_BIG) for _ in range(4)) + arm(1, LSEEK, LASTING_EIO) +
          bytes([FIRST, NEXT4, REOPEN]))
# The sync modes under failing syncs: a durable store whose sync fails
# before its journal is on the disk fails, one whose sync fails after it
# stands, its journal waiting for a writer (a read-only handle meanwhile
# fails with EUCLEAN), and every call failing from some point on.
ops_write('sync-modes', bytes([REOPEN_SYNC_ALWAYS]) + b''.join(store(INSERT, k, V_HALF - 20) for k in many[:6]) +
          arm(1, FDATASYNC, ONCE_EIO) + store(REPLACE, many[0], V_HALF) + arm(2, FDATASYNC, ONCE_EIO) +
          store(INSERT, many[6], V_HALF) + arm(3, FDATASYNC, ONCE_EIO) + store(INSERT, many[7], V_HALF) +
          bytes([SECOND_READ_ONLY_SYNC_ALWAYS, SWITCH, FETCH]) + many[7] + bytes([SWITCH]) +
          arm(1, FSYNC, ONCE_EIO) + bytes([DELETE]) + many[1] + arm(4, FDATASYNC, LASTING_EIO) +
          b''.join(store(REPLACE, k, V_BIG) for k in many[8:12]) + bytes([DELETE]) + many[2] +
          bytes([HEAL, REOPEN_SYNC_COMMIT]) + store(INSERT, many[12], V1) + arm(7, ANY_CALL, LASTING_EIO) +
          store(INSERT, many[13], V_HALF) + bytes([DELETE]) + many[3] + bytes([HEAL, SECOND, SECOND_SYNC_ALWAYS, SWITCH]) +
          store(INSERT, many[14], V1) + bytes([FIRST, NEXT4, REOPEN]))
