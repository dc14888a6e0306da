"""A client that sends every request of COMMANDS.md its mistyped forms, from one table.

Each row of the table is a request with one field to mistype; the forms are made per row from the
field's kind: a wrong JSON type, a fraction, -1, 2^63, 1e300, trailing text, an empty text and an
unknown name. Before and after each form the client reads back what a request may change (the
control tree, the settings, the alert list, the monitor and log selection, the running workers,
the held script, the tool information), and checks: a refusal names its reason and leaves every
read-back as it was; a success comes only for a form the row takes, and reads back what was asked.
Every request the page lists must have a row or stand in the list of requests that take no
argument. Prints one JSON line: the rows and forms it went through and every failure."""
import argparse
import asyncio
import copy
import hashlib
import json
import os
import re
import sys
import time

import websockets

# Requests that read no argument: there is nothing to mistype, and any "params" they get is left
# unread.
NO_ARGUMENT = {
    "GetCommonData": "reads the machine, takes no argument",
    "GetMonitorData": "builds the tree, takes no argument",
    "StartMonitor": "starts the readers, takes no argument",
    "StopMonitor": "stops the pushes, takes no argument",
    "MonitorView": "answers nothing and takes no argument",
    "OtherView": "answers nothing and takes no argument",
    "AddParamToLog": "kept for older clients: takes any request and changes nothing",
    "RemoveParamFromLog": "kept for older clients: takes any request and changes nothing",
    "GetLogHeaderServer": "prepares the log file, takes no argument",
    "StartLogging": "starts the prepared log, takes no argument",
    "StopLogging": "stops the log, takes no argument",
    "GetAlertFileName": "reads the report's name, takes no argument",
    "LoadAlertsData": "reads the alert list, takes no argument",
    "StartAlert": "its \"Args\" is required but its content unused: no form of it is wrong",
    "StopAlert": "stops the alerts, takes no argument",
    "StartGraph1": "starts the live graph, takes no argument",
    "StartGraph2": "reads the loaded file, takes no argument",
    "StopGraph1": "stops the live graph, takes no argument",
    "StopGraph2": "answers nothing and takes no argument",
    "GetGraph2Details": "reads the loaded file, takes no argument",
    "GetWorkLoadData": "reads the catalogue, takes no argument",
    "GetControlData": "reads the control tree, takes no argument",
    "ResetAllControl": "puts the controls back, takes no argument",
    "GetScriptData": "reads the row commands, takes no argument",
    "LoadScripts": "answers nothing and takes no argument",
    "ExecuteScripts": "runs the held script, takes no argument",
    "StopScripts": "stops the run, takes no argument",
    "GetSolverData": "answers nothing and takes no argument",
    "StartSolver": "answers nothing and takes no argument",
    "StopSolver": "answers nothing and takes no argument",
    "GetToolInfo": "reads the folders, takes no argument",
    "GetTargetInfo": "reads the build and machine, takes no argument",
    "GetSettings": "reads the settings, takes no argument",
    "GetComponentList": "reads a shipped file, takes no argument",
    "IsVornTargetService": "a fixed answer, takes no argument",
    "IsKeshHostService": "a fixed answer, takes no argument",
    "GetFavConnList": "a fixed answer, takes no argument",
    "ChangeConnection": "a fixed answer, takes no argument",
    "ValidateGUID": "a fixed answer, takes no argument",
    "SetAppEventProperties": "a fixed answer, takes no argument",
    "GetKeshFeatures": "a fixed answer, takes no argument",
    "getKeshFeaturesStatus": "a fixed answer, takes no argument",
    "LoadCustomViewData": "a fixed answer, takes no argument",
    "GetComponentData": "a fixed answer, takes no argument",
    "GetUpdatedControlData": "a fixed answer, takes no argument",
    "GetSupportedOfflineAnalysisList": "a fixed answer, takes no argument",
    "GetGraphData": "a fixed answer, takes no argument",
}

WRONG_TYPES = [None, True, {}, []]
NUMBERS = [1.5, -1, 2 ** 63, 1e300]
TEXTS = ["1.5", "-1", "9223372036854775808", "1e300", "5x", "", "nosuch"]


def forms(kind):
    """The mistyped forms of a field: "number" a JSON number, "text" a JSON text, "part" a piece of
    a text joined with others (only texts fit there); a list is the forms themselves."""
    if isinstance(kind, list):
        return kind
    if kind == "number":
        return WRONG_TYPES + ["5"] + NUMBERS + ["5x", "", "nosuch"]
    if kind == "text":
        return WRONG_TYPES + [5] + NUMBERS + TEXTS
    return TEXTS


def shown(value):
    return json.dumps(value)


def shorten(text, size=300):
    return text if len(text) <= size else text[:size] + "…(" + str(len(text)) + " characters)"


def texts(value):
    return isinstance(value, str)


def empty_text(c, value):
    return value == ""


def named_texts(value):
    return isinstance(value, str) and value != ""


SETTINGS = {"LogFileTypeSelected": "csv", "FileOptionSelected": "Create New With Time Stamp",
            "LogFileName": "VornLog", "PollingInterval": 250, "RefreshInterval": 100, "LogStaticData": 0,
            "ResetAll": "No"}
DELAY_ROW = {"Command": "Delay", "Component": "", "Arg1": "1-Sec", "Arg2": "", "Arg3": "", "Arg4": ""}
WORKLOAD_ROW = {"Command": "Start Workload", "Component": "CPU", "Arg1": "AVX2", "Arg2": "All Cores",
                "Arg3": "All Cores", "Arg4": "100"}


def with_member(base, key, value):
    out = copy.deepcopy(base)
    out[key] = value
    return out


def settings(key, value):
    return {"Command": "SetSettings", "params": {"Args": with_member(SETTINGS, key, value)}}


def script_row(command, key, value, row=WORKLOAD_ROW):
    return {"Command": command, "Args": with_member(row, key, value)}


def cpu_start(key, value, c):
    entry = {"workload": "CPU", "core-test": c["cpu_test"], "pkg-range": [0], "core-range": [0, 1],
             "pwr-level": 100, "workload-str": "table"}
    entry[key] = value
    return {"Command": "StartWorkload", "params": [entry]}


def mem_start(key, value, c):
    entry = {"workload": "MEM", "core-test": "Memory Read", "pkg-range": [0], "core-range": [0],
             "pwr-level": 64, "workload-str": "table"}
    entry[key] = value
    return {"Command": "StartWorkload", "params": [entry]}


def cpu_entry(c, test, cores, name):
    return {"workload": "CPU", "core-test": test, "pkg-range": [0], "core-range": cores, "pwr-level": 100,
            "workload-str": name}


