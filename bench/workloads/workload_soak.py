"""Soak of the workloads beside the monitor, through a running `Vorn -ui`.

Connects to ws://127.0.0.1:<port>/echo, monitors every leaf of the monitor tree and, in turn for
every test of the catalogue ("GetWorkLoadData": each CPU test, each memory test, the graphics and
the discrete-graphics load), starts it, stops it, starts it again, kills its workers (SIGKILL, from
outside), starts it again right after and stops it 1 to 2.5 s after that restart answered. With
--mix each CPU test runs beside a memory test (a size the catalogue offers, up to --mem-max MiB),
the graphics and the discrete-graphics load, each started, stopped, killed and restarted with it.
Between rounds the monitor is restarted with the next display period of --periods.

It logs, one JSON line each, every command with its answer time and every gap between two monitor
pushes longer than --gap-log (and longer than one and a half periods) or, with a period of half a
second or more, shorter than half a period (a push that catches up with a late one); the other
gaps as counts. It ends, also on SIGINT or SIGTERM, with a summary line: the pushes, the longest
gaps (with the commands under way meanwhile) and the slowest answers per command kind.
--summarise LOG prints the summary of a log again.

With --dump-after, a gap of pushes that passes that many seconds has all of Vorn's thread stacks
written (gdb -batch), once per gap: the threads and what they wait on during the gap. gdb stops
Vorn while it reads, so the gap it looks at grows by that much.

Run it as root beside the Vorn it talks to (--vorn-pid: the workers are Vorn's children, the
driver service excepted). Example, Vorn pinned to two CPUs in a network namespace of its own:

  ip netns exec ns taskset -c 0,1 build/default/bin/Vorn -ui &
  ip netns exec ns /usr/bin/python3 bench/workloads/workload_soak.py --vorn-pid $! --minutes 40 --mix
"""
import argparse
import asyncio
import json
import os
import random
import signal
import subprocess
import sys
import time

import websockets

# Vorn's children that are no workers.
NOT_WORKERS = {"Plexadrv", "neva_service"}


