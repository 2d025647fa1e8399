// The way a user would otherwise poll the scale benchmark's Modbus half: modbus-serial on
// each bus, the slaves of one bus one after another, the buses side by side, every register
// checked against its alarm limits.
//
//   node poller.js --layout FILE --rounds N --interval SECONDS [--baud B]
//                  [--hlimit X] [--llimit Y] [--timeout MS]
//
// Prints one JSON object: readings decoded, failed requests, values out of order (a value
// that is not the one after the last one read for that register), alarms, rounds and round
// times.
"use strict";

const fs = require("fs");
const ModbusRTU = require("modbus-serial");

function options(argv) {
  const o = { rounds: 10, interval: 0.5, baud: 115200, hlimit: 60000, llimit: -1, timeout: 1000 };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    const value = argv[i + 1];
    if (value === undefined || !(key in o || key === "layout")) {
      console.error(`poller: bad option ${argv[i]}`);
      process.exit(2);
    }
    o[key] = key === "layout" ? value : Number(value);
    if (key !== "layout" && !Number.isFinite(o[key])) {
      console.error(`poller: ${argv[i]} needs a number`);
      process.exit(2);
    }
  }
  if (!o.layout) {
    console.error("poller: --layout FILE is needed");
    process.exit(2);
  }
  return o;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const o = options(process.argv);
  const layout = JSON.parse(fs.readFileSync(o.layout, "utf8"));
  const registers = layout.registers;
  const stats = { readings: 0, failed: 0, out_of_order: 0, alarms: 0, rounds: 0, round_ms: [] };
  const last = new Map();
  const buses = [];
  for (const bus of layout.buses) {
    const client = new ModbusRTU();
    await client.connectRTUBuffered(bus.path, { baudRate: o.baud });
    client.setTimeout(o.timeout);
    buses.push({ client, path: bus.path, slaves: bus.slaves });
  }
  const period = o.interval * 1000;
  let next = Date.now();
  for (let round = 0; round < o.rounds; ++round) {
    const start = process.hrtime.bigint();
    await Promise.all(
      buses.map(async (bus) => {
        for (const address of bus.slaves) {
          bus.client.setID(address);
          let values;
          try {
            values = (await bus.client.readHoldingRegisters(0, registers)).data;
          } catch (e) {
            ++stats.failed;
            continue;
          }
          const key = `${bus.path}/${address}`;
          const before = last.get(key);
          for (let i = 0; i < values.length; ++i) {
            const v = values[i];
            if (v > o.hlimit || v < o.llimit) ++stats.alarms;
            if (before !== undefined && v !== ((before[i] + 1) & 0xffff)) ++stats.out_of_order;
          }
          last.set(key, values);
          stats.readings += values.length;
        }
      })
    );
    stats.round_ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    ++stats.rounds;
    next += period;
    const wait = next - Date.now();
    if (wait > 0) await sleep(wait);
    else next = Date.now();
  }
  for (const bus of buses) await new Promise((resolve) => bus.client.close(resolve));
  process.stdout.write(JSON.stringify(stats) + "\n");
}

main().catch((e) => {
  console.error(`poller: ${e.message}`);
  process.exit(1);
});
