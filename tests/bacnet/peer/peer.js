'use strict';
// An independent BACnet/IP implementation, used as a black-box peer on 127.0.0.1 only.
//   node peer.js device <port>
//     answers ReadProperty for the objects below; prints "ready <port>" once listening.
//   node peer.js read <device port> <own port> <count>
//     reads analog-input 1 present-value <count> times with the package's own client and
//     prints "mean_us <microseconds per read>" and "value <last value>".
// Both exit by themselves after a bounded time; the device also when its standard input closes.
const mod = require('@bacnet-js/client');
const Client = mod.default || mod;

const LIFETIME_MS = 120000;
const OBJECT_ANALOG_INPUT = 0;
const OBJECT_BINARY_INPUT = 3;
const OBJECT_DEVICE = 8;
const ERROR_CLASS_OBJECT = 1;
const ERROR_CLASS_PROPERTY = 2;
const ERROR_UNKNOWN_OBJECT = 31;
const ERROR_UNKNOWN_PROPERTY = 32;
const TAG = { UNSIGNED: 2, REAL: 4, CHARACTER_STRING: 7, ENUMERATED: 9 };

// "type:instance" -> property id -> value elements
const objects = {
  [`${OBJECT_ANALOG_INPUT}:1`]: { 85: [{ type: TAG.REAL, value: 21.5 }] },
  [`${OBJECT_BINARY_INPUT}:2`]: { 85: [{ type: TAG.ENUMERATED, value: 1 }] },
  [`${OBJECT_DEVICE}:4711`]: {
    120: [{ type: TAG.UNSIGNED, value: 999 }],
    77: [{ type: TAG.CHARACTER_STRING, value: 'QXR peer device' }],
  },
};

function bounded(client, untilStdinCloses) {
  const stop = () => {
    try { client.close(); } catch (e) { /* already closed */ }
    process.exit(0);
  };
  setTimeout(stop, LIFETIME_MS).unref();
  if (untilStdinCloses) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  process.on('SIGTERM', stop);
}

function runDevice(port) {
  const client = new Client({ port, interface: '127.0.0.1', broadcastAddress: '127.0.0.1' });
  bounded(client, true);
  client.on('error', (err) => { console.error(`peer error ${err.message}`); process.exit(2); });
  client.on('listening', () => { console.log(`ready ${port}`); });
  client.on('readProperty', (content) => {
    const { objectId, property } = content.payload;
    const sender = content.header.sender;
    const object = objects[`${objectId.type}:${objectId.instance}`];
    if (!object) {
      client.errorResponse(sender, content.service, content.invokeId, ERROR_CLASS_OBJECT,
        ERROR_UNKNOWN_OBJECT);
      return;
    }
    const values = object[property.id];
    if (!values) {
      client.errorResponse(sender, content.service, content.invokeId, ERROR_CLASS_PROPERTY,
        ERROR_UNKNOWN_PROPERTY);
      return;
    }
    client.readPropertyResponse(sender, content.invokeId, objectId, property, values);
  });
}

async function runRead(devicePort, ownPort, count) {
  const client = new Client({ port: ownPort, interface: '127.0.0.1',
    broadcastAddress: '127.0.0.1', apduTimeout: 5000 });
  bounded(client, false);
  const receiver = { address: `127.0.0.1:${devicePort}` };
  const objectId = { type: OBJECT_ANALOG_INPUT, instance: 1 };
  let last;
  await client.readProperty(receiver, objectId, 85);  // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i += 1) {
    last = await client.readProperty(receiver, objectId, 85);
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1000;
  console.log(`mean_us ${(elapsed / count).toFixed(2)}`);
  console.log(`value ${last.values[0].value}`);
  client.close();
  process.exit(0);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'device' && args.length === 1) {
  runDevice(Number(args[0]));
} else if (mode === 'read' && args.length === 3) {
  runRead(Number(args[0]), Number(args[1]), Number(args[2])).catch((err) => {
    console.error(`peer read failed: ${err.message}`);
    process.exit(3);
  });
} else {
  console.error('usage: peer.js device <port> | read <device port> <own port> <count>');
  process.exit(1);
}
