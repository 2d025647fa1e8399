#!/usr/bin/env python3
"""The site scale benchmark: qxr-site polling simulated equipment, beside a plain poller.

The equipment runs in a process of its own (qxr_scale_sim): Modbus RTU slaves behind
pseudo-terminal buses and BACnet/IP devices on 127.0.0.1. Every answer carries fresh values,
so every reading is a change that must reach the host: the host's reading lines are counted
per signal and checked against the answers the simulator sent.

Phases, one after another on the same simulated buses:
  1. qxr-site run with the whole site (alarm limits on every signal, report rules on a
     tenth of them): CPU time per 1000 readings and as a share of one core, peak RSS and
     virtual size, round-completion p95, readings lost;
  2. qxr-site with the Modbus devices alone, and
  3. the npm modbus-serial poller on the same slaves: host CPU per Modbus reading against
     the poller's, as a ratio.

  python3 bench/site_scale/run.py                 the 60-s benchmark (build dir ./build)
  python3 bench/site_scale/run.py --small         10 s on a small site: loss and entry checks

Exit status 1 when a reading was lost, a device was entered by two threads at once, or a
program failed.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BAUD = 115200
HLIMIT, LLIMIT = 60000, -1

READING = re.compile(r"reading\s+(\d+) ")
ENTRY = re.compile(r" (-?[0-9][0-9.e+-]*) \[(\d+)\]")
ROUND = re.compile(r"round (\d+)(?:/\d+)? done")
DURATION = re.compile(r" (\d+(?:\.\d+)?) (ms|s)\b")
KIND = re.compile(r"^\S+\s+(report|ALARM RAISED|problem)\s")


def options():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(TOP, "build"), help="build directory")
    p.add_argument("--site-program", help="qxr-site (default: BUILD/site/qxr-site)")
    p.add_argument("--sim", help="qxr_scale_sim (default: in BUILD/bench/site_scale)")
    p.add_argument("--drivers", help="libqxr_scale_drivers.so (default: beside the simulator)")
    p.add_argument("--seconds", type=float, default=60.0, help="length of each phase")
    p.add_argument("--interval", type=float, default=0.5, help="seconds between round starts")
    p.add_argument("--buses", type=int, default=40)
    p.add_argument("--per-bus", type=int, default=10, help="Modbus slaves on each bus")
    p.add_argument("--bacnet", type=int, default=100, help="BACnet/IP devices")
    p.add_argument("--bus-mode", choices=["auto", "shared", "per-device"], default="auto",
                   help="shared: the slaves of a bus share one port path (a \"buses\" "
                        "section); per-device: one pseudo-terminal per slave; auto (the "
                        "default): shared when qxr-site --help tells of \"buses\"")
    p.add_argument("--no-npm", action="store_true", help="leave out the npm poller phase")
    p.add_argument("--no-modbus-only", action="store_true",
                   help="leave out the host phase with the Modbus devices alone")
    p.add_argument("--small", action="store_true",
                   help="10 s, 4 buses of 3 slaves, 4 BACnet devices, a 2-round npm phase")
    p.add_argument("--workdir", help="keep the site files, logs and results here")
    p.add_argument("--host-wrapper", default="",
                   help="a command put before qxr-site, for a profile (for instance "
                        "\"perf record -g -o host.perf --\"); its figures then include the "
                        "wrapper's")
    o = p.parse_args()
    if o.small:
        o.seconds, o.buses, o.per_bus, o.bacnet = 10.0, 4, 3, 4
        o.no_modbus_only = True
    o.site_program = o.site_program or os.path.join(o.build, "site", "qxr-site")
    o.sim = o.sim or os.path.join(o.build, "bench", "site_scale", "qxr_scale_sim")
    o.drivers = o.drivers or os.path.join(os.path.dirname(o.sim), "libqxr_scale_drivers.so")
    # The site file lives in the work folder: relative paths would be resolved beside it.
    o.site_program, o.sim, o.drivers = map(os.path.abspath, (o.site_program, o.sim, o.drivers))
    for path in (o.site_program, o.sim, o.drivers):
        if not os.path.exists(path):
            sys.exit(f"run.py: {path} is missing: cmake --build BUILD --target site_scale")
    # Each report runs on a detached Boost thread, whose record Boost drops in its own
    # uninstrumented library: ThreadSanitizer then takes a report thread that ends quickly
    # for a race with the device thread. Under it the rules stay, but never fire.
    o.report_threshold = 20
    if links_tsan(o.site_program):
        o.report_threshold = 1e9
        print("run.py: a ThreadSanitizer build: report rules are kept but never fire")
    if o.bus_mode == "auto":
        o.bus_mode = "shared" if help_mentions(o.site_program, "\"buses\"") else "per-device"
        if o.bus_mode == "per-device":
            print("run.py: this qxr-site has no shared buses: one pseudo-terminal per slave")
    return o


class Simulator:
    """qxr_scale_sim: its layout, and the answers it sent between two snapshots."""

    def __init__(self, o, work):
        self.layout_path = os.path.join(work, "layout.json")
        if o.bus_mode == "shared":
            buses, per_bus = o.buses, o.per_bus
        else:
            buses, per_bus = o.buses * o.per_bus, 1
        self.proc = subprocess.Popen(
            [o.sim, "--layout", self.layout_path, "--buses", str(buses), "--per-bus",
             str(per_bus), "--bacnet", str(o.bacnet)])
        deadline = time.monotonic() + 30
        while not os.path.exists(self.layout_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("run.py: the simulator did not start")
            time.sleep(0.05)
        with open(self.layout_path) as f:
            self.layout = json.load(f)

    def counts(self):
        path = self.layout_path + ".counts"
        if os.path.exists(path):
            os.unlink(path)
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                sys.exit("run.py: the simulator gave no counts")
            time.sleep(0.02)
        with open(path) as f:
            return json.load(f)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def modbus_id(bus, slave):
    return 10000 + bus * 100 + slave


def bacnet_id(index):
    return 50000 + index


def thresholds(signals, report_threshold):
    settings = {}
    for i, signal_id in enumerate(signals):
        rule = {"HLimit": HLIMIT, "LLimit": LLIMIT}
        if i % 10 == 0:  # a report rule on a tenth of the signals
            rule["Threshold"] = report_threshold
        settings[signal_id] = rule
    return settings


def modbus_signals(count):
    return ["020%03d001001" % (i + 1) for i in range(count)]


def bacnet_signals(count):
    return ["0301010010%02d" % k for k in range(1, count + 1)]


def site_file(o, layout, work, name, with_bacnet):
    line = {"baud_rate": BAUD, "char_size": 8, "stop_bit": 1, "parity": 0}
    devices = []
    buses = {}
    for b, bus in enumerate(layout["buses"]):
        if o.bus_mode == "shared":
            buses[bus["path"]] = dict(line)
        for slave in bus["slaves"]:
            app = dict(line, addr=slave)
            devices.append({
                "name": "modbus-%d-%d" % (b, slave), "plugin": o.drivers, "type": "ScaleModbus",
                "data_id": modbus_id(b, slave), "port": bus["path"],
                "config": {"appSetting": app,
                           "thresholdSetting": thresholds(modbus_signals(layout["registers"]),
                                                              o.report_threshold)}})
    if with_bacnet:
        for d, device in enumerate(layout["bacnet"]):
            devices.append({
                "name": "bacnet-%d" % d, "plugin": o.drivers, "type": "ScaleBacnet",
                "data_id": bacnet_id(d), "address": "127.0.0.1:%d" % device["port"],
                "config": {"appSetting": {"device_id": device["device_id"]},
                           "thresholdSetting": thresholds(bacnet_signals(layout["properties"]),
                                                              o.report_threshold)}})
    # No "library_log": the library's own lines stay debug lines of the host's account, which
    # a site at the default level does not write anywhere (a file of them is a debugging aid).
    site = {"web_port": 0, "history_file": os.path.join(work, name + "-history.bin"),
            "interval": o.interval, "reply_timeout": 1, "round_timeout": 2, "devices": devices}
    if buses:
        site["buses"] = buses
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(site, f, indent=1)
    return path


def proc_status(pid):
    values = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmPeak", "VmSize", "VmHWM", "VmRSS", "Threads"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class HostRun:
    """One qxr-site run: its reading lines counted per signal, its rounds timed."""

    def __init__(self, o, site, rounds, work, name):
        self.per_signal = {}  # (data_id, signal) -> [readings, last value, out of order]
        self.round_ends = []
        self.round_slowest = []
        self.reports = self.alarms = self.problems = 0
        self.cpu_marks = []  # (round, cpu seconds, wall time)
        self.peak = {}
        args = o.host_wrapper.split() + [o.site_program]
        if help_mentions(o.site_program, "run --site"):
            args.append("run")
        args += ["--site", site, "--rounds", str(rounds), "--interval", str(o.interval)]
        self.stderr_path = os.path.join(work, name + "-stderr.log")
        self.stdout_path = os.path.join(work, name + "-stdout.log")
        self.started = time.monotonic()
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err,
                                         encoding="utf-8", errors="replace", bufsize=1 << 16)
        # The sampler only reads /proc: this thread alone reaps the child (wait4, for its
        # resource usage).
        self.output_closed = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()
        with open(self.stdout_path, "w") as log:
            for line in self.proc.stdout:
                log.write(line)
                self.take(line)
        self.output_closed.set()
        self.sampler.join()
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.ended = time.monotonic()
        self.usage = usage
        with open(self.stderr_path) as f:
            self.stderr = f.read()

    def take(self, line):
        m = READING.search(line)
        if m:
            data_id = int(m.group(1))
            for value, signal_id in ENTRY.findall(line[m.end():]):
                key = (data_id, signal_id)
                entry = self.per_signal.get(key)
                value = float(value)
                if entry is None:
                    self.per_signal[key] = [1, value, 0]
                else:
                    if value != entry[1] + 1:
                        entry[2] += 1
                    entry[0] += 1
                    entry[1] = value
            return
        m = ROUND.search(line)
        if m:
            now = time.monotonic()
            self.round_ends.append(now)
            durations = [float(v) * (0.001 if unit == "ms" else 1.0)
                         for v, unit in DURATION.findall(line[m.end():])]
            if durations:
                self.round_slowest.append(max(durations))
            self.cpu_marks.append((int(m.group(1)), cpu_seconds(self.proc.pid), now))
            return
        m = KIND.match(line)
        if m:
            kind = m.group(1)
            if kind == "report":
                self.reports += 1
            elif kind == "ALARM RAISED":
                self.alarms += 1
            else:
                self.problems += 1

    def sample(self):
        while not self.output_closed.wait(0.2):
            for key, value in proc_status(self.proc.pid).items():
                self.peak[key] = max(self.peak.get(key, 0), value)

    def readings(self, data_id=None):
        return sum(v[0] for k, v in self.per_signal.items() if data_id is None or k[0] == data_id)

    def out_of_order(self):
        return sum(v[2] for v in self.per_signal.values())

    def round_times(self):
        # A round is complete when its slowest device is: the longest time its line lists.
        return self.round_slowest[1:]  # the first round includes the devices' first contact

    def steady_cpu(self):
        marks = [m for m in self.cpu_marks if m[1] is not None]
        if len(marks) < 2:
            return None
        first, last = marks[0], marks[-1]
        return last[1] - first[1], last[2] - first[2], first[0], last[0]


def links_tsan(program):
    try:
        out = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=10)
        return "libtsan" in out.stdout
    except (OSError, subprocess.TimeoutExpired):
        return False


def help_mentions(program, text):
    try:
        out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10)
        return text in out.stdout + out.stderr
    except (OSError, subprocess.TimeoutExpired):
        return False


def served(before, after):
    """Answers sent between two snapshots: per Modbus slave [bus][slave], per BACnet input."""
    modbus = [[a - b for a, b in zip(x, y)] for x, y in zip(after["modbus"], before["modbus"])]
    bacnet = [[a - b for a, b in zip(x, y)] for x, y in zip(after["bacnet"], before["bacnet"])]
    return modbus, bacnet


def host_phase(o, sim, work, name, with_bacnet):
    layout = sim.layout
    rounds = max(2, int(round(o.seconds / o.interval)))
    site = site_file(o, layout, work, name, with_bacnet)
    before = sim.counts()
    run = HostRun(o, site, rounds, work, name)
    modbus, bacnet = served(before, sim.counts())
    registers = layout["registers"]
    lost = missed = 0
    answered = 0
    for b, bus in enumerate(layout["buses"]):
        for s, slave in enumerate(bus["slaves"]):
            got = run.readings(modbus_id(b, slave))
            answered += modbus[b][s] * registers
            lost += max(0, modbus[b][s] * registers - got)
            missed += max(0, rounds * registers - got)
    if with_bacnet:
        for d, per_input in enumerate(bacnet):
            got = run.readings(bacnet_id(d))
            answered += sum(per_input)
            lost += max(0, sum(per_input) - got)
            missed += max(0, rounds * len(per_input) - got)
    overlaps = run.stderr.count("entered by a second thread")
    times = run.round_times()
    steady = run.steady_cpu()
    cpu_total = run.usage.ru_utime + run.usage.ru_stime
    result = {
        "phase": name, "rounds": rounds, "rounds_seen": len(run.round_ends),
        "exit": run.proc.returncode, "devices": sum(len(b["slaves"]) for b in layout["buses"]) +
        (len(layout["bacnet"]) if with_bacnet else 0),
        "readings": run.readings(), "answered": answered, "lost": lost,
        "missed": missed, "out_of_order": run.out_of_order(), "overlaps": overlaps,
        "reports": run.reports, "alarms": run.alarms, "problems": run.problems,
        "cpu_user_s": run.usage.ru_utime, "cpu_system_s": run.usage.ru_stime,
        "cpu_total_s": cpu_total, "wall_s": run.ended - run.started,
        "peak_rss_mib": run.usage.ru_maxrss / 1024.0,
        "peak_vm_mib": run.peak.get("VmPeak", 0) / 1024.0,
        "threads_max": run.peak.get("Threads", 0),
        "round_p50_s": percentile(times, 0.5), "round_p95_s": percentile(times, 0.95),
        "round_max_s": max(times) if times else float("nan"),
    }
    if steady:
        cpu, wall, first, last = steady
        readings_between = result["readings"] * (last - first) / max(1, rounds)
        result.update({"steady_cpu_s": cpu, "steady_wall_s": wall,
                       "steady_core_share": cpu / wall if wall > 0 else float("nan"),
                       "cpu_ms_per_1000": 1e6 * cpu / readings_between
                       if readings_between else float("nan")})
    return result


def npm_phase(o, sim, work, rounds):
    poller = os.path.join(HERE, "npm-poller", "poller.js")
    if not os.path.isdir(os.path.join(HERE, "npm-poller", "node_modules")):
        sys.exit("run.py: bench/site_scale/npm-poller has no node_modules: "
                 "bash scripts/install-deps.sh")
    before = sim.counts()
    started = time.monotonic()
    out_path = os.path.join(work, "npm-poller.json")
    with open(out_path, "w") as out, open(os.path.join(work, "npm-stderr.log"), "w") as err:
        proc = subprocess.Popen(
            ["node", poller, "--layout", sim.layout_path, "--rounds", str(rounds),
             "--interval", str(o.interval), "--baud", str(BAUD), "--hlimit", str(HLIMIT),
             "--llimit", str(LLIMIT)], stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    modbus, _ = served(before, sim.counts())
    with open(out_path) as f:
        text = f.read().strip()
    stats = json.loads(text) if text else {}
    registers = sim.layout["registers"]
    slaves = sum(len(b["slaves"]) for b in sim.layout["buses"])
    readings = stats.get("readings", 0)
    cpu = usage.ru_utime + usage.ru_stime
    return {
        "phase": "npm modbus-serial", "exit": os.waitstatus_to_exitcode(status),
        "rounds": rounds, "readings": readings,
        "answered": sum(map(sum, modbus)) * registers,
        "missed": rounds * slaves * registers - readings, "failed": stats.get("failed"),
        "out_of_order": stats.get("out_of_order"), "cpu_total_s": cpu, "wall_s": wall,
        "core_share": cpu / wall if wall else float("nan"),
        "cpu_ms_per_1000": 1e6 * cpu / readings if readings else float("nan"),
        "peak_rss_mib": usage.ru_maxrss / 1024.0,
        "round_p95_s": percentile([ms / 1000.0 for ms in stats.get("round_ms", [])][1:], 0.95),
    }


def show(result):
    print("--- %s" % result["phase"])
    for key, value in result.items():
        if key == "phase":
            continue
        print("  %-18s %s" % (key, ("%.4g" % value) if isinstance(value, float) else value))


def main():
    o = options()
    work = o.workdir or tempfile.mkdtemp(prefix="qxr-scale-")
    os.makedirs(work, exist_ok=True)
    cores = os.cpu_count()
    load = os.getloadavg()
    print("site scale: %d Modbus slaves on %d buses (%s), %d BACnet devices, %g s per phase "
          "at %g s; %d cores, load average %.1f at start; work in %s" %
          (o.buses * o.per_bus, o.buses if o.bus_mode == "shared" else o.buses * o.per_bus,
           o.bus_mode, o.bacnet, o.seconds, o.interval, cores, load[0], work), flush=True)
    sim = Simulator(o, work)
    results = []
    failed = False
    try:
        results.append(host_phase(o, sim, work, "site", with_bacnet=True))
        show(results[-1])
        if not o.no_modbus_only:
            results.append(host_phase(o, sim, work, "site-modbus", with_bacnet=False))
            show(results[-1])
        if not o.no_npm:
            rounds = 2 if o.small else max(2, int(round(o.seconds / o.interval)))
            results.append(npm_phase(o, sim, work, rounds))
            show(results[-1])
    finally:
        sim_exit = sim.stop()
    if sim_exit != 0:
        print("FAIL: the simulator exited with %s" % sim_exit)
        failed = True
    for r in results:
        if r["exit"] != 0:
            print("FAIL: %s exited with %s" % (r["phase"], r["exit"]))
            failed = True
        if r.get("lost") or r.get("missed") or r.get("out_of_order"):
            print("FAIL: %s lost %s, missed %s, out of order %s readings" %
                  (r["phase"], r.get("lost"), r.get("missed"), r.get("out_of_order")))
            failed = True
        if r.get("overlaps"):
            print("FAIL: %s: a device was entered by two threads at once (%d times)" %
                  (r["phase"], r["overlaps"]))
            failed = True
    host = next((r for r in results if r["phase"] == "site-modbus"), None)
    npm = next((r for r in results if r["phase"].startswith("npm")), None)
    if host and npm and npm.get("cpu_ms_per_1000") and host.get("cpu_ms_per_1000"):
        print("ratio host CPU per Modbus reading / npm poller's = %.3f (%.3f ms / %.3f ms per "
              "1000 readings; %d cores)" % (host["cpu_ms_per_1000"] / npm["cpu_ms_per_1000"],
                                            host["cpu_ms_per_1000"], npm["cpu_ms_per_1000"],
                                            cores))
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"cores": cores, "load_at_start": load, "results": results}, f, indent=1)
    if not o.workdir and not failed:
        shutil.rmtree(work, ignore_errors=True)
    print("site scale: %s" % ("FAILED (work kept in %s)" % work if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
