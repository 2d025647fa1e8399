"""Modbus RTU slave on a serial device, the independent peer of the interoperation test.

Usage: pymodbus_slave.py DEVICE SLAVE[,SLAVE...]
Tables (protocol addresses from 0), one set per slave address: coil i is on when i % 3 == 0,
discrete input i when i is odd, holding register i holds 0x1000 * SLAVE + i (slave 1: 0x1000
+ i), input register i holds 0xA000 + i; 200 of each.
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def main():
    device, slaves = sys.argv[1], [int(s) for s in sys.argv[2].split(",")]
    logging.basicConfig(level=logging.CRITICAL)
    stores = {}
    for slave in slaves:
        stores[slave] = ModbusSlaveContext(
            co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(SIZE)]),
            di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(SIZE)]),
            hr=ModbusSequentialDataBlock(0, [(0x1000 * slave + i) & 0xFFFF for i in range(SIZE)]),
            ir=ModbusSequentialDataBlock(0, [0xA000 + i for i in range(SIZE)]),
            zero_mode=True)
    context = ModbusServerContext(slaves=stores, single=False)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device, baudrate=115200)


if __name__ == "__main__":
    main()
