"""Modbus RTU slave on a serial device, the independent peer of the interoperation test.

Usage: pymodbus_slave.py DEVICE SLAVE
Tables (protocol addresses from 0): coil i is on when i % 3 == 0, discrete input i when i is
odd, holding register i holds 0x1000 + i, input register i holds 0xA000 + i; 200 of each.
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def main():
    device, slave = sys.argv[1], int(sys.argv[2])
    logging.basicConfig(level=logging.CRITICAL)
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [0xA000 + i for i in range(SIZE)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={slave: store}, single=False)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device, baudrate=115200)


if __name__ == "__main__":
    main()
