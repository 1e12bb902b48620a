#!/usr/bin/python3
# A Modbus server for the tests (Debian's python3-pymodbus): one set of tables, 1000
# entries each from address 0, served on a loopback TCP port and, when given, on an
# RTU serial line as well. Any unit id answers. Runs until killed.
import argparse
import asyncio
import logging

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

parser = argparse.ArgumentParser()
parser.add_argument("--tcp", type=int, required=True)
parser.add_argument("--serial")
parser.add_argument("--baud", type=int, default=9600)
args = parser.parse_args()
logging.disable(logging.CRITICAL)


def block():
    return ModbusSequentialDataBlock(0, [0] * 1000)


store = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)


async def main():
    servers = [StartAsyncTcpServer(context, address=("127.0.0.1", args.tcp))]
    if args.serial:
        servers.append(StartAsyncSerialServer(context, framer=ModbusRtuFramer, port=args.serial, baudrate=args.baud))
    await asyncio.gather(*servers)


asyncio.run(main())