def mem_entry(test, name):
    return {"workload": "MEM", "core-test": test, "pkg-range": [0], "core-range": [0], "pwr-level": 64,
            "workload-str": name}


def both_of_kind(first, second, kind):
    return f"entries {first} and {second} are both of kind {kind}; a start runs one entry of each kind"


# Starts with two entries of one kind, and the refusal each gets.
SAME_KIND = {
    "CPU test and AVX1": (lambda c: [cpu_entry(c, c["cpu_test"], [0, 1], "a"), cpu_entry(c, "AVX1", [2, 3], "b")],
                          both_of_kind(1, 2, "CPU")),
    "CPU test twice on other cores": (lambda c: [cpu_entry(c, c["cpu_test"], [0, 1], "a"),
                                                 cpu_entry(c, c["cpu_test"], [2, 3], "b")], both_of_kind(1, 2, "CPU")),
    "Memory Read and Memory Write": (lambda c: [mem_entry("Memory Read", "a"), mem_entry("Memory Write", "b")],
                                     both_of_kind(1, 2, "MEM")),
    "CPU, MEM, CPU": (lambda c: [cpu_entry(c, c["cpu_test"], [0, 1], "a"), mem_entry("Memory Read", "m"),
                                 cpu_entry(c, c["cpu_test"], [2, 3], "b")], both_of_kind(1, 3, "CPU")),
}


def control(name, test, level, key=None, value=None):
    element = {"test": test, "level": level}
    if key is not None:
        element[key] = value
    return {"Command": "StartControl", "params": [{"control": name, "set_level": [element]}]}


def args(command, value):
    return {"Command": command, "params": {"Args": value}}


class Row:
    """One request and the field it mistypes. `build(c, value)` makes the request (or its text, for
    one that JSON here cannot hold); `kind` names the forms, or is the list of them; `reads` the
    read-backs beyond the ones every row compares; `takes(c, value)` whether the form is a request
    the system takes, and `check(v, c, value, reply, before, after)` what its success reads back
    (None: nothing changes), `undo(v, c, value)` what puts it back; `reason(c, value)` a text the
    refusal's message holds (None: any reason); `replies` the commands a reply may name."""

    def __init__(self, request, field, kind, build, reads=(), takes=None, check=None, undo=None, reason=None,
                 replies=()):
        self.request, self.field, self.kind, self.build = request, field, kind, build
        self.reads, self.takes, self.check, self.undo = set(reads), takes, check, undo
        self.reason, self.replies = reason, set(replies)


async def monitor_added(v, c, value, reply, before, after):
    keys = after["monitor"]
    if not isinstance(keys, list) or c["uid2"] not in keys or not set(before["monitor"]) <= set(keys):
        return f"the monitor pushes {shorten(shown(keys))}, not {shown(before['monitor'])} with {c['uid2']}"
    return None


async def saved_script_exists(v, c, value, reply, before, after):
    path = os.path.join(c["ScriptFilePath"], value)
    return None if os.path.isfile(path) else f"no file {path} was saved"


async def remove_saved_script(v, c, value):
    path = os.path.join(c["ScriptFilePath"], value)
    if os.path.isfile(path):
        os.remove(path)


async def files_key_is_kind(v, c, value, reply, before, after):
    data = reply.get("Data")
    if not isinstance(data, dict) or data.get("Key") != value:
        return f"the answer's Data is {shorten(shown(data))}, not Key {shown(value)}"
    return None


async def settings_name(v, c, value, reply, before, after):
    rows = {row.get("Key"): row.get("Value") for row in after["settings"]}
    if rows.get("LogFileName") != value:
        return f"GetSettings reads LogFileName {shown(rows.get('LogFileName'))}, not {shown(value)}"
    return None


async def memory_runs(v, c, value, reply, before, after):
    data = reply.get("Data")
    params = data.get("params") if isinstance(data, dict) else None
    if not isinstance(params, dict) or params.get("workload-str") != value or params.get("status") != "Running":
        return f"the answer's Data is {shorten(shown(data))}, not Running as {shown(value)}"
    if not any(name == "membw_stress" for name, _ in after["workloads"]):
        return f"no membw_stress runs after the start: {shown(after['workloads'])}"
    return None


async def stop_memory(v, c, value):
    await v.ask({"Command": "StopWorkload", "params": [{"workload": "MEM", "core-test": "Memory Read"}]})


async def ungraph(v, c, value):
    await v.ask(args("RemoveParamFromGraph1", str(c["uid"])))


def args_row(request, reads=(), **checks):
    """A row that mistypes the whole "Args" of "params"."""
    return Row(request, "Args", "text", lambda c, x: args(request, x), reads, **checks)


def params_rows(rows):
    """For each request that reads "params"."Args", a row that mistypes "params" itself (no "Args")."""
    found = {}
    for row in rows:
        if row.field == "Args" and row.build(None, "x").get("params") == {"Args": "x"}:
            found.setdefault(row.request, row.reads)
    return [Row(name, "params", "text", lambda c, x, name=name: {"Command": name, "params": x}, reads)
            for name, reads in found.items()]


