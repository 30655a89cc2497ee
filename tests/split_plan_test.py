"""scripts/split-plan: the plan from recorded node tables, and once against a real cluster."""

import importlib.machinery
import importlib.util
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "split-plan")
loader = importlib.machinery.SourceFileLoader("split_plan", SCRIPT)
spec_ = importlib.util.spec_from_loader("split_plan", loader)
sp = importlib.util.module_from_spec(spec_)
loader.exec_module(sp)

# Five masters as a seed answers CLUSTER NODES: one migrating a slot, one importing it, two
# with replicas (one of them failed), a bus port and a host name on some addresses.
NODES = """\
a1 10.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-3000 [3001->-b2]
b2 10.0.0.2:7000@17000,node-b master - 0 1700000000000 2 connected 3001-6000 [3001-<-a1]
c3 10.0.0.3:7000@17000 master - 0 1700000000000 3 connected 6001-9000
d4 10.0.0.4:7000@17000 master - 0 1700000000000 4 connected 9001-12000
e5 10.0.0.5:7000@17000 master - 0 1700000000000 5 connected 12001-16383
r1 10.0.1.1:7000@17000 slave a1 0 1700000000000 1 connected
r2 10.0.1.2:7000@17000 slave,fail c3 0 1700000000000 3 connected
r3 10.0.1.3:7000@17000 slave c3 0 1700000000000 3 connected
"""
MASTERS = ["10.0.0.%d:7000" % i for i in range(1, 6)]
MEMORY = dict(zip(MASTERS, [40, 90, 10, 70, 30]))


def fromlists(lines):
    """host comment -> the addresses of the command after it."""
    out, host = {}, None
    for line in lines:
        if line.startswith("# "):
            host = line[2:].split(":")[0]
        else:
            word = [w for w in line.split() if w.startswith("--fromlist=")][0]
            out[host] = word[len("--fromlist="):].split(",")
    return out


