"""A user-interface stand-in for the logging test: connects to ws://127.0.0.1:<port>/echo, asks for
the tool information (the user's folders) and the monitor tree, selects the first leaf of each
given CPU feature (and nothing else), then for each given workspace loads its settings, prepares
a log, starts it, waits and stops it. Prints one JSON summary line; with --hold it prints the summary of the first
run as soon as logging has started and keeps the connection open."""
import argparse
import asyncio
import json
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


async def ask(ws, body, timeout=20):
    """Sends the request and returns the reply to its command (other messages are skipped)."""
    await ws.send(json.dumps(body))
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message.get("Command") == body["Command"]:
            return message


async def run(args):
    summary = {}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        summary["GetToolInfo"] = (await ask(ws, {"Command": "GetToolInfo"}))["CommandStatus"]["Status"]
        tree = await ask(ws, {"Command": "GetMonitorData"})
        root = tree.get("Data")
        if isinstance(root, str):
            root = json.loads(root)
        params = [p for p in leaves(root) if p.get("reader") == "CPU"]
        uids = []
        for feature in args.features.split(","):
            uids += [p["uid"] for p in params if p.get("feature") == feature][:1]
        summary["uids"] = uids
        # The tree's own marks are taken away (the root's uid 0 holds every leaf), then the two added.
        reply = await ask(ws, {"Command": "RemoveFromMonitorList", "params": {"Args": "0"}})
        summary["RemoveFromMonitorList"] = reply["CommandStatus"]["Status"]
        summary["AddToMonitorList"] = []
        for uid in uids:
            reply = await ask(ws, {"Command": "AddToMonitorList", "params": {"Args": str(uid)}})
            summary["AddToMonitorList"].append(reply["CommandStatus"]["Status"])
        summary["runs"] = []
        for workspace in args.workspaces.split(","):
            run = {}
            for command, params in (("LoadWorkspace", {"Args": workspace + ",USERCHECKED"}),
                                    ("GetLogHeaderServer", {}), ("StartLogging", {})):
                run[command] = (await ask(ws, {"Command": command, "params": params}))["CommandStatus"]["Status"]
            summary["runs"].append(run)
            if args.hold > 0:
                print(json.dumps(summary), flush=True)
                await asyncio.sleep(args.hold)
                return
            await asyncio.sleep(args.seconds)
            run["StopLogging"] = (await ask(ws, {"Command": "StopLogging"}))["CommandStatus"]["Status"]
    print(json.dumps(summary), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--features", default="PKG_EWMA_POWER,PKG_GT_POWER")
    parser.add_argument("--workspaces", required=True, help="workspace file names, comma-separated")
    parser.add_argument("--seconds", type=float, default=2, help="seconds each log runs")
    parser.add_argument("--hold", type=float, default=0, help="seconds to hold after the first start")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