def table():
    """The table: one row per request and mistyped field."""
    rows = [
        # Monitor and log selections.
        args_row("AddToMonitorList", {"monitor"}, takes=lambda c, x: x == []),
        # An element may be a uid as a number too.
        Row("AddToMonitorList", "Args[1]", "text", lambda c, x: args("AddToMonitorList", [str(c["uid2"]), x]),
            {"monitor"}, takes=lambda c, x: x == 5, check=monitor_added),
        args_row("RemoveFromMonitorList", {"monitor"}),
        # Alerts.
        args_row("GetParamType"),
        args_row("AddToAlertList"),
        Row("AddToAlertList", "level", "part",
            lambda c, x: args("AddToAlertList", f"({c['name']}>80),{x},(${c['uid']}$>80)")),
        Row("AddToAlertList", "expression with uids", "part",
            lambda c, x: args("AddToAlertList", f"({c['name']}>80),1,{x}")),
        args_row("RemoveFromAlertList"),
        Row("RemoveFromAlertList", "uid", "part",
            lambda c, x: args("RemoveFromAlertList", f"{x},{c['alert_row']}")),
        Row("RemoveFromAlertList", "row index", "part",
            lambda c, x: args("RemoveFromAlertList", f"{c['uid']},{x}")),
        args_row("UpdateAlertList"),
        Row("UpdateAlertList", "level", "part",
            lambda c, x: args("UpdateAlertList", f"({c['name']}>95),{x},(${c['uid']}$>95),{c['alert_row']}")),
        Row("UpdateAlertList", "expression with uids", "part",
            lambda c, x: args("UpdateAlertList", f"({c['name']}>95),2,{x},{c['alert_row']}")),
        Row("UpdateAlertList", "row index", "part",
            lambda c, x: args("UpdateAlertList", f"({c['name']}>95),2,(${c['uid']}$>95),{x}")),
        # Graphs.
        args_row("AddParamToGraph1"),
        Row("AddParamToGraph1", "uid", "part", lambda c, x: args("AddParamToGraph1", f"{x},1")),
        # A direction is any whole number the page draws with; -1 is one.
        Row("AddParamToGraph1", "direction", "part", lambda c, x: args("AddParamToGraph1", f"{c['uid']},{x}"),
            takes=lambda c, x: x == "-1", undo=ungraph),
        # -1 is the column of the loaded log's relative time.
        args_row("AddParamToGraph2", takes=lambda c, x: x == "-1"),
        args_row("RemoveParamFromGraph1"),
        # A list may end with one ",": "5," is "5".
        Row("RemoveParamFromGraph1", "second uid", "part",
            lambda c, x: args("RemoveParamFromGraph1", f"{c['uid']},{x}"), takes=lambda c, x: x == ""),
        args_row("RemoveParamFromGraph2"),
        args_row("GetGraphPoints"),
        args_row("LoadGraph2File"),
        # Workloads.
        Row("StartWorkload", "params", "text", lambda c, x: {"Command": "StartWorkload", "params": x}),
        Row("StartWorkload", "workload", "text", lambda c, x: cpu_start("workload", x, c)),
        Row("StartWorkload", "core-test", "text", lambda c, x: cpu_start("core-test", x, c)),
        Row("StartWorkload", "pwr-level", "number", lambda c, x: cpu_start("pwr-level", x, c)),
        Row("StartWorkload", "pkg-range[0]", "number", lambda c, x: cpu_start("pkg-range", [x], c)),
        Row("StartWorkload", "core-range[1]", "number", lambda c, x: cpu_start("core-range", [0, x], c)),
        Row("StartWorkload", "MEM pwr-level", "number", lambda c, x: mem_start("pwr-level", x, c)),
        Row("StartWorkload", "MEM workload-str", "text", lambda c, x: mem_start("workload-str", x, c),
            takes=lambda c, x: texts(x), check=memory_runs, undo=stop_memory),
        # One bad entry beside a good one: nothing of the request starts.
        Row("StartWorkload", "second entry MEM pwr-level", "number",
            lambda c, x: {"Command": "StartWorkload",
                          "params": cpu_start("pwr-level", 100, c)["params"] + mem_start("pwr-level", x, c)["params"]}),
        # A start takes one entry of each kind.
        Row("StartWorkload", "two entries of one kind", list(SAME_KIND),
            lambda c, x: {"Command": "StartWorkload", "params": SAME_KIND[x][0](c)},
            reason=lambda c, x: SAME_KIND[x][1]),
        Row("StopWorkload", "params", "text", lambda c, x: {"Command": "StopWorkload", "params": x}),
        Row("StopWorkload", "workload", "text",
            lambda c, x: {"Command": "StopWorkload", "params": [{"workload": x, "core-test": "AVX2"}]}),
        Row("StopWorkload", "CPU workload-str", "text",
            lambda c, x: {"Command": "StopWorkload",
                          "params": [{"workload": "CPU", "core-test": c["cpu_test"], "workload-str": x}]}),
        Row("StopWorkload", "MEM core-test", "text",
            lambda c, x: {"Command": "StopWorkload", "params": [{"workload": "MEM", "core-test": x}]},
            takes=lambda c, x: texts(x)),
        # Controls.
        # No "params" (null) or none in the list changes nothing and answers the tree.
        Row("StartControl", "params", "text", lambda c, x: {"Command": "StartControl", "params": x},
            takes=lambda c, x: x is None or x == []),
        Row("StartControl", "control", "text", lambda c, x: control(x, "core_0", 12.5)),
        Row("StartControl", "clock modulation test", "text", lambda c, x: control("cpu_od_clk_mod", x, 12.5)),
        Row("StartControl", "package test", "text", lambda c, x: control("cpu_package", x, 50)),
        # The level of each group's first and last leaf: rows made from the machine's control tree.
        Row("StartControl", "card deviceId", "number",
            lambda c, x: control("dg_gfx", "dg_pl1_power", 35, "deviceId", x)),
        # Scripts.
        # An empty field is answered with its choices.
        Row("ScriptCommandSelected", "Command", "text",
            lambda c, x: script_row("ScriptCommandSelected", "Command", x, with_member(DELAY_ROW, "Arg1", ""))),
        Row("ScriptComponentSelected", "Component", "text",
            lambda c, x: script_row("ScriptComponentSelected", "Component", x,
                                    {"Command": "Start Workload", "Component": "", "Arg1": "", "Arg2": "",
                                     "Arg3": "", "Arg4": ""}), takes=empty_text),
        Row("ScriptArg1Selected", "Arg1", "text",
            lambda c, x: script_row("ScriptArg1Selected", "Arg1", x,
                                    with_member(with_member(with_member(WORKLOAD_ROW, "Arg2", ""), "Arg3", ""),
                                                "Arg4", "")), takes=empty_text),
        Row("ScriptArg2Selected", "Arg2", "text",
            lambda c, x: script_row("ScriptArg2Selected", "Arg2", x,
                                    with_member(with_member(WORKLOAD_ROW, "Arg3", ""), "Arg4", "")), takes=empty_text),
        Row("ScriptArg3Selected", "Arg3", "text",
            lambda c, x: script_row("ScriptArg3Selected", "Arg3", x, with_member(WORKLOAD_ROW, "Arg4", "")),
            takes=empty_text),
        Row("ScriptArg4Selected", "Arg4", "text", lambda c, x: script_row("ScriptArg4Selected", "Arg4", x),
            takes=empty_text),
        Row("ScriptAddRow", "Args", "text", lambda c, x: {"Command": "ScriptAddRow", "Args": x}),
        # A row is taken only with the choices its menus offer: none of these is a delay.
        Row("ScriptAddRow", "Arg1", "text", lambda c, x: script_row("ScriptAddRow", "Arg1", x, DELAY_ROW)),
        Row("ScriptRemoveRows", "Args", "text", lambda c, x: {"Command": "ScriptRemoveRows", "Args": x},
            takes=lambda c, x: x == []),
        Row("ScriptRemoveRows", "Args[0]", "number", lambda c, x: {"Command": "ScriptRemoveRows", "Args": [x]}),
        Row("ScriptRowsDragAndDrop", "previousIndex", "number",
            lambda c, x: {"Command": "ScriptRowsDragAndDrop", "Args": {"previousIndex": x, "currentIndex": 0}}),
        Row("ScriptRowsDragAndDrop", "currentIndex", "number",
            lambda c, x: {"Command": "ScriptRowsDragAndDrop", "Args": {"previousIndex": 1, "currentIndex": x}}),
        # A file of a plain name the folder lists (".json") is saved there.
        Row("SaveScript", "Args", "text", lambda c, x: {"Command": "SaveScript", "Args": x},
            takes=lambda c, x: named_texts(x) and x.strip() == x and x.lower().endswith(".json"),
            check=saved_script_exists, undo=remove_saved_script),
        Row("LoadScript", "Args", "text", lambda c, x: {"Command": "LoadScript", "Args": x}),
        # Workspace.
        args_row("SaveWorkspace"),
        args_row("LoadWorkspace", {"monitor"}),
        # A trailing comma ends the list: it names no further part and the load is taken.
        Row("LoadWorkspace", "part", "part",
            lambda c, x: args("LoadWorkspace", f"{c['workspace']},MONITORCHECKED,{x}"), {"monitor"},
            takes=lambda c, x: x == ""),
        # General.
        args_row("SetSettings"),
        Row("SetSettings", "LogFileTypeSelected", "text", lambda c, x: settings("LogFileTypeSelected", x)),
        Row("SetSettings", "FileOptionSelected", "text", lambda c, x: settings("FileOptionSelected", x)),
        Row("SetSettings", "LogFileName", "text", lambda c, x: settings("LogFileName", x),
            takes=lambda c, x: named_texts(x) and re.fullmatch(r"[A-Za-z0-9.\-]+", x) is not None,
            check=settings_name),
        Row("SetSettings", "PollingInterval", "number", lambda c, x: settings("PollingInterval", x)),
        Row("SetSettings", "RefreshInterval", "number", lambda c, x: settings("RefreshInterval", x)),
        Row("SetSettings", "LogStaticData", "number", lambda c, x: settings("LogStaticData", x)),
        Row("SetSettings", "ResetAll", "text", lambda c, x: settings("ResetAll", x)),
        args_row("GetFilesInDir"),
        Row("GetFilesInDir", "folder", "part", lambda c, x: args("GetFilesInDir", f"{x},log")),
        # The kind is not checked: it only comes back as "Key".
        Row("GetFilesInDir", "kind", "part", lambda c, x: args("GetFilesInDir", f"{c['LogPath']},{x}"),
            takes=lambda c, x: True, check=files_key_is_kind),
        # Any number of 32 bits is a telemetry choice; nothing reads it back.
        Row("TelemetrySettings", "Args", "number", lambda c, x: args("TelemetrySettings", x),
            takes=lambda c, x: x == -1),
    ]
    return rows + params_rows(rows)


