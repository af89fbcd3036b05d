"""Reads the simulated gauge's distance and level through KavrinSrv's Modbus TCP frontend with pymodbus.

Usage: /usr/bin/python3 docs/examples/modbus_tcp_read.py [HOST [PORT [UNIT]]]   (default 127.0.0.1 1502 1)
The unit is the number of a UnitN line of [ModbusTcp] in the server's settings (docs/modbus-tcp.md)."""

import struct
import sys

from pymodbus.client import ModbusTcpClient

host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 1502
unit = int(sys.argv[3]) if len(sys.argv) > 3 else 1

client = ModbusTcpClient(host, port=port, timeout=10)
if not client.connect():
    sys.exit(f"cannot connect to {host}:{port}")
# Distance and level: input registers 0xC03A..0xC03D, two floats, high word first.
answer = client.read_input_registers(0xC03A, 4, slave=unit)
client.close()
if answer.isError():
    sys.exit(f"the read failed: {answer}")
distance, level = struct.unpack(">ff", struct.pack(">4H", *answer.registers))
print(f"distance {distance:.3f} m  level {level:.3f} m")
