#!/usr/bin/env python3
"""Writes a valid example of each document the agent reads into the folder
given, each behind the byte that chooses its reader in agent_documents_fuzz
(0 manifest, 1 parts list, 2 dbstate.xml, 3 control file, 4 settings file,
5 part document, 6 signature document, 7 keys, trust state and bindings), so
that a run starts from every reader's success path."""
import os
import struct
import sys

DECL = b'<?xml version="1.0" encoding="UTF-8"?>\n'
CP1251 = b'<?xml version="1.0" encoding="windows-1251"?>\r\n'
BASE = b'http://updates.example/nx'


def update(i, state=0, updver=2, date=b'01.02.2025', descr=b'Weekly update'):
    return (b'<update state="%d" id="%d" date="%s" descr="%s" file="%s/files/upd_%d.bin" '
            b'md5="0CC175B9C0F1B6A831C399E269772661" access="all" inparts="%s/parts/%d/upd_%d.xml" '
            b'updver="%d"/>' % (state, i, date, descr, BASE, i, BASE, i, i, updver))


def part(i, size=3000):
    return (b'<part id="%d" file="%s/parts/12/upd_12_g1_%05d.xml" size="%d" '
            b'md5="900150983cd24fb0d6963f7d28e17f72"/>' % (i, BASE, i, size))


def ctl(cmd, user=b'WORKGROUP\\operator'):
    head = struct.pack('<Hi', 0x55AC, cmd)
    return head if cmd == 253 else head + struct.pack('<i', len(user)) + user


MANIFESTS = [
    DECL + b'<root><Updates>' + update(1) + update(12) + update(13, state=1) + update(14, updver=1) +
    b'</Updates></root>\n',
    CP1251 + b'<root>\r\n  <Updates>\r\n    ' + update(20, descr='Обновление'.encode('cp1251')) +
    b'\r\n    <update state="0" id="21" date="1.2.25 10:30" inparts=""/>\r\n  </Updates>\r\n</root>\r\n',
    b'<root><Updates><update state="0" id="x"/><update id="3" inparts="l.xml"/></Updates></root>',
]
LISTS = [
    DECL + b'<root><update>' + b''.join(part(i) for i in range(1, 5)) + b'</update></root>\n',
    CP1251 + b'<root><update><p id="1" file="http://h/\xee\xe1\xed_1.xml" size="3" md5="x"/>'
    b'<p id="2" file="b.xml" size="-1"/></update></root>',
]
DBSTATES = [
    DECL + b'<root><updateInfo><u id="1" date="01.02.2025 10:00:00"/><u id="12" date="03/04/25 11:22:33"/>'
    b'<u id="5" date="2025-02-01"/></updateInfo></root>\n',
    b'<root><updateInfo><u id="5"/><u/></updateInfo></root>',
]
CONTROLS = [ctl(252), ctl(253), ctl(254), ctl(255, 'ДОМЕН\\Иван'.encode('cp1251')), ctl(255, b'')]
SETTINGS = [
    b'[ProxyParams]\r\nuseproxy=1\r\nserver=proxy.example\r\nport=3128\r\nusername=operator\r\n'
    b'password=2323235F41B2\r\n[SysProxyParams]\r\nuseproxy=0\r\nserver=\r\nport=$50\r\n'
    b'[AutoUpdate]\r\nenabled=1\r\n[AutoUpdateApp]\r\nenabled=0\r\n[HTTP]\r\nBandwidthLimit=12,5\r\n'
    b'[UpdateItem]\r\nIgnoreState=1\r\n[UpdateInterval]\r\nHour=2\r\nMin=30\r\n',
    b'[DownloadTasks]\r\nTask1=Night\r\nTask2=Weekly\r\nTask3=Missing\r\n'
    b'[Night]\r\nTaskType=1\r\nHour=3\r\nMin=15\r\n'
    b'[Weekly]\r\nTaskType=0x102\r\nWeekDays=1,3,5\r\nHour=22\r\nMin=0\r\n'
    b'; comment\r\n[ weekly ]\r\nHour = "7"\r\n',
]
PARTS = [
    DECL + b'<updatePart><data>QUJDREVGR0g=</data></updatePart>\n',
    b'\xef\xbb\xbf<?xml version=\'1.0\' encoding=\'utf-8\'?>\r\n<!-- c -->\r\n<updatePart a=\'1\'>\r\n'
    b'  <data>QUJD\r\nREVG</data>\r\n</updatePart>\r\n',
    b'<updatePart><data/></updatePart>',
    b'\xef\xbb\xbf<?xml version="1.0" encoding="UTF-8" standalone=\'yes\'?>\r\n<updatePart>\r\n\t<data>\r\n'
    b'QUJD\r\nREVG\r\n</data>\r\n</updatePart>\r\n',
]

SIGNATURES = [
    b'nxupd-signed 1\nsequence 17\nexpires 2027-01-13T05:15:59Z\n'
    b'manifest 907 7c262a55d11a22ece8bad327aeaabdae3eb9a28303d494fab78f22f33bacee46\n'
    b'signature 8ff5d610300bdf16 PgLiRPGNuUrDYrTlaDKRsRFcm0hTq+kUtdEdoUSh8GPiBoNWO7ippQEnY6tPqkOkYK3Dwzh5uYD/me21SP9GDw==\n',
]
TRUST = [
    b'yl57iqPti2Rmg7RSphKabSieU1Z3iiIC0+D9TtPqPcA=, yl57iqPti2Rmg7RSphKabSieU1Z3iiIC0+D9TtPqPcA=;',
    b'nxupd-trust 1\nsequence 17\nexpires 1799817359\n',
    b'<update listsize="754" listhash="7c262a55d11a22ece8bad327aeaabdae3eb9a28303d494fab78f22f33bacee46"/>',
]

folder = sys.argv[1] if len(sys.argv) > 1 else '.'
os.makedirs(folder, exist_ok=True)
n = 0
for selector, docs in enumerate([MANIFESTS, LISTS, DBSTATES, CONTROLS, SETTINGS, PARTS, SIGNATURES, TRUST]):
    for i, doc in enumerate(docs):
        with open(os.path.join(folder, 'seed-%d-%d' % (selector, i)), 'wb') as f:
            f.write(bytes([selector]) + doc)
        n += 1
print(n, 'seeds written to', folder)