def offered(param, level):
    """Whether a leaf offers the level: a slider's "Min" to "Max" in steps of "Stepsize", a drop-down's
    values, or the index of one of its texts."""
    if isinstance(level, bool) or not isinstance(level, (int, float)):
        return False
    if param.get("Action") == "Slider":
        low, high, step = param.get("Min"), param.get("Max"), param.get("Stepsize") or 0
        if not low <= level <= high:
            return False
        return step <= 0 or abs((level - low) / step - round((level - low) / step)) < 1e-9
    values = param.get("DropDownValue", [])
    if values and all(isinstance(value, str) for value in values):
        return level in range(len(values))
    return level in values


def leaf_of(tree, name, test, device):
    for component in tree if isinstance(tree, list) else []:
        for group in component.get("DropDownList", []):
            for leaf in group.get("TableData", []):
                param = leaf.get("param", {})
                if group.get("controlInfo") == name and param.get("commandInfo") == test and \
                        param.get("deviceId") == device:
                    return param
    return {}


def control_set(name, test, device):
    """The check of a level the leaf offers: the leaf reads it back."""
    async def check(v, c, value, reply, before, after):
        param = leaf_of(after["controls"], name, test, device)
        values = param.get("DropDownValue", [])
        wanted = values[value] if values and all(isinstance(x, str) for x in values) else value
        if param.get("currentLevel") != wanted:
            return f"the leaf reads {shown(param.get('currentLevel'))}, not {shown(wanted)}"
        return None
    return check


def control_rows(tree):
    """A row for the level of the first and the last leaf of every group of the control tree."""
    rows = []
    for component in tree if isinstance(tree, list) else []:
        for group in component.get("DropDownList", []):
            leaves = [leaf.get("param", {}) for leaf in group.get("TableData", [])]
            for param in {id(p): p for p in leaves[:1] + leaves[-1:]}.values():
                name, test = group.get("controlInfo"), param.get("commandInfo")
                device = param.get("deviceId")
                field = f"{name} {test}" + ("" if device is None else f" of card {device}") + " level"
                rows.append(Row("StartControl", field, "number",
                                lambda c, x, name=name, test=test, device=device:
                                control(name, test, x, *(() if device is None else ("deviceId", device))),
                                takes=lambda c, x, param=param: offered(param, x),
                                check=control_set(name, test, device)))
    return rows


def other_level(param):
    """A level the leaf offers other than the one it reads, or None."""
    current = param.get("currentLevel")
    if param.get("Action") == "Slider":
        low, high, step = param.get("Min"), param.get("Max"), param.get("Stepsize") or 1
        candidates = [low, low + step, high] if isinstance(low, (int, float)) and isinstance(high, (int, float)) else []
        return next((x for x in candidates if x != current and offered(param, x)), None)
    values = param.get("DropDownValue", [])
    if values and all(isinstance(value, str) for value in values):
        return next((i for i, value in enumerate(values) if value != current), None)
    return next((value for value in values if value != current and offered(param, value)), None)


def element(name, param, level):
    """A "set_level" element for the leaf, its card's "deviceId" with it."""
    out = {"test": param.get("commandInfo"), "level": level}
    if param.get("deviceId") is not None:
        out["deviceId"] = param["deviceId"]
    return out


def place_of(entry, name, at, test):
    return f"(params[{entry}] {json.dumps(name)}, set_level[{at}] {json.dumps(test)})"


def level_refused(where):
    """A level that is a number is refused with its place; anything else is of the wrong format."""
    def reason(c, x):
        if isinstance(x, (int, float)) and not isinstance(x, bool):
            return where
        return "received message in wrong format"
    return reason


