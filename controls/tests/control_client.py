"""A user-interface stand-in for the control commands test: connects to ws://127.0.0.1:<port>/echo,
sends control commands, takes a register snapshot with the given tool after each, and prints one
JSON summary line: per step the reply's command, status, message and the leaves it asks about,
and the snapshots."""
import argparse
import asyncio
import json
import subprocess
import sys
import time

import websockets


async def reply_to(ws, timeout=60):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


def leaves(tree):
    """commandInfo (with the device for discrete graphics, the name for per-processor leaves) to
    the leaf's parameter."""
    out = {}
    if tree.get("Command") != "GetControlData" or not isinstance(tree.get("Data"), list):
        return out
    for component in tree["Data"]:
        for group in component.get("DropDownList") or []:
            for leaf in group.get("TableData") or []:
                param = leaf.get("param") or {}
                key = param.get("commandInfo", "?")
                if "deviceId" in param and key.startswith("dg_"):
                    key += "/" + str(param["deviceId"])
                elif leaf["Name"].startswith("CPU "):
                    key = group.get("controlInfo", "?") + "/" + leaf["Name"]
                out[key] = param
    return out


def snapshot(tool):
    done = subprocess.run([tool], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        return {"error": done.stderr + done.stdout}
    return json.loads(done.stdout)


async def run(args):
    steps = json.loads(args.steps)
    summary = {"snapshots": [snapshot(args.tool)], "steps": []}
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        for step in steps:
            started = time.monotonic()
            await ws.send(json.dumps(step["request"]) if isinstance(step["request"], dict) else step["request"])
            reply = await reply_to(ws)
            entry = {
                "Command": reply.get("Command"),
                "Status": (reply.get("CommandStatus") or {}).get("Status"),
                "Message": (reply.get("CommandStatus") or {}).get("Message"),
                "ms": round((time.monotonic() - started) * 1000, 1),
            }
            if entry["Status"] == "Failure":
                entry["Data"] = reply.get("Data")
            tree = leaves(reply)
            entry["leaves"] = {key: tree.get(key) for key in step.get("leaves", [])}
            entry["groups"] = sorted(group["Name"] for component in reply.get("Data") or []
                                     if isinstance(component, dict)
                                     for group in component.get("DropDownList") or [])
            summary["steps"].append(entry)
            summary["snapshots"].append(snapshot(args.tool))
    print(json.dumps(summary), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--tool", required=True)
    parser.add_argument("steps", help="JSON array of {request, leaves}")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
