"""Runs every script row the menus offer: connects to ws://127.0.0.1:<port>/echo, asks
"GetScriptData", walks the menus of "ScriptCommandSelected" (every workload test at its first offered
level, every choice of every drop-down control, the first value of every slider), and runs them as
scripts: a workload's start and its stop, a control group's settings and its reset. Prints one
line per row, "<row>\t<how it ended>" ("Success", "Failure: <its message>", "not run"), and one
per script, "script <its first row>\t<its closing status>". Every wait is bounded: "NOREPLY" when
nothing came in time."""
import argparse
import asyncio
import json
import sys

import websockets

ENDED = {"Execution Successful", "Execution Failed", "User Aborted"}
WAIT = 120


async def reply(ws, command):
    """The next message answering `command`, skipping pushes of other commands."""
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), timeout=WAIT))
        if message.get("Command") == command:
            return message


async def ask(ws, request):
    await ws.send(json.dumps(request))
    message = await reply(ws, request["Command"])
    if message["CommandStatus"]["Status"] != "Success":
        raise RuntimeError(f"{json.dumps(request)}: {message['CommandStatus']['Message']}")
    return message.get("Data")


def row(command, component="", arg1="", arg2="", arg3="", arg4=""):
    return {"Command": command, "Component": component, "Arg1": arg1, "Arg2": arg2, "Arg3": arg3, "Arg4": arg4}


async def choices(ws, partial):
    return await ask(ws, {"Command": "ScriptCommandSelected", "Args": partial})


def first(value):
    return value[0] if isinstance(value, list) else value


async def workload_scripts(ws):
    scripts = []
    components = (await choices(ws, row("Start Workload")))["Component"]
    for component in components:
        tests = (await choices(ws, row("Start Workload", component)))["Arg1"]
        for test in tests:
            offered = await choices(ws, row("Start Workload", component, test))
            ranges, levels = offered["Arg3"], offered["Arg4"]
            # "All Cores" leads every range menu; a test whose menu offers no level runs at 100.
            level = str(first(levels)) if levels else "100"
            start = row("Start Workload", component, test, first(ranges), first(ranges), level)
            stop = row("Stop Workload", component, test, first(ranges), first(ranges))
            name = f"{component} {test} at {level}"
            scripts.append([(name, start), (name + " stop", stop)])
    return scripts


async def control_actions(ws):
    """(component, group, control) -> the control's "Action", from the control view."""
    actions = {}
    for component in await ask(ws, {"Command": "GetControlData"}) or []:
        for group in component.get("DropDownList", []):
            for control in group.get("TableData", []):
                param = control.get("param") or {}
                actions[(component["Name"], group["Name"], control["Name"])] = param.get("Action")
    return actions


def processor_control(name):
    """A control of one processor ("CPU 11"): its group has one alike for every processor."""
    word, _, number = name.rpartition(" ")
    return word != "" and number.isdigit()


async def control_scripts(ws):
    """A script per control group: every choice of its drop-downs and the first value of its
    sliders, then the group's reset. Of a group of one control per processor, the first and the
    last processor's stand for the rest."""
    scripts = []
    actions = await control_actions(ws)
    components = (await choices(ws, row("Set Control")))["Component"]
    for component in components:
        groups = (await choices(ws, row("Set Control", component)))["Arg1"]
        for group in groups:
            controls = (await choices(ws, row("Set Control", component, group)))["Arg2"]
            if len(controls) > 2 and all(processor_control(c) for c in controls):
                controls = [controls[0], controls[-1]]
            rows = []
            for control in controls:
                values = (await choices(ws, row("Set Control", component, group, control)))["Arg3"]
                if not isinstance(values, list):
                    continue
                slider = actions.get((component, group, control)) == "Slider"
                for value in values[:1] if slider else values:
                    text = value if isinstance(value, str) else json.dumps(value)
                    if isinstance(value, float) and value.is_integer():
                        text = str(int(value))
                    rows.append((f"{component} / {group} / {control} = {text}",
                                 row("Set Control", component, group, control, text)))
            if rows:
                reset = row("Reset Control", component, group, controls[0])
                rows.append((f"{component} / {group} reset", reset))
                scripts.append(rows)
    return scripts


async def run_script(ws, named):
    """Runs the rows as one script; each row's name with how it ended: "Success", "Failure: <its
    message>" or "not run", and the script's closing status."""
    rows = [r for _, r in named]
    for r in rows:
        await ask(ws, {"Command": "ScriptAddRow", "Args": r})
    await ws.send(json.dumps({"Command": "ExecuteScripts"}))
    ended = ["not run"] * len(rows)
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), timeout=WAIT))
        command = message.get("Command")
        status = message.get("CommandStatus", {}).get("Status")
        if command == "ExecuteScripts" and status == "error":
            outcome = "refused: " + message["CommandStatus"]["Message"]
            break
        data = message.get("Data") if isinstance(message.get("Data"), dict) else {}
        if command == "ScriptCommandLineStatus" and data.get("Status") in ("Success", "Failure"):
            at = data.get("Index")
            if isinstance(at, int) and 0 <= at < len(rows):
                ended[at] = data["Status"] if data["Status"] == "Success" else "Failure: " + data.get("Message", "")
        if command == "ScriptStatus" and data.get("Status") in ENDED:
            outcome = data["Status"]
            break
    await ask(ws, {"Command": "ScriptRemoveRows", "Args": list(range(len(rows)))})
    for (name, _), how in zip(named, ended):
        print(f"{name}\t{how}", flush=True)
    print(f"script {named[0][0]}\t{outcome}", flush=True)


async def run(args):
    async with websockets.connect(f"ws://127.0.0.1:{args.port}/echo", max_size=None) as ws:
        await ask(ws, {"Command": "GetScriptData"})
        scripts = []
        if "workloads" in args.kinds:
            scripts += await workload_scripts(ws)
        if "controls" in args.kinds:
            scripts += await control_scripts(ws)
        for script in scripts:
            await run_script(ws, script)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("kinds", nargs="*", default=["workloads", "controls"])
    try:
        asyncio.run(run(parser.parse_args()))
    except asyncio.TimeoutError:
        print("NOREPLY", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