def several_entry_rows(tree):
    """Requests of several controls whose last element is bad: the refusal names it, and the good
    elements before it are not written."""
    groups = []
    for component in tree if isinstance(tree, list) else []:
        for group in component.get("DropDownList", []):
            leaves = [leaf.get("param", {}) for leaf in group.get("TableData", [])]
            if leaves:
                groups.append((group.get("controlInfo"), leaves))
    settable = [(name, leaves) for name, leaves in groups if other_level(leaves[0]) is not None]
    rows = []
    # Two elements of one group, the second bad; the package limits where the machine has them.
    pairs = [(name, leaves) for name, leaves in settable if len(leaves) >= 2 and
             not any(offered(leaves[-1], x) for x in NUMBERS)]
    pairs.sort(key=lambda pair: pair[0] != "cpu_package")
    if pairs:
        name, leaves = pairs[0]
        first, last = leaves[0], leaves[-1]
        rows.append(Row("StartControl", f"{name} second set_level level", "number",
                        lambda c, x, name=name, first=first, last=last: {"Command": "StartControl", "params": [
                            {"control": name, "set_level": [element(name, first, other_level(first)),
                                                            element(name, last, x)]}]},
                        reason=level_refused(place_of(0, name, 1, last.get("commandInfo")))))
    # Three controls, the last one's level bad.
    if len(settable) >= 3:
        (one, one_leaves), (two, two_leaves) = settable[0], settable[1]
        three, three_leaves = next(((n, ls) for n, ls in settable[2:] if not any(offered(ls[-1], x) for x in NUMBERS)),
                                   settable[2])
        last = three_leaves[-1]
        rows.append(Row("StartControl", f"{three} level after {one} and {two}", "number",
                        lambda c, x, last=last: {"Command": "StartControl", "params": [
                            {"control": one, "set_level": [element(one, one_leaves[0], other_level(one_leaves[0]))]},
                            {"control": two, "set_level": [element(two, two_leaves[0], other_level(two_leaves[0]))]},
                            {"control": three, "set_level": [element(three, last, x)]}]},
                        reason=level_refused(place_of(2, three, 0, last.get("commandInfo")))))
    # Turbo for two processors, the second named wrong.
    turbo = next((leaves for name, leaves in settable if name == "cpu_turbo"), None)
    if turbo:
        rows.append(Row("StartControl", "cpu_turbo second core name", "text",
                        lambda c, x: {"Command": "StartControl", "params": [
                            {"control": "cpu_turbo", "set_level": [element("cpu_turbo", turbo[0], other_level(turbo[0])),
                                                                   {"test": x, "level": 1}]}]},
                        reason=lambda c, x: "Wrong Core Name " + place_of(0, "cpu_turbo", 1, x)
                        if isinstance(x, str) else "received message in wrong format"))
    return rows


ALL_PARTS = "USERCHECKED,MONITORCHECKED,GRAPHCHECKED,ALERTSCHECKED"
# A file that is no document of its kind, as it stands.
NOT_A_DOCUMENT = ['{"foo":1}', "[]", '"hello"', "5", "null", "", "not json", '{"VornWorkSpace":5}',
                  '{"VornWorkSpace":[]}', '{"VornWorkSpace":', '{"Data":5}', '{"Data":{}}', '{"Data":[5]}',
                  '{"Data":[{}]}', '{"Data":[[]]}', '{"Rows":[]}']
# A member of each JSON type, and the type it is.
EACH_TYPE = [(None, "null"), (True, "bool"), (5, "number"), ("7", "text"), ([1], "array"), ({}, "object")]


