#!/usr/bin/env python3
"""Checks docs/openapi.yaml against the server.

  check_openapi.py routes DOC LISTER   the document lists exactly the routes
                                       that LISTER prints ("METHOD /pattern")
  check_openapi.py answers DOC FILE    every JSON answer recorded in FILE (one
                                       JSON object a line: method, path,
                                       status, body) fits the schema the
                                       document gives for it

Exits 77 (skipped) when python3-yaml or python3-jsonschema is missing, or
when no answers were recorded.
"""
import json
import re
import subprocess
import sys

SKIP = 77
METHODS = ("get", "put", "post", "delete", "patch", "head", "options")

try:
    import yaml
except ImportError:
    print("python3-yaml is not installed: skipped")
    sys.exit(SKIP)


def load_doc(path):
    with open(path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not str(doc.get("openapi", "")).startswith("3.1"):
        sys.exit(f"{path}: not an OpenAPI 3.1 document")
    return doc


def to_template(pattern):
    return re.sub(r":([A-Za-z0-9_]+)", r"{\1}", pattern)


def check_routes(doc, lister):
    try:  # a structural check of the document itself, where the validator is installed
        from openapi_spec_validator import validate
    except ImportError:
        print("openapi-spec-validator not installed: the document's structure is not checked")
    else:
        validate(doc)
    out = subprocess.run([lister], check=True, capture_output=True, text=True).stdout
    table = []
    for line in out.splitlines():
        method, pattern = line.split(" ", 1)
        table.append((method.upper(), to_template(pattern)))
    documented = {(m.upper(), p) for p, item in doc["paths"].items() for m in item if m in METHODS}
    problems = []
    dupes = {r for r in table if table.count(r) > 1}
    for r in sorted(dupes):
        problems.append(f"registered twice: {r[0]} {r[1]}")
    for r in sorted(set(table) - documented):
        problems.append(f"route not in the document: {r[0]} {r[1]}")
    for r in sorted(documented - set(table)):
        problems.append(f"documented but not a route: {r[0]} {r[1]}")
    for p, item in doc["paths"].items():
        for m, op in item.items():
            if m not in METHODS:
                continue
            if "responses" not in op:
                problems.append(f"{m.upper()} {p}: no responses")
            params = set(re.findall(r"{([^}]+)}", p))
            declared = {x.get("name") for x in op.get("parameters", []) + item.get("parameters", [])
                        if "$ref" not in x and x.get("in") == "path"}
            declared |= {resolve(doc, x).get("name") for x in
                         op.get("parameters", []) + item.get("parameters", []) if "$ref" in x
                         and resolve(doc, x).get("in") == "path"}
            if params != declared:
                problems.append(f"{m.upper()} {p}: path parameters {sorted(declared)} "
                                f"differ from the template's {sorted(params)}")
    for p in problems:
        print(p)
    print(f"{len(table)} routes, {len(documented)} documented operations")
    return not problems


def ref_target(doc, ref):
    node = doc
    for part in ref.lstrip("#/").split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def resolve(doc, node):
    seen = 0
    while isinstance(node, dict) and "$ref" in node and seen < 20:
        node = ref_target(doc, node["$ref"])
        seen += 1
    return node


def matcher(doc):
    """(method, concrete path) -> (template, operation). Literal segments win
    over parameters, as the route table registers them first."""
    routes = []
    for p, item in doc["paths"].items():
        segs = p.strip("/").split("/")
        rx = "^/" + "/".join("[^/]+" if s.startswith("{") else re.escape(s) for s in segs) + "$"
        params = sum(s.startswith("{") for s in segs)
        routes.append((params, p, re.compile(rx, re.IGNORECASE), item))
    routes.sort(key=lambda r: r[0])

    def find(method, path):
        for _, p, rx, item in routes:
            if rx.match(path) and method.lower() in item:
                return p, item[method.lower()]
        return None, None
    return find


def check_answers(doc, recorded):
    try:
        import jsonschema
    except ImportError:
        print("python3-jsonschema is not installed: skipped")
        sys.exit(SKIP)
    try:
        with open(recorded, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    if not lines:
        print(f"no answers recorded in {recorded}: skipped")
        sys.exit(SKIP)
    find = matcher(doc)
    # Schemas refer to #/components/...: validate each against the whole
    # document as the root resource.
    validator_cls = jsonschema.Draft202012Validator
    problems, checked, foreign = {}, 0, 0
    validators = {}
    for n, line in enumerate(lines, 1):
        try:
            rec = json.loads(line)
        except json.JSONDecodeError:
            problems.setdefault(f"line {n}: not JSON", line[:200])
            continue
        template, op = find(rec["method"], rec["path"])
        if op is None:
            foreign += 1  # a loopback fake (portal, GitHub) or an unmatched path
            continue
        responses = op.get("responses", {})
        response = responses.get(str(rec["status"])) or responses.get(
            f"{str(rec['status'])[0]}XX") or responses.get("default")
        where = f"{rec['method']} {template} -> {rec['status']}"
        if response is None:
            problems.setdefault(where + ": status not documented", rec["body"])
            continue
        response = resolve(doc, response)
        schema = (response.get("content", {}).get("application/json", {}) or {}).get("schema")
        if schema is None:
            problems.setdefault(where + ": the document gives no JSON body", rec["body"])
            continue
        checked += 1
        key = (template, rec["method"], rec["status"])
        if key not in validators:
            validators[key] = validator_cls({"components": doc.get("components", {}), **schema})
        errors = sorted(validators[key].iter_errors(rec["body"]), key=str)
        if errors:
            e = errors[0]
            problems.setdefault(where, f"{e.message[:300]} at {list(e.absolute_path)}; body "
                                f"{json.dumps(rec['body'])[:300]}")
    for where, what in sorted(problems.items()):
        print(f"{where}: {what}")
    print(f"{len(lines)} answers recorded, {checked} validated, {foreign} outside the document, "
          f"{len(problems)} kinds of mismatch")
    return not problems


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("routes", "answers"):
        sys.exit(__doc__)
    doc = load_doc(sys.argv[2])
    ok = check_routes(doc, sys.argv[3]) if sys.argv[1] == "routes" else check_answers(doc, sys.argv[3])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
