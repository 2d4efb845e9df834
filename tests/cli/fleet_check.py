"""Checks for the fleet tests, written apart from the tool: an Intel HEX reader of its own,
the flash files of the simulators, and the JSON documents of kelvane-cli."""
import json
import sys

FLASH_BASE = 0x200000      # both flash files start at image byte 0x200000
FLASH_BYTES = 0x80000


def hex_bytes(path):
    """Image byte address -> byte, from the data records (types 00, 04)."""
    data, upper = {}, 0
    for line in open(path):
        line = line.strip()
        if not line.startswith(":"):
            continue
        raw = bytes.fromhex(line[1:])
        assert sum(raw) & 0xFF == 0, "checksum of " + line
        count, address, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
        payload = raw[4:4 + count]
        if kind == 0:
            for i, b in enumerate(payload):
                data[(upper << 16) + address + i] = b
        elif kind == 4:
            upper = (payload[0] << 8) | payload[1]
    return data


def flash_holds(hex_path, flash_path):
    """The first byte where the flash differs from the image, or None."""
    flash = open(flash_path, "rb").read()
    if len(flash) != FLASH_BYTES:
        return "flash file has %d bytes" % len(flash)
    for address, value in sorted(hex_bytes(hex_path).items()):
        if FLASH_BASE <= address < FLASH_BASE + FLASH_BYTES and flash[address - FLASH_BASE] != value:
            return "byte %08x: flash %02x, image %02x" % (address, flash[address - FLASH_BASE], value)
    return None


def main():
    command = sys.argv[1]
    if command == "flash":
        problem = flash_holds(sys.argv[2], sys.argv[3])
        if problem:
            print(problem)
            sys.exit(1)
    elif command == "json":
        # json FILE PYTHON-EXPRESSION...: each expression over `doc` (and `by_ip`) must hold.
        doc = json.load(open(sys.argv[2]))
        by_ip = {c["ip"]: c for c in doc.get("controllers", [])}
        failed = False
        for expression in sys.argv[3:]:
            if not eval(expression, {"doc": doc, "by_ip": by_ip}):
                print("does not hold: " + expression)
                failed = True
        if failed:
            print(json.dumps(doc, indent=1))
            sys.exit(1)
    elif command == "mode":
        print(json.load(open(sys.argv[2]))["mode"])


main()