def type_of(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return {str: "text", list: "array", dict: "object"}[type(value)]


def place_text(path):
    return "".join(f"[{key}]" if isinstance(key, int) else ("." if i else "") + json.dumps(key)
                   for i, key in enumerate(path))


def members(value, path=()):
    """Every member of a document with its path: an object's by name, an array's first element."""
    found = []
    if isinstance(value, dict):
        for key, inner in value.items():
            found.append((path + (key,), inner))
            found += members(inner, path + (key,))
    elif isinstance(value, list) and value:
        found.append((path + (0,), value[0]))
        found += members(value[0], path + (0,))
    return found


def replaced(document, path, value):
    out = copy.deepcopy(document)
    inner = out
    for key in path[:-1]:
        inner = inner[key]
    inner[path[-1]] = value
    return out


def wrong_members(document, skip):
    """Files of the document with one member of another type each, the types taken in turn so that
    every type stands in every kind of member: label and text."""
    found = {}
    turn = 0
    named = set()  # the lists by value name (monitored, graphed) whose first member stands for all
    for path, value in members(document):
        if skip(path):
            continue
        if len(path) >= 2 and path[-2] in ("MONITORCHECKED", "GRAPHCHECKED"):
            if path[-2] in named:
                continue
            named.add(path[-2])
        others = [wrong for wrong, kind in EACH_TYPE if kind != type_of(value)]
        wrong = others[turn % len(others)]
        turn += 1
        found[f"{place_text(path)} {json.dumps(wrong)}"] = json.dumps(replaced(document, path, wrong))
    return found


def write_form(c, key, text):
    with open(c[key], "w", encoding="utf-8") as f:
        f.write(text)


def file_row(request, field, files, reads, build):
    """A row whose forms are files, by label: each is written to the table's form file of its
    folder before the request is sent."""
    key = "ws_form" if request == "LoadWorkspace" else "script_form"
    return Row(request, field, list(files), lambda c, x: (write_form(c, key, files[x]), build(c))[1], reads)


def file_rows(c):
    """Files that are not what their request reads, and files Vorn saved with one member of another
    type: each refused, with nothing applied and nothing on disk changed."""
    saved_script = c["documents"]["script"]
    saved_workspace = c["documents"]["workspace"]
    others = {text: text for text in NOT_A_DOCUMENT}
    ws_files = dict(others, **{"a saved script": json.dumps(saved_script)})
    # A saved alert condition whose expression or level cannot be read is kept, left out with its
    # reason: the load is taken, so it is no form here. Nor is a monitor list of none, which a save
    # writes as null.
    ws_members = wrong_members(saved_workspace, lambda path: path[-1] in ("exp", "lvl") or
                               path == ("VornWorkSpace", "MONITORCHECKED"))
    log = ("VornWorkSpace", "USERCHECKED", "LogSettings", "log")
    ws_members.update({
        '"fileOption" "Maybe"': json.dumps(replaced(saved_workspace, log + ("fileOption",), "Maybe")),
        '"syncPeriod" -1': json.dumps(replaced(saved_workspace, log + ("syncPeriod",), -1)),
        "a member a save never writes": json.dumps(replaced(saved_workspace, ("VornWorkSpace", "Bogus"), 1)),
    })
    script_files = dict(others, **{"a saved workspace": json.dumps(saved_workspace),
                                   'rows under "Rows"': json.dumps({"Rows": saved_script.get("Data")})})
    script_members = wrong_members(saved_script, lambda path: False)

    def load_workspace(c):
        return args("LoadWorkspace", f"{c['ws_form']},{ALL_PARTS}")

    def load_script(c):
        return {"Command": "LoadScript", "Args": os.path.basename(c["script_form"])}
    return [file_row("LoadWorkspace", "file that is no workspace", ws_files, {"disk"}, load_workspace),
            file_row("LoadWorkspace", "saved file with a member of another type", ws_members, {"disk"},
                     load_workspace),
            file_row("LoadScript", "file that is no script", script_files, {"disk"}, load_script),
            file_row("LoadScript", "saved file with a member of another type", script_members, {"disk"},
                     load_script)]


def deep(levels):
    return "[" * levels + "]" * levels


async def deep_alert_held(v, c, value, reply, before, after):
    wanted = "(" * value + f"${c['uid']}$>80" + ")" * value
    if not any(isinstance(a, dict) and a.get("AlertExpressionwithuid") == wanted for a in after["alerts"] or []):
        return f"the alert list reads {shorten(shown(after['alerts']))}, without {wanted}"
    return None


# Requests nested deeper than any reader descends, as the text sent.
DEEP_REQUESTS = {
    "StartControl params 100000 deep": lambda: '{"Command":"StartControl","params":' + deep(100000) + "}",
    "a request 1000000 deep": lambda: deep(1000000),
    "SetSettings Args 100000 deep": lambda: '{"Command":"SetSettings","params":{"Args":' + deep(100000) + "}}",
}
DEEP_FILES = {
    "workspace settings 100000 deep": '{"VornWorkSpace":{"Version":1.0,"USERCHECKED":' + deep(100000) + "}}",
    "workspace 1000000 deep": deep(1000000),
    "script row 100000 deep": '{"Data":[' + deep(100000) + "]}",
    "script 1000000 deep": deep(1000000),
}


def depth_rows():
    """Expressions, requests and files nested very deep: refused, and Vorn answers on."""
    return [
        # A few parentheses are an expression like any other.
        Row("AddToAlertList", "expression depth", [8, 100000, 1000000],
            lambda c, x: args("AddToAlertList", f"{'(' * x}{c['name']}>80{')' * x},1,{'(' * x}${c['uid']}$>80{')' * x}"),
            takes=lambda c, x: x == 8, check=deep_alert_held),
        Row("StartControl", "request depth", list(DEEP_REQUESTS), lambda c, x: DEEP_REQUESTS[x](), replies={""},
            reason=lambda c, x: "received message in wrong format"),
        Row("LoadWorkspace", "file depth", [x for x in DEEP_FILES if x.startswith("workspace")],
            lambda c, x: (write_form(c, "ws_form", DEEP_FILES[x]), args("LoadWorkspace", f"{c['ws_form']},{ALL_PARTS}"))[1],
            {"tree", "disk"}),
        Row("LoadScript", "file depth", [x for x in DEEP_FILES if x.startswith("script")],
            lambda c, x: (write_form(c, "script_form", DEEP_FILES[x]),
                          {"Command": "LoadScript", "Args": os.path.basename(c["script_form"])})[1], {"disk"}),
    ]


class Lost(Exception):
    pass


# A control change that is made answers the control tree, as "GetControlData".
REPLY_NAMES = {"StartControl": {"StartControl", "GetControlData"},
               "ResetAllControl": {"ResetAllControl", "GetControlData"}}


class Vorn:
    def __init__(self, ws, install):
        self.ws, self.install = ws, install
        self.pushes = []  # the key lists of the monitor pushes, in order
        self.others = []

    async def receive(self, timeout):
        try:
            raw = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return None
        except websockets.ConnectionClosed as e:
            raise Lost(f"the connection closed: {e}")
        try:
            message = json.loads(raw)
        except ValueError:
            return {"raw": raw}
        if isinstance(message, dict) and message.get("Command") == "StartMonitor" and \
                message.get("CommandStatus", {}).get("Message") == "":
            data = message.get("Data")
            self.pushes.append(sorted(row.get("Key") for row in data if isinstance(row, dict))
                               if isinstance(data, list) else data)
            return None
        return message

    async def ask(self, request, timeout=8, late=0, also=()):
        """Sends the request (a text is sent as it stands); its reply, or None when none came in time.
        A reply that comes later, within `late` seconds more, is waited for and dropped, so that it
        is not taken for the reply of the next request. `also`: further commands a reply may name."""
        if isinstance(request, str):
            await self.ws.send(request)
            names = set(also)
        else:
            await self.ws.send(json.dumps(request))
            names = REPLY_NAMES.get(request.get("Command"), {request.get("Command")}) | set(also)
        began = time.monotonic()
        while time.monotonic() < began + timeout + late:
            message = await self.receive(max(began + timeout + late - time.monotonic(), 0.001))
            if message is None:
                continue
            if isinstance(message, dict) and message.get("Command") in names:
                return message if time.monotonic() < began + timeout else None
            self.others.append(message)
        return None

    async def monitor_keys(self):
        """The uids of a monitor push that began after this call."""
        count = len(self.pushes)
        deadline = time.monotonic() + 10
        while len(self.pushes) < count + 2 and time.monotonic() < deadline:
            await self.receive(0.1)
        return self.pushes[-1] if len(self.pushes) >= count + 2 else "no push came"

    def workers(self):
        """The programs of the installation that run, but Vorn and its driver: name and arguments."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.dirname(exe) == self.install and os.path.basename(exe) not in ("Vorn", "Plexadrv"):
                found.append((os.path.basename(exe), " ".join(a.decode(errors="replace") for a in argv[1:] if a)))
        return sorted(found)

    async def data_of(self, request):
        reply = await self.ask(request)
        return reply.get("Data") if isinstance(reply, dict) else "no answer"

    async def snapshot(self, reads):
        s = {}
        # "GetMonitorData" puts the held workspace's alerts in place: the alerts are read after it.
        if "tree" in reads:
            reply = await self.ask({"Command": "GetMonitorData"})
            s["tree"] = [status_of(reply)[0], uids_of(reply.get("Data")) if isinstance(reply, dict) else None]
        if "controls" in reads:
            s["controls"] = await self.data_of({"Command": "GetControlData"})
        if "settings" in reads:
            s["settings"] = await self.data_of({"Command": "GetSettings"})
        if "alerts" in reads:
            s["alerts"] = await self.data_of({"Command": "LoadAlertsData"})
        if "script" in reads:
            reply = await self.ask({"Command": "SaveScript", "Args": "table-readback.json"})
            try:
                with open(os.path.join(self.context["ScriptFilePath"], "table-readback.json")) as f:
                    s["script"] = json.load(f).get("Data")
            except (OSError, ValueError) as e:
                s["script"] = f"not saved ({e}): {shorten(shown(reply))}"
        if "tool" in reads:
            s["tool"] = await self.data_of({"Command": "GetToolInfo"})
        if "workloads" in reads:
            s["workloads"] = self.workers()
        if "monitor" in reads:
            s["monitor"] = await self.monitor_keys()
        if "disk" in reads:
            s["disk"] = await self.disk()
        return s

    async def disk(self):
        """The workspace and script folders as "GetFilesInDir" lists them, and the bytes of the
        files the table saved there."""
        found = {}
        for folder in ("WorkSpacePath", "ScriptFilePath"):
            found[folder] = await self.data_of(args("GetFilesInDir", f"{self.context[folder]},{folder}"))
        for path in self.context.get("saved", {}):
            try:
                with open(path, "rb") as f:
                    found[os.path.basename(path)] = hashlib.sha256(f.read()).hexdigest()
            except OSError as e:
                found[os.path.basename(path)] = str(e)
        return found


EVERY_READ = {"controls", "settings", "alerts", "script", "tool", "workloads"}


def status_of(reply):
    status = reply.get("CommandStatus") if isinstance(reply, dict) else None
    return (status.get("Status"), status.get("Message")) if isinstance(status, dict) else (None, None)


def first_difference(a, b, at):
    """The first place where two read-backs differ: its path, and the value before and now."""
    if isinstance(a, dict) and isinstance(b, dict):
        for key in list(a) + [k for k in b if k not in a]:
            if a.get(key) != b.get(key):
                return first_difference(a.get(key), b.get(key), f"{at}.{key}")
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return first_difference(x, y, f"{at}[{i}]")
    return f"{at} read {shorten(shown(a), 200)} and now {shorten(shown(b), 200)}"


def differences(before, after):
    return [first_difference(before[key], after.get(key), key) for key in before if before[key] != after.get(key)]


async def restore(v, c, changed):
    """Puts back what the table's start set up, where it changed."""
    if "workloads" in changed:
        await v.ask({"Command": "StopWorkload", "params": [{"workload": "CPU", "core-test": c["cpu_test"]},
                                                          {"workload": "MEM", "core-test": "Memory Read"}]})
        for _ in range(50):
            if not v.workers():
                break
            await asyncio.sleep(0.1)
    if "controls" in changed:
        await v.ask({"Command": "ResetAllControl"})
    if "settings" in changed:
        await v.ask({"Command": "SetSettings", "params": {"Args": SETTINGS}})
    if "alerts" in changed:
        alerts = await v.data_of({"Command": "LoadAlertsData"})
        for alert in alerts if isinstance(alerts, list) else []:
            uids = re.findall(r"\$([0-9]+)\$", str(alert.get("AlertExpressionwithuid", "")))
            await v.ask(args("RemoveFromAlertList", f"{uids[0] if uids else c['uid']},{alert.get('RowIndex')}"))
        reply = await v.ask(args("AddToAlertList", f"({c['name']}>90),1,(${c['uid']}$>90)"))
        c["alert_row"] = reply.get("Data") if isinstance(reply, dict) else 1
    if "tree" in changed:
        # A good workspace puts back the marks a bad one left.
        await v.ask(args("LoadWorkspace", f"{c['workspace']},MONITORCHECKED"))
        await v.ask({"Command": "GetMonitorData"})
        changed = set(changed) | {"monitor"}
    if "disk" in changed:
        for path, data in c.get("saved", {}).items():
            with open(path, "wb") as f:
                f.write(data)
        for folder in ("WorkSpacePath", "ScriptFilePath"):
            for name in os.listdir(c[folder]):
                if name not in c["listed"][folder]:
                    os.remove(os.path.join(c[folder], name))
    if "monitor" in changed:
        await v.ask(args("RemoveFromMonitorList", "0"))
        await v.ask(args("AddToMonitorList", [str(c["uid"])]))
    if "script" in changed:
        await v.ask({"Command": "LoadScript", "Args": "table-baseline.json"})


def uids_of(tree, names=None):
    """The uids of the number leaves, in tree order; names, when given, gets each one's display text
    ("<group>_<name>(<unit>)"), by which an alert's display expression names it."""
    found = []

    def walk(node):
        if isinstance(node, dict):
            param = node.get("Param")
            if isinstance(param, dict) and isinstance(param.get("uid"), int) and param.get("type") != "string":
                found.append(param["uid"])
                if names is not None:
                    unit = param.get("unit") or ""
                    names[param["uid"]] = (f"{param.get('groupName')}_{param.get('name')}"
                                           + (f"({unit})" if unit else ""))
            for key, value in node.items():
                if key != "Param":
                    walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    walk(tree)
    return found


async def set_up(v, c, failures, verbose):
    began = time.monotonic()

    def note(what):
        if verbose:
            print(f"set-up {time.monotonic() - began:7.2f} {what}", file=sys.stderr, flush=True)
    info = await v.data_of({"Command": "GetToolInfo"})
    for row in info if isinstance(info, list) else []:
        c[row.get("Key")] = row.get("Value")
    v.context = c
    note('uids = uids_of')
    names = {}
    uids = uids_of(await v.data_of({"Command": "GetMonitorData"}), names)
    if len(uids) < 2:
        failures.append(f"the monitor tree has fewer than two number leaves: {uids}")
        return False
    c["uid"], c["uid2"] = uids[0], uids[1]
    c["name"], c["name2"] = names[c["uid"]], names[c["uid2"]]
    note('"GetWorkLoadData"})')
    await v.data_of({"Command": "GetWorkLoadData"})
    await v.ask({"Command": "GetScriptData"})
    await v.ask({"Command": "SetSettings", "params": {"Args": SETTINGS}})
    await v.ask({"Command": "ScriptAddRow", "Args": DELAY_ROW})
    await v.ask({"Command": "ScriptAddRow", "Args": with_member(DELAY_ROW, "Arg1", "5-Sec")})
    await v.ask({"Command": "SaveScript", "Args": "table-baseline.json"})
    c["workspace"] = os.path.join(c.get("WorkSpacePath", ""), "table.json")
    await v.ask(args("SaveWorkspace", c["workspace"]))
    # A short log run gives the offline graph a file with columns.
    await v.ask({"Command": "GetLogHeaderServer"})
    await v.ask({"Command": "StartLogging"})
    await asyncio.sleep(0.6)
    await v.ask({"Command": "StopLogging"})
    logs = [os.path.join(c.get("LogPath", ""), name) for name in os.listdir(c.get("LogPath", "."))
            if name.endswith(".csv")] if os.path.isdir(c.get("LogPath", "")) else []
    if logs:
        await v.ask(args("LoadGraph2File", max(logs, key=os.path.getmtime)))
    note('"StartMonitor"})')
    await v.ask({"Command": "StartMonitor"})
    await v.ws.send(json.dumps({"Command": "MonitorView"}))
    # A workspace that differs from what the table holds in every part, so that one of its files
    # applied where it should have been refused shows.
    await v.ask({"Command": "SetSettings", "params": {"Args": dict(SETTINGS, PollingInterval=300,
                                                                    LogFileName="TableFull")}})
    await v.ask(args("AddToAlertList", f"({c['name2']}>70),2,(${c['uid2']}$>70)"))
    await v.ask(args("AddToMonitorList", [str(c["uid2"])]))
    await v.ask(args("AddParamToGraph1", f"{c['uid']},1"))
    c["full_workspace"] = os.path.join(c.get("WorkSpacePath", ""), "table-full.json")
    await v.ask(args("SaveWorkspace", c["full_workspace"]))
    await ungraph(v, c, None)
    await v.ask({"Command": "SetSettings", "params": {"Args": SETTINGS}})
    await restore(v, c, {"alerts", "monitor"})
    # The files the table's file rows write, and the files whose bytes a refusal must keep.
    c["ws_form"] = os.path.join(c.get("WorkSpacePath", ""), "table-form.json")
    c["script_form"] = os.path.join(c.get("ScriptFilePath", ""), "table-form.json")
    c["documents"] = {}
    c["saved"] = {}
    for key, path in (("workspace", c["full_workspace"]), ("script", os.path.join(c.get("ScriptFilePath", ""),
                                                                                   "table-baseline.json"))):
        try:
            with open(path, "rb") as f:
                c["saved"][path] = f.read()
            c["documents"][key] = json.loads(c["saved"][path])
        except (OSError, ValueError) as e:
            failures.append(f"the {key} the table saved cannot be read: {e}")
            return False
    for key in ("ws_form", "script_form"):
        write_form(c, key, "{}")
    await v.snapshot({"script"})
    c["listed"] = {folder: set(os.listdir(c[folder])) for folder in ("WorkSpacePath", "ScriptFilePath")}
    return True


async def run(a):
    with open(a.page, encoding="utf-8") as f:
        page = f.read()
    listed = re.findall(r"^### `([^`]+)`", page, re.MULTILINE)
    rows = table()
    failures = []
    covered = {row.request for row in rows}
    for name in listed:
        if name not in covered and name not in NO_ARGUMENT:
            failures.append(f"{name}: the page lists it, and the table has no row for it")
    for name in sorted((covered | set(NO_ARGUMENT)) - set(listed)):
        failures.append(f"{name}: the table has it, and the page does not list it")
    summary = {"rows": len(rows), "forms": 0, "passed": 0, "failures": failures, "failed_rows": {}}
    began = time.monotonic()
    took = {}
    c = {"cpu_test": a.cpu_test}
    async with websockets.connect(f"ws://127.0.0.1:{a.port}/echo", max_size=None) as ws:
        v = Vorn(ws, os.path.realpath(a.install))
        try:
            if await set_up(v, c, failures, a.verbose):
                tree = await v.data_of({"Command": "GetControlData"})
                # The rows that may end a Vorn without the bounds come last.
                rows += control_rows(tree) + several_entry_rows(tree) + file_rows(c) + depth_rows()
                summary["rows"] = len(rows)
                before = None
                for row in rows:
                    if time.monotonic() - began > a.budget:
                        failures.append(f"the table did not end within {a.budget} s: {row.request} {row.field} "
                                        "and the rows after it were not sent")
                        break
                    row_began = time.monotonic()
                    reads = EVERY_READ | row.reads
                    if before is None or set(before) != reads:
                        before = await v.snapshot(reads)
                    for value in forms(row.kind):
                        request = row.build(c, value)
                        where = f"{row.request} {row.field} {shown(value)}"
                        summary["forms"] += 1
                        sent = time.monotonic()
                        reply = await v.ask(request, timeout=3, late=15, also=row.replies)
                        if a.verbose:
                            print(f"{time.monotonic() - began:7.2f} {where}: {shorten(shown(reply), 160)}",
                                  file=sys.stderr, flush=True)
                        after = await v.snapshot(reads)
                        status, message = status_of(reply)
                        found = []
                        takes = row.takes is not None and row.takes(c, value)
                        if reply is None:
                            found.append("no answer came")
                        elif status in ("Success", "success"):
                            if not takes:
                                found.append("answered success")
                            elif row.check is not None:
                                problem = await row.check(v, c, value, reply, before, after)
                                if problem:
                                    found.append(problem)
                        else:
                            if takes:
                                found.append("refused a form it takes")
                            elif not isinstance(message, str) or message.strip() in ("", row.request):
                                found.append("a refusal without its reason")
                            elif row.reason is not None and row.reason(c, value) not in message:
                                found.append(f"the refusal does not say {shown(row.reason(c, value))}")
                        if row.check is None or not takes or status not in ("Success", "success"):
                            changed = differences(before, after)
                            if changed:
                                found.append("; ".join(changed))
                        if takes and row.undo is not None and status in ("Success", "success"):
                            await row.undo(v, c, value)
                            after = await v.snapshot(reads)
                        if found:
                            summary["failures"].append(f"{where}: " + "; ".join(found) +
                                                       f" (answer {shorten(shown(reply), 200)})")
                            summary["failed_rows"].setdefault(f"{row.request} {row.field}", []).append(value)
                        else:
                            summary["passed"] += 1
                        changed = {key for key in before if before[key] != after.get(key)}
                        if changed:
                            await restore(v, c, changed)
                            after = await v.snapshot(reads)
                        before = after
                    took[f"{row.request} {row.field}"] = round(time.monotonic() - row_began, 1)
        except Lost as e:
            failures.append(str(e))
    summary["seconds"] = round(time.monotonic() - began, 1)
    summary["slowest_rows"] = dict(sorted(took.items(), key=lambda item: -item[1])[:8])
    print(json.dumps(summary, ensure_ascii=False), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=64900)
    parser.add_argument("--page", required=True)
    parser.add_argument("--install", required=True, help="the installation folder whose workers count")
    parser.add_argument("--verbose", action="store_true", help="each form and its answer on standard error")
    parser.add_argument("--budget", type=float, default=200, help="seconds after which no further row starts")
    parser.add_argument("--cpu-test", default="AVX2", help="a CPU test the machine's catalogue offers")
    asyncio.run(run(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
