#!/usr/bin/env python3
"""Writes one well-formed request body (deciphered) per command and per
interesting name of the fuzzing world into the folder given, so that a run
starts from every command's success path as well as from the corpus."""
import hashlib
import os
import struct
import sys


def s(b):
    return struct.pack('<h', len(b)) + b


def req(cmd, payload=b'', session=b'fz'):
    return b'\xaa\x55' + bytes([cmd]) + s(session) + payload


def record(name, action=0, second=b'', third=b''):
    def field(t, mask):
        return bytes(c ^ mask for c in t.ljust(36, b'\0'))
    return field(name, 0x5A) + field(second, 0xA7) + field(third, 0x3C) + b'\0' * 12 + struct.pack('<i', action)


def profile(name, body=b''):
    return struct.pack('<HI', 1, 128) + record(name) + b'\0\0\0\0' + body


CP = lambda t: t.encode('cp1251')
DATA = [b'A.INI', b'b.ini', b'data.bin', b'empty.dat', b'SUB.INI', b'link.ini', b'dir.ini',
        b'dangling.ini', b'loop.ini', b'pipe.ini', CP('Справка.ini'), b'missing.ini', b'..', b'CON']
USERS = [b'alice', b'OPERATOR', CP('Иван'), b'short', b'EmptyUser', b'link', b'dirlink', b'dangling',
         b'loop', b'pipe', b'folder', b'nobody']

seeds = [
    req(139, b'\0' * 4),
    req(128, b'\0' * 8 + s(b'LXR-CLNT-1')),
    req(128, b'\0' * 8 + s(b'LXR-CLNT-9')),
    req(129),
    req(131),
    req(134, s(b'D:\\Base\\Corvina.db')),
    req(134, s(b'bad\r\n[Exchange]\r\nKey=00')),
    req(144, s(b'Project') + s(b'operator') + s(b'info') + struct.pack('<i', 1)),
    req(144, s(CP('Проект')) + s(CP('иван')) + s(b'') + struct.pack('<i', 7)),
    req(145, s(b'Project') + s(b'operator')),
    req(133, struct.pack('<i', 3) + record(b'alice', 1, b'x') + record(b'OPERATOR', 2) + record(b'new', 3)),
    req(133, struct.pack('<i', 2) + record(b'link', 1) + record(b'pipe', 3)),
    req(133, struct.pack('<i', -1)),
    req(137, profile(b'carol', b'body')),
    req(137, profile(b'link', b'through a link')),
    req(137, profile(b'pipe')),
    req(146, s(b'new.ini') + struct.pack('<i', 5) + b'[A]\r\n'),
    req(146, s(b'link.ini') + struct.pack('<i', 3) + b'abc'),
    req(146, s(b'pipe.ini') + struct.pack('<i', 0)),
    req(146, s(b'SUB.INI') + struct.pack('<i', 1) + b'x'),
    req(146, s(b'x.dat') + struct.pack('<i', -5)),
]
seeds += [req(130, s(n)) for n in DATA]
seeds += [req(132, s(n)) for n in USERS]

os.makedirs(sys.argv[1], exist_ok=True)
for body in seeds:
    with open(os.path.join(sys.argv[1], hashlib.sha1(body).hexdigest()), 'wb') as f:
        f.write(body)
print(len(seeds))
