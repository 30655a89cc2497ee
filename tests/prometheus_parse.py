"""Reads a Prometheus text document (a file, or an http:// URL) with the format's reference
parser and prints what it understood, one line each:
  family NAME TYPE HELP
  sample NAME LABEL=JSON,... VALUE
Label values are JSON strings; an integral value is printed without a fraction. Any parse error
ends it with status 1."""

import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main(where):
    if where.startswith("http://"):
        with urllib.request.urlopen(where, timeout=10) as r:
            text = r.read().decode("utf-8")
    else:
        with open(where, encoding="utf-8") as f:
            text = f.read()
    for family in text_string_to_metric_families(text):
        print("family %s %s %s" % (family.name, family.type, family.documentation))
        for s in family.samples:
            labels = ",".join("%s=%s" % (k, json.dumps(v)) for k, v in sorted(s.labels.items()))
            value = "%d" % s.value if s.value == int(s.value) else repr(s.value)
            print("sample %s %s %s" % (s.name, labels, value))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:  # the parser raises ValueError and friends alike
        print("parse failed: %r" % e, file=sys.stderr)
        sys.exit(1)
