"""A pymodbus serial slave: an independent Modbus implementation for kavrinctl's tests.
Usage: pymodbus_slave.py PORT ADDRESS [rtu|ascii]. Every table starts zeroed, 1000 entries each."""

import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    port, address = sys.argv[1], int(sys.argv[2])
    framer = ModbusAsciiFramer if len(sys.argv) > 3 and sys.argv[3] == "ascii" else ModbusRtuFramer
    logging.basicConfig(level=logging.ERROR)
    block = lambda: ModbusSequentialDataBlock(0, [0] * 1000)
    # zero_mode: register N on the wire is entry N of the table.
    slave = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
    context = ModbusServerContext(slaves={address: slave}, single=False)
    print("ready", flush=True)
    StartSerialServer(context=context, framer=framer, port=port, baudrate=9600, timeout=0.005)


if __name__ == "__main__":
    main()
