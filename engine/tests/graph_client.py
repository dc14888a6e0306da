"""A user-interface stand-in for the graph test: connects to ws://127.0.0.1:<port>/echo, logs the
package power to CSV with the given workspace, graphs it live (AddParamToGraph1, StartGraph1, the
"PlayGraph1" pushes, GetGraphPoints, StopGraph1), stops the log and plots the log's column
offline (LoadGraph2File, GetGraph2Details, AddParamToGraph2, StartGraph2). Prints one JSON summary
line."""
import argparse
import asyncio
import glob
import json
import os
import sys
import time

import websockets

from log_client import ask, leaves  # the log test's client, in this folder


def numbers_after_first(values):
    """A power has no value before its first interval, which a busy host can stretch over several
    readings: "-" only until the first number, and a number at last."""
    measured = False
    for v in values:
        if is_number(v):
            measured = True
        elif measured or v != "-":
            return False
    return measured


async def receive(ws, deadline):
    return json.loads(await asyncio.wait_for(ws.recv(), max(0.01, deadline - time.monotonic())))


def live(message):
    """A live push: its elements carry a numeric key and a direction."""
    return message is not None and message.get("Command") == "PlayGraph1" and all(
        "Direction" in e for e in message.get("Data", []))


def is_number(text):
    try:
        float(text)
        return True
    except (TypeError, ValueError):
        return False


async def run(args):
    summary = {}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        await ask(ws, {"Command": "GetToolInfo"})
        tree = await ask(ws, {"Command": "GetMonitorData"})
        root = tree.get("Data")
        if isinstance(root, str):
            root = json.loads(root)
        uid = [p["uid"] for p in leaves(root) if p.get("reader") == "CPU" and p.get("feature") == "PKG_EWMA_POWER"][0]
        await ask(ws, {"Command": "RemoveFromMonitorList", "params": {"Args": "0"}})
        await ask(ws, {"Command": "AddToMonitorList", "params": {"Args": str(uid)}})
        for command, params in (("LoadWorkspace", {"Args": args.workspace + ",USERCHECKED"}),
                                ("GetLogHeaderServer", {}), ("StartLogging", {})):
            summary[command] = (await ask(ws, {"Command": command, "params": params}))["CommandStatus"]["Status"]

        reply = await ask(ws, {"Command": "AddParamToGraph1", "params": {"Args": f"{uid},1"}})
        summary["AddParamToGraph1"] = reply.get("Data")
        summary["StartGraph1"] = (await ask(ws, {"Command": "StartGraph1"}))["CommandStatus"]["Status"]
        pushes = []
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            try:
                message = await receive(ws, deadline)
            except asyncio.TimeoutError:
                break
            if live(message):
                pushes.append(message)
        summary["pushes"] = len(pushes)
        summary["pushedNumbers"] = all(e.get("Key") == uid for p in pushes for e in p["Data"]) and numbers_after_first(
            [e.get("Value") for p in pushes for e in p["Data"]])

        await ws.send(json.dumps({"Command": "GetGraphPoints", "params": {"Args": "1"}}))
        points = []
        deadline = time.monotonic() + 20
        while len(points) < 3:
            message = await receive(ws, deadline)
            if not live(message):
                points.append(message)
        summary["GetGraphPoints"] = points[0]["CommandStatus"]["Status"]
        summary["pointsTwice"] = points[1] == points[2]
        summary["points"] = len(points[1]["Data"]) if points[1] else 0
        summary["pointNumbers"] = bool(points[1]) and all(
            e["Key"] == str(uid) for e in points[1]["Data"]) and numbers_after_first([e["Value"] for e in points[1]["Data"]])

        await ws.send(json.dumps({"Command": "StopGraph1"}))
        stop = []
        while len(stop) < 3:
            message = await receive(ws, deadline)
            if not live(message):
                stop.append([message["Command"], message["CommandStatus"]["Status"]])
        summary["StopGraph1"] = stop
        summary["StopLogging"] = (await ask(ws, {"Command": "StopLogging"}))["CommandStatus"]["Status"]

        log = sorted(glob.glob(os.path.join(args.log_folder, args.log_name + "_*.csv")))[-1]
        summary["LoadGraph2File"] = (await ask(ws, {"Command": "LoadGraph2File", "params": {"Args": log}}))[
            "CommandStatus"]["Status"]
        summary["GetGraph2Details"] = (await ask(ws, {"Command": "GetGraph2Details"})).get("Data")
        summary["AddParamToGraph2"] = (await ask(ws, {"Command": "AddParamToGraph2", "params": {"Args": "1"}})).get(
            "Data")
        offline = (await ask(ws, {"Command": "StartGraph2"})).get("Data") or []
        summary["offlinePoints"] = len(offline)
        summary["offlineNumbers"] = all(p["Key"] == "1" for p in offline) and numbers_after_first(
            [p["Value"] for p in offline])
    print(json.dumps(summary), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--workspace", required=True)
    parser.add_argument("--log-folder", required=True)
    parser.add_argument("--log-name", default="twoleaves")
    parser.add_argument("--seconds", type=float, default=3, help="seconds the live graph runs")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
