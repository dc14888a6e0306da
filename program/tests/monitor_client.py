"""A user-interface stand-in for the monitoring test: connects to ws://127.0.0.1:<port>/echo, asks
for the monitor tree and the common-information page (and, given --features, for the tree once
without its description file and once with it back), selects the package power and, when the tree has one, the first core's
frequency, starts the monitor view, takes pushes until two carry a number for the package power, stops the monitor, listens on for a while and prints one JSON summary line."""
import argparse
import asyncio
import json
import os
import sys
import time

import websockets


def leaves(node):
    if isinstance(node, dict):
        if isinstance(node.get("Param"), dict):
            yield node["Param"]
        for value in node.values():
            yield from leaves(value)
    elif isinstance(node, list):
        for value in node:
            yield from leaves(value)


def is_number(text):
    try:
        float(text)
        return True
    except (TypeError, ValueError):
        return False


async def reply_to(ws, command, timeout, pushes):
    """The reply to the command; pushes that come first are kept."""
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message.get("Command") == "StartMonitor" and isinstance(message.get("Data"), list):
            pushes.append(message["Data"])
            if command != "StartMonitor":
                continue
            continue
        if message.get("Command") == command:
            return message


async def run(args):
    summary = {}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        await ws.send(json.dumps({"Command": "GetMonitorData"}))
        tree = json.loads(await asyncio.wait_for(ws.recv(), 20))
        summary["GetMonitorData"] = tree["CommandStatus"]["Status"]
        root = tree.get("Data")
        if isinstance(root, str):
            root = json.loads(root)
        # A client tree is one root object in a list.
        first = root[0] if isinstance(root, list) and len(root) == 1 else None
        if isinstance(first, dict):
            summary["root"] = {key: first.get(key) for key in ("Header", "Name", "Index")}
            summary["readers"] = [node.get("Name") for node in first.get("Treelist", [])]
        await ws.send(json.dumps({"Command": "GetCommonData"}))
        summary["GetCommonData"] = (await reply_to(ws, "GetCommonData", 20, []))["CommandStatus"]["Status"]
        if args.features:
            # The tree is rebuilt from the description file at each request: without it the request
            # fails, and once it is back the next one succeeds.
            away = args.features + ".away"
            os.rename(args.features, away)
            try:
                await ws.send(json.dumps({"Command": "GetMonitorData"}))
                summary["withoutFile"] = (await reply_to(ws, "GetMonitorData", 20, []))["CommandStatus"]
            finally:
                os.rename(away, args.features)
            await ws.send(json.dumps({"Command": "GetMonitorData"}))
            summary["fileBack"] = (await reply_to(ws, "GetMonitorData", 20, []))["CommandStatus"]["Status"]
        params = list(leaves(root))
        uids = [p["uid"] for p in params if p.get("feature") == args.power]
        uids = uids[:1]
        uids += [p["uid"] for p in params if p.get("feature") == args.frequency and p.get("groupName") == "CPU0"][:1]
        summary["uids"] = uids
        pushes = []
        summary["AddToMonitorList"] = []
        for uid in uids:
            await ws.send(json.dumps({"Command": "AddToMonitorList", "params": {"Args": str(uid)}}))
            reply = await reply_to(ws, "AddToMonitorList", 20, pushes)
            summary["AddToMonitorList"].append(reply["CommandStatus"]["Status"])
        await ws.send(json.dumps({"Command": "StartMonitor"}))
        summary["StartMonitor"] = (await reply_to(ws, "StartMonitor", 20, pushes))["CommandStatus"]["Status"]
        await ws.send(json.dumps({"Command": "MonitorView"}))
        pushes.clear()
        numbered = 0
        summary["pushes"] = 0
        deadline = time.monotonic() + args.wait
        while numbered < 2 and time.monotonic() < deadline:
            try:
                message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            data = message.get("Data")
            summary["pushes"] += 1
            if message.get("Command") == "StartMonitor" and isinstance(data, list):
                values = {entry["Key"]: entry["Value"] for entry in data}
                # The package power must be a number; a core frequency the machine cannot read
                # answers "Invalid" and is only reported.
                if uids and is_number(values.get(uids[0])):
                    numbered += 1
                    if len(uids) > 1:
                        summary["frequencyReadable"] = is_number(values.get(uids[1]))
        summary["numberedPushes"] = numbered
        await ws.send(json.dumps({"Command": "StopMonitor"}))
        summary["StopMonitor"] = (await reply_to(ws, "StopMonitor", 20, []))["CommandStatus"]["Status"]
        after = 0
        deadline = time.monotonic() + args.quiet
        while time.monotonic() < deadline:
            try:
                await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
                after += 1
            except asyncio.TimeoutError:
                break
        summary["messagesAfterStop"] = after
    print(json.dumps(summary), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--power", default="PKG_EWMA_POWER")
    parser.add_argument("--frequency", default="CLIENT_CORE_FREQ")
    parser.add_argument("--wait", type=float, default=20, help="seconds to wait for two numbered pushes")
    parser.add_argument("--quiet", type=float, default=3, help="seconds to listen after the stop")
    parser.add_argument("--features", help="the running program's feature description, taken away once")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