class Planning(unittest.TestCase):
    def test_node_table(self):
        masters = sp.parse_nodes(NODES)
        self.assertEqual([m["addr"] for m in masters], MASTERS)
        self.assertEqual(len(masters[0]["slots"]), 3001)  # the migrating slot is not counted
        self.assertEqual(masters[2]["replicas"], ["10.0.1.3:7000"])
        self.assertEqual(masters[1]["replicas"], [])
        sp.check_coverage(masters)

    def test_largest_first_onto_least_loaded(self):
        plan = sp.balance([("a", 10), ("b", 9), ("c", 8), ("d", 7), ("e", 6)], ["h1", "h2"])
        self.assertEqual(plan, [("h1", ["a", "d", "e"], 23), ("h2", ["b", "c"], 17)])

    def test_balance_bound_and_every_shard_once(self):
        cases = [
            ([5], ["h1", "h2", "h3"]),
            ([1] * 7, ["h1", "h2", "h3"]),
            ([100, 1, 1, 1, 1], ["h1", "h2"]),
            ([13, 29, 7, 7, 41, 3, 18, 22, 5, 11, 31], ["h1", "h2", "h3", "h4"]),
            ([0, 0, 0], ["h1", "h2"]),
        ]
        for sizes, hosts in cases:
            shards = [("s%d" % i, n) for i, n in enumerate(sizes)]
            plan = sp.balance(shards, hosts)
            given = [a for _, addrs, _ in plan for a in addrs]
            self.assertEqual(sorted(given), sorted(a for a, _ in shards), sizes)
            loads = [load for _, _, load in plan]
            self.assertEqual(sum(loads), sum(sizes))
            # Greedy largest-first leaves no host more than one shard above the lightest.
            self.assertLessEqual(max(loads) - min(loads), max(sizes), sizes)

    def test_commands_cover_every_master_once(self):
        for hosts in (["m1"], ["m1", "m2"], ["m1", "m2", "m3"], ["m%d" % i for i in range(7)]):
            lines = sp.plan_lines(NODES, MEMORY, hosts, "10.0.9.1:6379")
            per_host = fromlists(lines)
            got = [a for addrs in per_host.values() for a in addrs]
            self.assertEqual(sorted(got), MASTERS, hosts)
            for line in lines:
                if not line.startswith("#"):
                    self.assertTrue(line.startswith("shardherd --fromlist="), line)
                    self.assertIn("--target=10.0.9.1:6379", line)
            idle = [l for l in lines if l.endswith("nothing to copy")]
            self.assertEqual(len(idle), max(0, len(hosts) - len(MASTERS)), hosts)
        by_host = fromlists(sp.plan_lines(NODES, MEMORY, ["m1", "m2"], "t:1"))
        # 90 and 70 open the two hosts; 40 joins 70, 30 joins 90, 10 joins the 110: 120 each.
        self.assertEqual(by_host, {"m1": ["10.0.0.2:7000", "10.0.0.5:7000"],
                                   "m2": ["10.0.0.4:7000", "10.0.0.1:7000", "10.0.0.3:7000"]})

    def test_replicas_password_and_extra_options(self):
        lines = sp.plan_lines(NODES.replace("10.0.0.2:7000@17000,node-b master",
                                            "10.0.0.2:7000@17000 master")
                              + "r4 10.0.1.4:7000@17000 slave b2 0 0 2 connected\n"
                              + "r5 10.0.1.5:7000@17000 slave d4 0 0 4 connected\n"
                              + "r6 10.0.1.6:7000@17000 slave e5 0 0 5 connected\n",
                              MEMORY, ["m1"], "t:1", role="slave", password=True,
                              extra=["--filterkey=a|b", "--rewrite"])
        self.assertEqual(fromlists(lines)["m1"], ["10.0.1.4:7000", "10.0.1.5:7000",
                                                  "10.0.1.1:7000", "10.0.1.6:7000",
                                                  "10.0.1.3:7000"])
        self.assertIn('--password="$SOURCE_PASSWORD"', lines[1])
        self.assertTrue(lines[1].endswith("'--filterkey=a|b' --rewrite"), lines[1])

    def test_refusals(self):
        uncovered = "\n".join(l for l in NODES.splitlines() if not l.startswith("c3"))
        cases = [
            (uncovered, MEMORY, "master", "slot 6001 is served by no master"),
            (NODES, {k: v for k, v in MEMORY.items() if k != MASTERS[3]}, "master",
             "no memory figure for 10.0.0.4:7000"),
            (NODES, MEMORY, "slave", "master 10.0.0.2:7000 has no replica"),
            (NODES.replace("c3 10.0.0.3:7000@17000 master", "c3 10.0.0.3:7000@17000 master,fail"),
             MEMORY, "master", "master 10.0.0.3:7000 is master,fail"),
            ("x y master\n", MEMORY, "master", "3 fields"),
            ("", MEMORY, "master", "no master"),
        ]
        for nodes, memory, role, want in cases:
            with self.assertRaises(sp.PlanError, msg=want) as e:
                sp.plan_lines(nodes, memory, ["m1"], "t:1", role=role)
            self.assertIn(want, str(e.exception))

    def test_recorded_files_through_the_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            nodes, memory = os.path.join(d, "nodes"), os.path.join(d, "memory")
            with open(nodes, "w") as f:
                f.write(NODES)
            with open(memory, "w") as f:
                f.write("# used_memory per master\n")
                f.write("".join("%s %d\n" % kv for kv in MEMORY.items()))
            run = lambda *a: subprocess.run([SCRIPT, "--nodes=" + nodes, "--memory=" + memory]
                                            + list(a), capture_output=True, text=True)
            ok = run("--hosts=m1,m2", "--target=t:1")
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertEqual(len(fromlists(ok.stdout.splitlines())), 2)
            self.assertEqual(run("--hosts=m1,m1", "--target=t:1").returncode, 2)
            self.assertEqual(run("--hosts=m1", "--target=t:1", "--password").returncode, 2)
            with open(memory, "w") as f:
                f.write("10.0.0.1:7000 lots\n")
            bad = run("--hosts=m1", "--target=t:1")
            self.assertEqual(bad.returncode, 1)
            self.assertIn("memory line 1", bad.stderr)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealCluster(unittest.TestCase):
    """Three masters started here, one of them filled well past the others."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.procs = []
        self.addCleanup(self.stop)
        self.ports = []
        for i in range(3):
            port = free_port()
            while port > 55000:
                port = free_port()
            self.ports.append(port)
            node_dir = os.path.join(self.dir, str(port))
            os.mkdir(node_dir)
            self.procs.append(subprocess.Popen(
                ["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                 "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                 "--save", "", "--appendonly", "no", "--dir", node_dir,
                 "--enable-debug-command", "yes"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for port in self.ports:
            self.wait(lambda: self.cli(port, "PING") == "PONG")
        addrs = ["127.0.0.1:%d" % p for p in self.ports]
        subprocess.run(["redis-cli", "--cluster", "create"] + addrs
                       + ["--cluster-replicas", "0", "--cluster-yes"],
                       check=True, capture_output=True, timeout=60)
        for port in self.ports:
            self.wait(lambda: "cluster_state:ok" in self.cli(port, "CLUSTER", "INFO"))

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, port, *args):
        r = subprocess.run(["redis-cli", "-p", str(port)] + list(args),
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def wait(self, ready, limit=30):
        end = time.time() + limit
        while time.time() < end:
            if ready():
                return
            time.sleep(0.1)
        self.fail("cluster not ready in %d s" % limit)

    def test_plan_from_a_live_cluster(self):
        heavy = self.ports[1]
        self.cli(heavy, "DEBUG", "POPULATE", "200000", "k", "64")
        r = subprocess.run([SCRIPT, "--seed=127.0.0.1:%d" % self.ports[0],
                            "--hosts=m1,m2", "--target=127.0.0.1:1"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        per_host = fromlists(r.stdout.splitlines())
        self.assertEqual(per_host["m1"], ["127.0.0.1:%d" % heavy])
        self.assertEqual(sorted(per_host["m2"]),
                         sorted("127.0.0.1:%d" % p for p in self.ports if p != heavy))
        down = subprocess.run([SCRIPT, "--seed=127.0.0.1:%d" % free_port(), "--hosts=m1",
                               "--target=t:1"], capture_output=True, text=True, timeout=60)
        self.assertEqual(down.returncode, 1)
        self.assertIn("CLUSTER NODES failed", down.stderr)


if __name__ == "__main__":
    unittest.main()
