#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets in this folder (corpus/<name>/): a few
well-formed datagrams of every kind each target reads, laid out the way the target's
FuzzedDataProvider takes them apart (integers from the end, datagrams from the front)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    return body + struct.pack('<H', crc16(body))


def u32(v):
    return struct.pack('<I', v)


def status(code=0, argument=0):
    return with_crc(bytes([0xDA, 0xFF, 0, 0]) + u32(code) + u32(argument) + bytes(6))


def crc_answer(address, count, value):
    return with_crc(bytes([0xDA, 9, 0, 0]) + u32(address) + u32(count) + struct.pack('<H', value) + bytes(4))


def device_info(dev, mod, text):
    return with_crc(bytes([0xDA, 11, 0, 0, dev, 0, 0, 0, mod, 0, 0, 0]) + u32(len(text)) + text)


def ram_data(address, data):
    return with_crc(bytes([0xDA, 13, 0, 0]) + u32(address) + u32(len(data)) + data)


def relayed(inner):
    return with_crc(bytes([0xDA, 0x12, 0, 0]) + u32(len(inner)) + inner)


def relay_error(code, argument):
    return with_crc(bytes([0xDA, 0xFF, 0, 0]) + u32(code) + u32(argument))


class Provider:
    """Builds an input for FuzzedDataProvider: integers are taken from the end, bytes from the front."""

    def __init__(self):
        self.front = b''
        self.back = []   # in the order the target consumes them

    def integral(self, value, size):
        # Most significant byte is consumed first.
        for i in reversed(range(size)):
            self.back.append((value >> (8 * i)) & 0xFF)

    def data(self):
        return self.front + bytes(reversed(self.back))


def write(name, seeds):
    folder = os.path.join(HERE, 'corpus', name)
    os.makedirs(folder, exist_ok=True)
    for index, seed in enumerate(seeds):
        with open(os.path.join(folder, 'seed-%02d' % index), 'wb') as out:
            out.write(seed)


def discovery_reply(serial, address, name):
    return bytes([0xDA] * 4) + u32(serial) + bytes(reversed(address)) + name + b'\0'


def relay_input(capacity, datagram, valid_crc=False, send_first=False):
    p = Provider()
    p.front = datagram
    p.integral(capacity, 2)
    p.integral(int(valid_crc), 1)
    p.integral(int(send_first), 1)
    return p.data()


def loader_input(steps):
    p = Provider()
    for operation, address, length, answer in steps:
        p.integral(operation, 1)
        p.integral(address, 4)
        p.integral(length, 2)
        p.integral(0, 1)              # the answer's own CRC is kept
        p.integral(len(answer), 2)
        p.front += answer
    return p.data()


write('discoveryreply', [
    discovery_reply(1001, [127, 0, 0, 1], b'Controller 1'),
    discovery_reply(0xFFFFFFFF, [10, 77, 1, 11], b''),
    discovery_reply(7, [192, 168, 0, 2], 'Контроллер'.encode('utf-8')),
])

write('relayreceive', [
    relay_input(1500, relayed(status())),
    relay_input(20, relayed(crc_answer(0x104000, 1024, 0x1234))),
    relay_input(148, relayed(device_info(1, 1, b'Concerto C28 loader'))),
    relay_input(16, relayed(status()), send_first=True),
    relay_input(1500, relay_error(19, 0)),
])

write('loaderanswers', [
    loader_input([(0, 0, 0, status()), (1, 0x20004000, 64, status()), (3, 0, 0, status())]),
    loader_input([(4, 0, 0, status()), (5, 0x204000, 0, status(9, 0x204000)), (6, 0x20004000, 16, status())]),
    loader_input([(8, 0x208000, 1024, crc_answer(0x208000, 1024, 0xBEEF)), (7, 0, 0, status())]),
    loader_input([(9, 0, 0, device_info(2, 1, b'Concerto M3 loader'))]),
    loader_input([(2, 0x20008000, 32, ram_data(0x20008000, bytes(range(32))))]),
    loader_input([(10, 0, 0, status()), (11, 0, 1, status(5, 0)), (12, 0, 0, status())]),
])