def children_of(pid):
    """The (pid, name) of every child process of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in brackets and may hold blanks.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields and int(fields[1]) == pid and fields[0] != "Z":
            found.append((int(entry), name))
    return found


def kill_workers(vorn_pid):
    """SIGKILLs every worker of Vorn; the names of those killed."""
    killed = []
    for pid, name in children_of(vorn_pid):
        if name in NOT_WORKERS:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
            killed.append(name)
        except ProcessLookupError:
            pass
    return killed


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Session:
    def __init__(self, ws, args, out):
        self.ws = ws
        self.args = args
        self.out = out
        self.replies = asyncio.Queue()
        self.last_push = None
        self.period = 1.0
        self.in_flight = {}  # id -> (label, sent)
        self.recent = []  # (label, sent, answered) of commands answered lately
        self.next_id = 0
        self.dumped_gap = None
        self.quiet = []  # ordinary gaps not yet logged
        self.started = time.monotonic()

    def log(self, record):
        record["t"] = round(time.monotonic() - self.started, 3)
        self.out.write(json.dumps(record) + "\n")
        self.out.flush()

    def under_way(self, since, now):
        labels = [label for label, _ in self.in_flight.values()]
        labels += [label for label, sent, answered in self.recent if answered > since and sent < now]
        return sorted(set(labels))

    async def receive(self):
        try:
            await self.receive_all()
        finally:
            # The connection is gone: a command waiting for its reply learns it at once.
            await self.replies.put((time.monotonic(), None))

    async def receive_all(self):
        async for text in self.ws:
            now = time.monotonic()
            message = json.loads(text)
            if message.get("Command") == "StartMonitor" and isinstance(message.get("Data"), list):
                if self.last_push is not None:
                    gap = now - self.last_push
                    record = {"push": round(gap, 3)}
                    # A push far past its time, or one that follows the one before at once (it
                    # catches up with a late one: the pushes keep their schedule).
                    late = gap > max(self.args.gap_log, 1.5 * self.period)
                    if late or (self.period >= 0.5 and gap < 0.5 * self.period):
                        record["underWay"] = self.under_way(self.last_push, now)
                        self.log(record)
                    else:
                        self.log_quietly(gap)
                self.last_push = now
                continue
            await self.replies.put((now, message))

    def log_quietly(self, gap):
        """Ordinary gaps go into the log as counts per period, one line each 100 pushes."""
        self.quiet.append(gap)
        if len(self.quiet) >= 100:
            self.log({"pushes": len(self.quiet), "period": self.period, "longest": round(max(self.quiet), 3)})
            self.quiet = []

    async def watch_gaps(self):
        """Dumps Vorn's threads once in a gap that passes --dump-after."""
        while True:
            await asyncio.sleep(0.1)
            if not self.args.dump_after or self.last_push is None:
                continue
            if time.monotonic() - self.last_push < self.args.dump_after or self.dumped_gap == self.last_push:
                continue
            self.dumped_gap = self.last_push
            name = os.path.join(self.args.dump_folder, f"stacks-{int(time.monotonic() - self.started)}.txt")
            proc = await asyncio.create_subprocess_exec(
                "gdb", "-p", str(self.args.vorn_pid), "-batch", "-ex", "thread apply all bt",
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            text, _ = await proc.communicate()
            with open(name, "wb") as f:
                f.write(text)
            self.log({"dump": name, "sinceLastPush": round(time.monotonic() - self.last_push, 3),
                      "underWay": [label for label, _ in self.in_flight.values()]})

    async def command(self, request, label=None, timeout=120):
        """Sends the request; its replies. Every reply of a command comes before the next command's:
        a request after it ("GetToolInfo") collects the rest."""
        name = request["Command"]
        label = label or name
        self.next_id += 1
        key = self.next_id
        sent = time.monotonic()
        self.in_flight[key] = (label, sent)
        await self.ws.send(json.dumps(request))
        replies = []
        first = None
        try:
            await self.ws.send(json.dumps({"Command": "GetToolInfo"}))
            deadline = sent + timeout
            while True:
                at, message = await asyncio.wait_for(self.replies.get(), max(0.1, deadline - time.monotonic()))
                if message is None:
                    raise ConnectionError("Vorn closed the connection")
                if message.get("Command") == "GetToolInfo":
                    break
                if message.get("Command") == name:
                    replies.append(message)
                    if first is None:
                        first = at - sent
                        self.in_flight.pop(key, None)
                        self.recent.append((label, sent, at))
                        self.recent = self.recent[-50:]
        except asyncio.TimeoutError:
            self.log({"command": label, "timeout": timeout})
            raise
        finally:
            self.in_flight.pop(key, None)
        if first is None:
            first = time.monotonic() - sent
        self.log({"command": label, "answer": round(first, 3),
                  "replies": [(r.get("CommandStatus", {}).get("Status"), r.get("CommandStatus", {}).get("Message"))
                              for r in replies]})
        return replies


def catalogue_entries(catalogue, only, mem_max):
    """One start entry per test the catalogue offers, by kind."""
    entries = {"CPU": [], "MEM": [], "GFX": [], "DG": []}
    for kind in catalogue:
        name = kind.get("Name")
        for test in kind.get("DropDownList", []):
            row = test.get("TableData", {}).get("Row", {})
            core_test = test.get("Name")
            if only and core_test not in only and name not in only:
                continue
            level = row.get("max", row.get("powerLevel", 100))
            cores = list(range(row.get("CoreCount", 16)))
            if name == "CPU":
                packages = [1] if core_test == "turbo-bin" else [0]
                entry = {"workload": "CPU", "core-test": core_test, "pkg-range": packages, "core-range": cores,
                         "pwr-level": level}
            elif name == "MEM":
                sizes = [size for size in row.get("DropDownList", [64]) if size <= mem_max] or [64]
                entry = {"workload": "MEM", "core-test": core_test, "pkg-range": [0], "core-range": cores,
                         "sizes": sizes}
            elif name == "GFX":
                entry = {"workload": "GFX", "core-test": core_test, "pkg-range": [0], "pwr-level": level}
            elif name == "DG":
                entry = {"workload": "DG", "core-test": core_test,
                         "pkg-range": list(range(row.get("PackageCount", 1))), "pwr-level": level}
            else:
                continue
            entry["workload-str"] = "soak-" + name
            entries[name].append(entry)
    return entries


def start_of(entry):
    entry = dict(entry)
    if "sizes" in entry:
        entry["pwr-level"] = random.choice(entry.pop("sizes"))
    return {"Command": "StartWorkload", "params": [entry]}


def stop_of(entry):
    return {"Command": "StopWorkload", "params": [{key: entry[key] for key in ("workload", "core-test", "workload-str")}]}


def name_of(entry):
    return entry["workload"] + " " + entry["core-test"]


async def cycle(session, group):
    """Starts the group's entries, stops them, starts them again, kills their workers, restarts them
    and stops them 1 to 2.5 s after the restarts answered."""
    starts = [(entry, start_of(entry)) for entry in group]
    for entry, start in starts:
        await session.command(start, "StartWorkload " + name_of(entry))
    await asyncio.sleep(random.uniform(1.5, 3.0))
    for entry in random.sample(group, len(group)):
        await session.command(stop_of(entry), "StopWorkload " + name_of(entry))
    for entry, start in starts:
        await session.command(start, "StartWorkload " + name_of(entry))
    await asyncio.sleep(random.uniform(1.0, 2.0))
    killed = kill_workers(session.args.vorn_pid)
    session.log({"killed": len(killed), "names": sorted(set(killed)), "tests": [name_of(e) for e in group]})
    await asyncio.sleep(random.uniform(0.0, 0.5))
    for entry, start in random.sample(starts, len(starts)):
        await session.command(start, "Restart " + name_of(entry))
    await asyncio.sleep(random.uniform(1.0, 2.5))
    for entry in random.sample(group, len(group)):
        await session.command(stop_of(entry), "StopAfterRestart " + name_of(entry))


async def single_round(session, entries, end):
    for kind in ("CPU", "MEM", "GFX", "DG"):
        for entry in entries[kind]:
            if time.monotonic() >= end:
                return
            await cycle(session, [entry])


async def mixed_round(session, entries, end):
    mem = entries["MEM"]
    for i, entry in enumerate(entries["CPU"] or [None]):
        if time.monotonic() >= end:
            return
        group = [entry] if entry else []
        if mem:
            group.append(mem[i % len(mem)])
        group += entries["GFX"] + entries["DG"]
        await cycle(session, group)


async def start_monitor(session, settings, period):
    args = dict(settings)
    args["RefreshInterval"] = period
    args["PollingInterval"] = period
    await session.command({"Command": "SetSettings", "params": {"Args": args}})
    await session.command({"Command": "StartMonitor"})
    await session.ws.send(json.dumps({"Command": "MonitorView"}))
    if session.quiet:
        session.log({"pushes": len(session.quiet), "period": session.period, "longest": round(max(session.quiet), 3)})
        session.quiet = []
    session.period = period / 1000
    session.last_push = None


async def soak(args, out):
    random.seed(args.seed)
    # No keepalive pings: Vorn answers a ping only between two commands, and a slow command would
    # have the client close the connection, which ends Vorn.
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None, ping_interval=None) as ws:
        session = Session(ws, args, out)
        receiver = asyncio.create_task(session.receive())
        watcher = asyncio.create_task(session.watch_gaps())
        replies = await session.command({"Command": "GetSettings"})
        rows = {row["Key"]: row["Value"] for row in replies[0]["Data"]}
        settings = {"LogFileTypeSelected": rows["LogFileTypeSelected"],
                    "FileOptionSelected": rows["FileOptionSelected"], "LogFileName": rows["LogFileName"],
                    "PollingInterval": int(rows["PollingInterval"]), "RefreshInterval": int(rows["RefreshInterval"]),
                    "LogStaticData": int(rows["LogStaticData"]), "ResetAll": rows["ResetAll"]}
        replies = await session.command({"Command": "GetWorkLoadData"})
        entries = catalogue_entries(replies[0]["Data"], set(args.only or []), args.mem_max)
        session.log({"tests": [name_of(e) for kind in entries.values() for e in kind], "mix": args.mix})
        await session.command({"Command": "GetMonitorData"})
        periods = args.periods
        await start_monitor(session, settings, periods[0])
        end = time.monotonic() + args.minutes * 60
        round_number = 0
        try:
            while time.monotonic() < end:
                session.log({"round": round_number, "period": periods[round_number % len(periods)],
                             "load": load_average()})
                await (mixed_round if args.mix else single_round)(session, entries, end)
                round_number += 1
                await session.command({"Command": "StopMonitor"})
                await start_monitor(session, settings, periods[round_number % len(periods)])
            await session.command({"Command": "StopMonitor"})
        finally:
            watcher.cancel()
            receiver.cancel()
            if session.quiet:
                session.log({"pushes": len(session.quiet), "period": session.period,
                             "longest": round(max(session.quiet), 3)})


