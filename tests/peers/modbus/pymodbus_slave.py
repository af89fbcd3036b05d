"""A pymodbus serial slave, the tests' second independent peer.
Usage: pymodbus_slave.py DEVICE ADDRESS rtu|ascii
Tables as in peer_map.h: 1000 entries each; input registers and discrete inputs follow fixed patterns,
holding registers and coils start at zero. Prints "ready" once its end of the line is open: opening
flushes what the line holds, so a request sent before that would be lost."""

import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

MAP_SIZE = 1000


def input_register(address):
    return (address * 0x0123 + 0x4000) & 0xFFFF


def main():
    device, address, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    framer = ModbusAsciiFramer if mode == "ascii" else ModbusRtuFramer
    logging.basicConfig(level=logging.CRITICAL)
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(MAP_SIZE)]),
        co=ModbusSequentialDataBlock(0, [False] * MAP_SIZE),
        hr=ModbusSequentialDataBlock(0, [0] * MAP_SIZE),
        ir=ModbusSequentialDataBlock(0, [input_register(a) for a in range(MAP_SIZE)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={address: slave}, single=False)
    asyncio.run(serve(context, framer, device))


async def serve(context, framer, device):
    server = await StartAsyncSerialServer(context=context, framer=framer, port=device, baudrate=115200,
                                          timeout=0.005, defer_start=True)
    await server.start()
    if server.transport is None:
        sys.exit(f"cannot open {device}")
    print("ready", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    main()
