#!/usr/bin/python3
"""Renders the template corpus with the reference engine (Python's jinja2,
default settings) and writes, or checks, the expected results.

    reference.py write FILE...   fill in every case's expected section
    reference.py check FILE...   exit 1 when a checked-in expectation differs

Corpus format (a file holds many cases):

    ### case: short name
    vars: {"json": "object"}          optional, one line
    error-contains: text              optional, see below
    --- template
    template text
    --- expected                       (or: --- error)
    rendered text

Section bodies run up to the next marker line; the line break just before
a marker is not part of the body. An error section holds
"line N: message"; the engine must report line N, and a message equal to
the reference's, or containing `error-contains` where the wording differs
on purpose. String variables "@func:NAME" stand for the test functions
below, which the C++ test defines alike.
"""
import json
import sys
import traceback

import jinja2


def _csv_list(value=None, sep=","):
    if value is None:
        return []
    if isinstance(value, list):
        out = []
        for item in value:
            if item is None:
                continue
            text = str(item).strip()
            if text:
                out.append(text)
        return out
    return [p.strip() for p in str(value).split(sep) if p.strip()]


FUNCTIONS = {
    "add": lambda a, b=1: a + b,
    "csv_list": _csv_list,
    "describe": lambda *args, **kwargs: "args=%r kwargs=%r" % (list(args), sorted(kwargs.items())),
    "fail": lambda *args: 1 / 0,
}


def parse(path):
    cases = []
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("### case: "):
            if lines[i].strip():
                raise SystemExit(f"{path}:{i + 1}: expected '### case: '")
            i += 1
            continue
        case = {"name": lines[i][len("### case: "):], "vars": {}, "line": i + 1}
        i += 1
        while lines[i] != "--- template":
            key, _, value = lines[i].partition(": ")
            if key == "vars":
                case["vars"] = json.loads(value)
            elif key == "error-contains":
                case["error_contains"] = value
            else:
                raise SystemExit(f"{path}:{i + 1}: unknown header {key!r}")
            i += 1
        i += 1
        body = []
        while i < len(lines) and lines[i] not in ("--- expected", "--- error") and not lines[i].startswith("### case: "):
            body.append(lines[i])
            i += 1
        case["template"] = "\n".join(body)
        if i < len(lines) and lines[i] in ("--- expected", "--- error"):
            case["kind"] = lines[i][4:]
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("### case: "):
                body.append(lines[i])
                i += 1
            # One separator line break before the next case marker or the end.
            if body and body[-1] == "":
                body.pop()
            case["result"] = "\n".join(body)
        cases.append(case)
    return cases


def bind(value):
    if isinstance(value, str) and value.startswith("@func:"):
        return FUNCTIONS[value[len("@func:"):]]
    if isinstance(value, list):
        return [bind(v) for v in value]
    if isinstance(value, dict):
        return {k: bind(v) for k, v in value.items()}
    return value


def render(case):
    env = jinja2.Environment()
    try:
        template = env.from_string(case["template"])
        return "expected", template.render(**bind(case["vars"]))
    except jinja2.TemplateSyntaxError as e:
        return "error", f"line {e.lineno}: {e.message}"
    except Exception as e:  # a failure while rendering: the line of the innermost template frame
        line = None
        for frame in traceback.extract_tb(e.__traceback__):
            if frame.filename == "<template>":
                line = frame.lineno
        message = e.message if isinstance(e, jinja2.TemplateError) and e.message else str(e)
        return "error", f"line {line}: {message}"


def dump(cases):
    out = []
    for c in cases:
        out.append(f"### case: {c['name']}")
        if c["vars"]:
            out.append("vars: " + json.dumps(c["vars"], ensure_ascii=False))
        if "error_contains" in c:
            out.append("error-contains: " + c["error_contains"])
        out.append("--- template")
        out.append(c["template"])
        out.append("--- " + c["kind"])
        out.append(c["result"])
        out.append("")
    return "\n".join(out)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("write", "check"):
        raise SystemExit(__doc__)
    mode, paths = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in paths:
        cases = parse(path)
        for c in cases:
            kind, result = render(c)
            if mode == "check":
                if c.get("kind") != kind or c.get("result") != result:
                    failures += 1
                    print(f"{path}:{c['line']}: {c['name']}: reference gives {kind} {result!r},"
                          f" corpus has {c.get('kind')} {c.get('result')!r}")
            c["kind"], c["result"] = kind, result
        if mode == "write":
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(dump(cases))
    if failures:
        print(f"{failures} case(s) differ from the reference engine")
        sys.exit(1)


if __name__ == "__main__":
    main()