def summarise(lines):
    """The summary of a log: pushes, the longest gaps and the slowest answers per command kind."""
    gaps, answers, pushes = [], {}, 0
    for line in lines:
        record = json.loads(line)
        if "push" in record:
            pushes += 1
            gaps.append((record["push"], record["t"], record.get("underWay", [])))
        elif "pushes" in record:
            pushes += record["pushes"]
            gaps.append((record["longest"], record["t"], []))
        elif "answer" in record:
            kind = record["command"].split(" ", 1)[0]
            answers.setdefault(kind, []).append((record["answer"], record["command"], record["t"]))
    slowest = {}
    for kind, list_ in answers.items():
        list_.sort(reverse=True)
        slowest[kind] = {"count": len(list_), "median": list_[len(list_) // 2][0], "slowest": list_[:5]}
    gaps.sort(reverse=True)
    return {"summary": True, "pushes": pushes, "longestGaps": gaps[:10], "answers": slowest}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--vorn-pid", type=int, help="the Vorn whose workers are killed")
    parser.add_argument("--minutes", type=float, default=40)
    parser.add_argument("--periods", type=int, nargs="+", default=[1000, 100],
                        help="display periods in ms, one per round in turn")
    parser.add_argument("--mix", action="store_true", help="each CPU test beside the other kinds")
    parser.add_argument("--mem-max", type=int, default=256, help="the largest memory buffer in MiB")
    parser.add_argument("--only", nargs="*", help="tests or kinds to run (all by default)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--log", help="the JSON-lines log (standard output by default)")
    parser.add_argument("--gap-log", type=float, default=1.2, help="push gaps longer than this are logged (s)")
    parser.add_argument("--dump-after", type=float, default=0, help="dump Vorn's threads in a gap this long (s)")
    parser.add_argument("--dump-folder", default=".")
    parser.add_argument("--summarise", metavar="LOG", help="print the summary of a log and end")
    args = parser.parse_args()
    if args.summarise:
        with open(args.summarise) as f:
            print(json.dumps(summarise(f)))
        return 0
    if args.vorn_pid is None:
        parser.error("--vorn-pid is needed for a run")
    out = open(args.log, "w") if args.log else sys.stdout
    loop = asyncio.new_event_loop()
    task = loop.create_task(soak(args, out))
    # SIGINT and SIGTERM end the run early, with its summary.
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, task.cancel)
    try:
        loop.run_until_complete(task)
    except asyncio.CancelledError:
        out.write(json.dumps({"interrupted": True}) + "\n")
    except (ConnectionError, asyncio.TimeoutError, websockets.ConnectionClosed) as e:
        out.write(json.dumps({"ended": repr(e)}) + "\n")
    finally:
        loop.close()
    if args.log:
        out.close()
        with open(args.log) as f:
            print(json.dumps(summarise(f)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
