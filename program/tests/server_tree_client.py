"""A user-interface stand-in for the server monitoring test: connects to ws://127.0.0.1:<port>/echo,
asks for the monitor tree and the common-information page and prints one JSON summary line: the
shape of the CPU and memory trees, the table header's keys, the number of static rows, and the
common-information groups with their first values."""
import argparse
import asyncio
import json
import sys
import time

import websockets


async def reply_to(ws, command, timeout):
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
        if message.get("Command") == command:
            return message


def data_of(reply):
    """A reply's data, which may come as JSON text."""
    data = reply.get("Data")
    return json.loads(data) if isinstance(data, str) else data


def shape(node):
    """A group's name with its leaf count and, below it, its children's shapes."""
    out = {"leaves": len(node["data"].get("Features") or [])}
    for child in node.get("children") or []:
        out[child["data"]["Name"]] = shape(child)
    return out


async def run(args):
    summary = {}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        await ws.send(json.dumps({"Command": "GetMonitorData"}))
        reply = await reply_to(ws, "GetMonitorData", 30)
        summary["GetMonitorData"] = reply["CommandStatus"]["Status"]
        tree = data_of(reply)
        summary["top"] = [list(element.keys())[0] for element in tree or []]
        for element in tree or []:
            for key, packages in element.items():
                summary[key] = {package["data"]["Name"]: shape(package) for package in packages or []}
        summary["TableHeader"] = sorted((reply.get("TableHeader") or {}).keys())
        summary["SystemData"] = len(reply.get("SystemData") or [])
        await ws.send(json.dumps({"Command": "GetCommonData"}))
        common = await reply_to(ws, "GetCommonData", 30)
        summary["GetCommonData"] = common["CommandStatus"]["Status"]
        data = data_of(common)
        summary["common"] = {
            plugin["pluginName"]: {
                info["Name"]: [entry["Key"] for entry in info.get("Value", []) if entry.get("type") == "Parent"]
                for info in plugin.get("Information", [])
            }
            for plugin in data or []
        }
    print(json.dumps(summary), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
