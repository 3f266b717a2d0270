#!/usr/bin/env python3
"""Runs the load benchmark and writes its Markdown report (called by dev/bench).

The agent and its floors are measured by the same generator in the same run, taking
turns (agent, floor, agent, floor, ...), and each figure is the median of the turns, so
that what the other users of a shared machine do lands on both alike. Every agent figure
is also given as a ratio to its floor: floor A answers a fixed reply, floor B also makes
the IP-list exchange that the agent's "check" makes.
"""
import argparse
import resource
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench-shared-key-0123456789"
POLICY_KEY = "bench-policy-key"  # the policy endpoint's secret, as zlk_loadgen sends it


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.data = os.path.join(self.build, "bench-data")
        if getattr(args, "smoke", False):
            self.work = tempfile.mkdtemp(prefix="zlk-bench-")
        else:
            self.work = os.path.join(self.build, "bench-work")
            shutil.rmtree(self.work, ignore_errors=True)
            os.makedirs(self.work)
        os.makedirs(self.data, exist_ok=True)
        self.procs = []
        # The agent's FTP socket and the cPanel stub it relays to.
        self.ftp_sock = os.path.join(self.work, "ftp.sock")
        self.cpanel_sock = os.path.join(self.work, "cpanel.sock")
        # The agent's Dovecot policy endpoint.
        self.policy_sock = os.path.join(self.work, "policy.sock")
        self.results = {}  # scenario name -> {"agent": [...], "floor": [...]}
        self.notes = []

    # --- processes ---------------------------------------------------------------
    def exe(self, name):
        return os.path.join(self.build, "bench" if name != "zelkora-pam" else "", name)

    def start_agent_peers(self):
        """The DNS server and the IP-list service that every agent here talks to; returns the
        IP-list socket, at the path the test-settings build asks."""
        _, self.dns_addr = self.start_peer("dns")
        iplist_sock = os.path.join(self.build, "testroot", "iplist.sock")
        os.makedirs(os.path.dirname(iplist_sock), exist_ok=True)
        self.start_peer("iplist", iplist_sock)
        return iplist_sock

    def start_peer(self, *argv):
        p = subprocess.Popen([self.exe("zlk_bench_server"), *argv], stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            raise RuntimeError(f"bench server {argv} did not start")
        self.procs.append(p)
        return p, line[1]

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)

    def preload(self, records):
        """A store of `records` records, built once and kept in bench-data."""
        if records == 0:
            d = os.path.join(self.work, "store-empty")
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            return d
        d = os.path.join(self.data, f"store-{records}")
        if not os.path.exists(os.path.join(d, "done")):
            shutil.rmtree(d, ignore_errors=True)
            t = time.time()
            subprocess.run([self.exe("zlk_preload"), d, str(records)], check=True, stdout=subprocess.DEVNULL)
            open(os.path.join(d, "done"), "w").close()
            self.notes.append(f"preloaded {records} records in {time.time() - t:.0f} s")
        # Each run starts from the same records: attempts written by an earlier run would
        # make the "failed" figures depend on history.
        work = os.path.join(self.work, f"store-{records}")
        if not os.path.exists(work):
            shutil.copytree(d, work)
        return work

    def start_agent(self, records, rbl, counting=True):
        """counting=False: the agent built without metrics (--nometrics-build), with no admin
        socket, the floor of what counting and the operator's sockets cost."""
        store = self.preload(records)
        cfg = os.path.join(self.work, "agent.ini")
        sock = os.path.join(self.work, "agent.sock")
        for f in ("users.txt", "user_ip.txt"):
            open(os.path.join(self.work, f), "a").close()
        with open(os.path.join(self.work, "key"), "w") as f:
            f.write(KEY)
        with open(os.path.join(self.work, "policy.key"), "w") as f:
            f.write(POLICY_KEY)
        with open(cfg, "w") as f:
            f.write(f"""sentry = off
mod_db_path = {store}
socket = {sock}
shared_key_file = {self.work}/key
module_in_timeout = 5
send_stats = false
rbl = bl.zelkora.test
RBL_nameserver = {self.dns_addr}
RBL_timeout = {1 if rbl else 0}
RBL_cache_ttl = 600
RBL_cache_size = 65535
whitelisted_users_path = {self.work}/users.txt
whitelisted_user_ip_path = {self.work}/user_ip.txt
cpanel_ftp_auth_in_socket = {self.ftp_sock}
cpanel_ftp_auth_out_socket = {self.cpanel_sock}
cpanel_ftp_auth_out_timeout = 5
idle_timeout = 0
failure_watchdog_enabled = false
{"SPRAY_ACCOUNTS = 20" if getattr(self.args, "spray", False) else ""}
policy_listen = {self.policy_sock}
policy_api_key_file = {self.work}/policy.key
""")
            if self.args.agent_ini:
                # Rules under test (the packaged zlk.ini's lock keys, say); later keys win.
                with open(self.args.agent_ini) as extra:
                    f.write(extra.read() + "\n")
            if counting:
                f.write(f"admin_socket = {self.work}/admin.sock\nmetrics_listen = 127.0.0.1:{free_port()}\n")
            else:
                f.write("admin_socket = off\n")
        log = open(os.path.join(self.work, f"agent-{records}-{int(rbl)}.log"), "a")
        exe = self.exe("zelkora-pam") if counting else os.path.join(self.args.nometrics_build, "zelkora-pam")
        p = subprocess.Popen([exe, "-f", cfg], stdout=log, stderr=log)
        self.procs.append(p)
        deadline = time.time() + 300
        while time.time() < deadline:
            if p.poll() is not None:
                raise RuntimeError(f"agent exited with {p.returncode}; see {log.name}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(sock)
                s.close()
                return p, sock
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("agent did not open its socket")

    # --- measuring ---------------------------------------------------------------
    def loadgen(self, sock, pid, floor, kind, clients, seconds, **kw):
        argv = [self.exe("zlk_loadgen"), "--socket", sock, "--kind", kind, "--clients", str(clients),
                "--seconds", str(seconds), "--key", KEY, "--pid", str(pid)]
        if floor:
            argv.append("--floor")
        if getattr(self.args, "spray", False) and kind in ("check", "failed"):
            argv.append("--pwid")
        for k, v in kw.items():
            flag = "--" + k.replace("_", "-")
            argv += [flag] if v is True else [flag, str(v)]
        out = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
        if out.returncode not in (0, 3):
            raise RuntimeError(f"loadgen {argv} failed with {out.returncode}")
        return json.loads(out.stdout)

    def scenario(self, name, agent, floor, kind, clients, **kw):
        """Agent and floor in turns, `reps` times each."""
        r = self.results.setdefault(name, {"agent": [], "floor": [], "kind": kind, "clients": clients,
                                           "floor_name": floor[2], **kw})
        for _ in range(self.args.reps):
            r["agent"].append(self.loadgen(agent[1], agent[0].pid, False, kind, clients, self.args.seconds, **kw))
            r["floor"].append(self.loadgen(floor[1], floor[0].pid, True, kind, clients, self.args.seconds, **kw))
        a, f = med(r["agent"]), med(r["floor"])
        print(f"  {name}: agent {a['rps']:.0f}/s p50 {a['p50_us']:.0f} p99 {a['p99_us']:.0f} us; "
              f"floor {f['rps']:.0f}/s p50 {f['p50_us']:.0f} p99 {f['p99_us']:.0f} us; errors {a['errors']}",
              file=sys.stderr)

    def waiting_scenario(self, agent, floor_b, floor_c):
        """"check" at 16 clients while idle connections wait on the module socket and
        slow-writing ones on the FTP socket (the floor: on its own sockets, the same way)."""
        idle, slow = self.args.waiting
        if idle == 0 and slow == 0:
            return
        name = f"check c=16, {idle} idle + {slow} slow-writing connections"
        r = self.results.setdefault(name, {"agent": [], "floor": [], "kind": "check", "clients": 16,
                                           "floor_name": "B", "waiting": True})
        for _ in range(self.args.reps):
            r["agent"].append(self.loadgen(agent[1], agent[0].pid, False, "check", 16, self.args.seconds,
                                           idle=idle, slow=slow, slow_socket=self.ftp_sock))
            r["floor"].append(self.loadgen(floor_b[1], floor_b[0].pid, True, "check", 16, self.args.seconds,
                                           idle=idle, slow=slow, slow_socket=floor_c[1]))
        a, f = med(r["agent"]), med(r["floor"])
        print(f"  {name}: agent {a['rps']:.0f}/s p99 {a['p99_us']:.0f} us, {a.get('threads')} threads, "
              f"RSS {a.get('rss_kib', 0) / 1024:.1f} MB; floor {f['rps']:.0f}/s p99 {f['p99_us']:.0f} us, "
              f"{f.get('threads')} threads", file=sys.stderr)

    def run_waiting_only(self):
        """The serving lines alone: "check c=16" and the same with waiting connections."""
        iplist_sock = self.start_agent_peers()
        fb, pb = self.start_peer("floor", os.path.join(self.work, "floorB.sock"), "--upstream", iplist_sock)
        self.start_peer("cpanel", self.cpanel_sock)
        fc, pc = self.start_peer("floor", os.path.join(self.work, "floorC.sock"), "--upstream", iplist_sock,
                                 "--relay", self.cpanel_sock)
        p, sock = self.start_agent(1_000_000, True)
        self.loadgen(sock, p.pid, False, "check", 16, 0.5, warm_ips=True)
        self.scenario("check c=16", (p, sock), (fb, pb, "B"), "check", 16)
        self.waiting_scenario((p, sock), (fb, pb, "B"), (fc, pc, "C"))
        self.loaded_1m = self.proc(p.pid)
        self.stop(p)
        self.stop_all()
        self.faillock, self.micro = None, []

    def dovecot_scenarios(self, agent):
        """Dovecot's "allow" and "report" at 16 clients on keep-alive connections, beside floor
        D: the same HTTP framing with a fixed answer."""
        if not hasattr(self, "floor_d"):
            fd, pd = self.start_peer("policyfloor", os.path.join(self.work, "floorD.sock"))
            self.floor_d = (fd, pd, "D")
        policy = (agent, self.policy_sock)
        self.scenario("dovecot allow c=16", policy, self.floor_d, "allow", 16)
        self.scenario("dovecot report c=16", policy, self.floor_d, "report", 16)

    def run_dovecot_only(self):
        """The Dovecot policy lines alone, on the 1M-record store."""
        self.start_agent_peers()
        p, sock = self.start_agent(1_000_000, True)
        self.loadgen(self.policy_sock, p.pid, False, "allow", 16, 0.5)
        self.dovecot_scenarios(p)
        self.loaded_1m = self.proc(p.pid)
        self.stop(p)
        self.stop_all()
        self.faillock, self.micro = None, []

    def proc(self, pid):
        out = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                    out[k] = int(v.split()[0])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        # The proportional set size: each shared page counted as its share among the
        # processes that map it, which is what the agent adds to the host.
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Pss", "Pss_Anon", "Pss_File"):
                    out[k] = int(v.split()[0])
        return out

    def run(self):
        a = self.args
        iplist_sock = self.start_agent_peers()
        fa, pa = self.start_peer("floor", os.path.join(self.work, "floorA.sock"))
        fb, pb = self.start_peer("floor", os.path.join(self.work, "floorB.sock"), "--upstream", iplist_sock)
        self.start_peer("cpanel", self.cpanel_sock)
        fc, pc = self.start_peer("floor", os.path.join(self.work, "floorC.sock"), "--upstream", iplist_sock,
                                 "--relay", self.cpanel_sock)
        floor_a, floor_b, floor_c = (fa, pa, "A"), (fb, pb, "B"), (fc, pc, "C")

        # Idle: a fresh agent on an empty store.
        p, sock = self.start_agent(0, True)
        time.sleep(1)
        self.idle = self.proc(p.pid)
        self.stop(p)

        print("1M records, blocklist on (cached)", file=sys.stderr)
        p, sock = self.start_agent(1_000_000, True)
        ag = (p, sock)
        self.loadgen(sock, p.pid, False, "check", 16, 0.5, warm_ips=True)  # fill the blocklist cache
        for c in a.clients:
            self.scenario(f"check c={c}", ag, floor_b, "check", c)
        self.scenario("check c=16, 16 per connection", ag, floor_b, "check", 16, per_conn=16)
        self.scenario("check c=16, one account and IP", ag, floor_b, "check", 16, accounts=1, ips=1)
        # Beside the check lines, before the failed and FTP lines: what waiting connections
        # cost, not what those lines leave behind (a store whose memtables they filled, the
        # elastic pool's workers that an FTP burst started, which retire after 30 s idle).
        self.waiting_scenario(ag, floor_b, floor_c)
        for c in (1, 16):
            self.scenario(f"failed c={c}", ag, floor_a, "failed", c)
        # One account attacked from 250 addresses, a new password every time, beside the
        # many-accounts line: with the records capped it should cost about the same.
        self.scenario("failed c=16, one account from 250 IPs", ag, floor_a, "failed", 16, accounts=1, ips=250)
        self.scenario("success c=16", ag, floor_a, "success", 16)
        self.scenario("login (check+failed) c=1", ag, floor_a, "login", 1)
        ftp = (p, self.ftp_sock)
        for c in (1, 16):
            self.scenario(f"ftp c={c}", ftp, floor_c, "ftp", c)
        self.dovecot_scenarios(p)
        self.loaded_1m = self.proc(p.pid)
        if a.soak > 0:
            self.soak(ag, a.soak)
        self.stop(p)

        if self.args.nometrics_build:
            print("1M records, blocklist on (cached), built without metrics, no admin socket", file=sys.stderr)
            p, sock = self.start_agent(1_000_000, True, counting=False)
            self.loadgen(sock, p.pid, False, "check", 16, 0.5, warm_ips=True)
            self.scenario("check c=16, metrics and admin off", (p, sock), floor_b, "check", 16)
            self.stop(p)

        print("1M records, blocklist off", file=sys.stderr)
        p, sock = self.start_agent(1_000_000, False)
        self.scenario("check c=16, blocklist off", (p, sock), floor_b, "check", 16)
        self.stop(p)

        for records in a.stores:
            if records == 1_000_000:
                continue
            print(f"{records} records", file=sys.stderr)
            p, sock = self.start_agent(records, True)
            self.loadgen(sock, p.pid, False, "check", 16, 0.5, warm_ips=True)
            self.scenario(f"check c=16, {records} records", (p, sock), floor_b, "check", 16)
            self.scenario(f"failed c=16, {records} records", (p, sock), floor_a, "failed", 16)
            self.stop(p)

        self.faillock = None
        harness = self.exe("zlk_faillock_harness")
        if os.path.exists(harness):
            d = os.path.join(self.work, "faillock")
            os.makedirs(d)
            # pam_zelkora.so against a fresh agent in the same run, through the same libpam.
            module = os.path.join(self.build, "src", "pam", "pam_zelkora.so")
            extra = []
            p = None
            if os.path.exists(module):
                p, sock = self.start_agent(0, False)
                extra = [module, sock, os.path.join(self.work, "key")]
            out = subprocess.run([harness, d, "3000", *extra], stdout=subprocess.PIPE, text=True)
            if p:
                self.stop(p)
            if out.returncode == 0:
                self.faillock = json.loads(out.stdout)
        # Last, on a store of its own: one account and one IP under a run of distinct
        # passwords. Every identifier counts for the whole period, so the three records grow
        # with every attempt; run earlier, it would slow every later figure down.
        print("one account and IP", file=sys.stderr)
        p, sock = self.start_agent(0, True)
        self.scenario("failed c=16, one account and IP, empty store", (p, sock), floor_a, "failed", 16,
                      accounts=1, ips=1)
        self.stop(p)
        self.brute_force_rates()
        self.stop_all()
        self.micro = self.micro_benchmarks() if a.micro else []

    def brute_force_rates(self):
        """One account from 250 addresses with a new password each time, counted from an empty
        store: the rate over the first thousand attempts and around the hundred-thousandth."""
        print("one account from 250 IPs, 100 000 attempts", file=sys.stderr)
        p, sock = self.start_agent(0, True)
        kw = dict(accounts=1, ips=250, warmup=0)
        first = self.loadgen(sock, p.pid, False, "failed", 16, 0, requests=1000, **kw)
        # By 16 000 attempts every address's records (64 entries each) are full.
        self.loadgen(sock, p.pid, False, "failed", 16, 0, requests=23_000, **kw)
        full = self.loadgen(sock, p.pid, False, "failed", 16, 0, requests=2000, **kw)
        self.loadgen(sock, p.pid, False, "failed", 16, 0, requests=73_000, **kw)
        later = self.loadgen(sock, p.pid, False, "failed", 16, 0, requests=2000, **kw)
        self.brute = {"first": first, "full": full, "later": later, "proc": self.proc(p.pid)}
        self.stop(p)

    def soak(self, ag, seconds):
        """16 clients, "check" and "failed" in turns, readings every chunk."""
        self.soak_readings = []
        end = time.time() + seconds
        n = 0
        while time.time() < end:
            kind = "check" if n % 2 == 0 else "failed"
            r = self.loadgen(ag[1], ag[0].pid, False, kind, 16, 10)
            reading = self.proc(ag[0].pid)
            reading.update(t=round(seconds - (end - time.time())), kind=kind, rps=r["rps"], errors=r["errors"])
            self.soak_readings.append(reading)
            n += 1

    def micro_benchmarks(self):
        rows = []
        for b in ("request_bench", "store_bench", "module_bench", "rbl_bench", "fleet_bench"):
            exe = self.exe(b)
            if not os.path.exists(exe):
                continue
            out = subprocess.run([exe, "--benchmark_format=json", f"--benchmark_min_time={self.args.micro_time}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                for bm in json.loads(out.stdout)["benchmarks"]:
                    unit = {"ns": 1e-3, "us": 1, "ms": 1e3}[bm.get("time_unit", "ns")]
                    rows.append((b, bm["name"], bm["real_time"] * unit, bm["cpu_time"] * unit))
            except (ValueError, KeyError):
                self.notes.append(f"{b} gave no report")
        return rows


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def metrics_cost(args):
    """Only "check" at 16 clients on a store of 10000 records: the agent as shipped (metrics
    counted, admin socket and metrics endpoint open) and the agent built without metrics and
    with no admin socket, each beside floor B, in alternating turns."""
    b = Bench(args)
    try:
        iplist_sock = b.start_agent_peers()
        fb, pb = b.start_peer("floor", os.path.join(b.work, "floorB.sock"), "--upstream", iplist_sock)
        floor_b = (fb, pb, "B")
        on = b.start_agent(10_000, True)
        b.loadgen(on[1], on[0].pid, False, "check", 16, 0.5, warm_ips=True)
        off = b.start_agent(10_000, True, counting=False)
        b.loadgen(off[1], off[0].pid, False, "check", 16, 0.5, warm_ips=True)
        for _ in range(args.reps):
            # One turn each at a time, so both see the same share of a shared machine.
            turn = argparse.Namespace(**{**vars(args), "reps": 1})
            b.args = turn
            b.scenario("check c=16, 10000 records, metrics and admin on", on, floor_b, "check", 16)
            b.scenario("check c=16, 10000 records, metrics and admin off", off, floor_b, "check", 16)
        b.args = args
    finally:
        b.stop_all()
    text = "\n".join(table(b)) + "\n"
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0


def smoke(args):
    """A few hundred requests of every kind against a fresh agent: replies checked, no errors.
    No figure is judged here; the load runs are dev/bench's."""
    b = Bench(args)
    failures = []
    try:
        b.start_agent_peers()
        b.start_peer("cpanel", b.cpanel_sock)
        p, sock = b.start_agent(0, True)
        kinds = (("check", 1), ("check", 4), ("failed", 1), ("success", 1), ("login", 1), ("ftp", 1),
                 ("allow", 1), ("report", 1))
        for kind, per_conn in kinds:
            target = {"ftp": b.ftp_sock, "allow": b.policy_sock, "report": b.policy_sock}.get(kind, sock)
            argv = [b.exe("zlk_loadgen"), "--socket", target, "--kind", kind, "--clients", "4", "--requests",
                    "200", "--warmup", "0", "--per-conn", str(per_conn), "--accounts", "50", "--ips", "20",
                    "--key", KEY, "--pid", str(p.pid)]
            out = subprocess.run(argv, stdout=subprocess.PIPE, text=True, timeout=120)
            r = json.loads(out.stdout)
            print(kind, per_conn, out.stdout.strip())
            if out.returncode != 0 or r["errors"] != 0 or r["requests"] < 200:
                failures.append(f"{kind} x{per_conn}: {out.stdout.strip()}")
        if p.poll() is not None:
            failures.append("agent exited")
    finally:
        b.stop_all()
        shutil.rmtree(b.work, ignore_errors=True)
    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    return 1 if failures else 0


SCORECARD_BEGIN = "<!-- scorecard: written by dev/bench, do not edit by hand -->"
SCORECARD_END = "<!-- end of scorecard -->"


def scorecard(args):
    """The protection scorecard (bench/replay): its tables, written between the markers of
    docs/protection.md and printed. Returns the text, or None when the program failed."""
    exe = os.path.join(os.path.abspath(args.build), "bench", "replay", "zlk_scorecard")
    out = os.path.join(os.path.abspath(args.build), "protection-report.md")
    print("protection scorecard", file=sys.stderr)
    t = time.time()
    r = subprocess.run([exe, "--out", out], stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        print(f"scorecard failed with {r.returncode}", file=sys.stderr)
        return None
    with open(out) as f:
        table = f.read()
    stamp = (f"Run of {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} (`dev/bench --only scorecard`), "
             f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.0f}, {time.time() - t:.0f} s in all.\n\n")
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "protection.md")
    with open(doc) as f:
        text = f.read()
    begin, end = text.find(SCORECARD_BEGIN), text.find(SCORECARD_END)
    if begin < 0 or end < begin:
        print(f"{doc} has no scorecard markers; not refreshed", file=sys.stderr)
    else:
        text = text[:begin + len(SCORECARD_BEGIN)] + "\n\n" + stamp + table + "\n" + text[end:]
        with open(doc, "w") as f:
            f.write(text)
    return stamp + table


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The lines --only can run: kind and clients.
ONLY_LINES = {
    "login c=1": ("login", 1),
    "failed c=16": ("failed", 16),
    "check c=16": ("check", 16),
    "ftp c=1": ("ftp", 1),
    "ftp c=16": ("ftp", 16),
}


def only(args):
    """One line against the agent alone, as the agent's CPU per request: utime + stime
    over a fixed number of requests, read again a few seconds after the last one so that
    the background work they caused (compactions, time limits) counts too. On a shared
    machine this moves far less than throughput does."""
    kind, clients = ONLY_LINES[args.only]
    b = Bench(args)
    try:
        b.start_agent_peers()
        b.start_peer("cpanel", b.cpanel_sock)
        p, sock = b.start_agent(1_000_000, True)
        b.loadgen(sock, p.pid, False, "check", 16, 0.5, warm_ips=True)
        target = b.ftp_sock if kind == "ftp" else sock
        for turn in range(args.reps):
            before = cpu_seconds(p.pid)
            out = b.loadgen(target, p.pid, False, kind, clients, args.seconds, requests=args.requests,
                            warmup=0)
            time.sleep(args.settle)
            settled = (cpu_seconds(p.pid) - before) * 1e6 / max(1, out["requests"] + out["errors"])
            print(json.dumps({"line": args.only, "turn": turn, "requests": out["requests"],
                              "errors": out["errors"], "rps": out["rps"], "p50_us": out["p50_us"],
                              "cpu_us_window": out.get("cpu_us_per_req"),
                              "cpu_us_settled": round(settled, 1)}))
            sys.stdout.flush()
    finally:
        b.stop_all()
    return 0


def med(runs):
    keys = [k for k in runs[0] if isinstance(runs[0][k], (int, float)) and not isinstance(runs[0][k], bool)]
    return {k: statistics.median(r[k] for r in runs if k in r) for k in keys}


def ratio(a, b):
    return a / b if b else float("nan")


def table(b):
    """The header line and one row per scenario."""
    a = b.args
    L = []
    L.append(f"Run of {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs, "
             f"{a.reps} turns of {a.seconds} s each for agent and floor, medians.")
    L.append("")
    L.append("| scenario | floor | agent req/s | floor req/s | ratio | agent p50 µs | ratio | agent p90 µs "
             "| agent p99 µs | ratio | agent p99.9 µs | agent CPU µs/req | floor CPU µs/req | errors |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, r in b.results.items():
        ag, fl = med(r["agent"]), med(r["floor"])
        errs = sum(x["errors"] for x in r["agent"])
        L.append(f"| {name} | {r['floor_name']} | {ag['rps']:.0f} | {fl['rps']:.0f} | {ratio(ag['rps'], fl['rps']):.2f} "
                 f"| {ag['p50_us']:.0f} | {ratio(ag['p50_us'], fl['p50_us']):.2f} | {ag['p90_us']:.0f} "
                 f"| {ag['p99_us']:.0f} | {ratio(ag['p99_us'], fl['p99_us']):.2f} | {ag['p999_us']:.0f} "
                 f"| {ag.get('cpu_us_per_req', 0):.1f} | {fl.get('cpu_us_per_req', 0):.1f} | {errs} |")
    L.append("")
    return L


def report(b):
    L = table(b)

    def get(name):
        r = b.results.get(name)
        return (med(r["agent"]), med(r["floor"])) if r else (None, None)

    L.append("### Budget")
    L.append("")
    L.append("| line | measured | target | met |")
    L.append("|---|---|---|---|")

    def line(text, value, target, ok):
        L.append(f"| {text} | {value} | {target} | {'yes' if ok else '**no**'} |")

    ag, fl = get("check c=16")
    if ag:
        x = ratio(ag["rps"], fl["rps"])
        line("check, 16 clients: throughput / floor B", f"{x:.2f}", "≥ 0.85", x >= 0.85)
        x = ratio(ag["p99_us"], fl["p99_us"])
        line("check, 16 clients: p99 / floor B", f"{x:.2f}", "≤ 2", x <= 2)
    ag, fl = get("check c=1")
    if ag:
        x = ratio(ag["p50_us"], fl["p50_us"])
        line("check, 1 client: p50 / floor B", f"{x:.2f}", "≤ 1.5", x <= 1.5)
    ag, fl = get("failed c=16")
    if ag:
        x = ratio(ag["rps"], fl["rps"])
        line("failed (3 records), 16 clients: throughput / floor A", f"{x:.2f}", "≥ 0.6", x >= 0.6)
        x = ratio(ag["p99_us"], fl["p99_us"])
        line("failed (3 records), 16 clients: p99 / floor A", f"{x:.2f}", "≤ 2", x <= 2)
        x = ag.get("cpu_us_per_req", 0)
        line("failed (3 records), 16 clients: agent CPU µs per request",
             f"{x:.0f} (floor A: {fl.get('cpu_us_per_req', 0):.0f})", "≤ 60", x <= 60)
        one, _ = get("failed c=16, one account from 250 IPs")
        if one:
            x = ratio(one["rps"], ag["rps"])
            line("failed, one account from 250 IPs / failed, many accounts (16 clients, throughput)",
                 f"{x:.2f}", "≥ 0.8", x >= 0.8)
    if getattr(b, "brute", None):
        f, m, l = b.brute["first"], b.brute["full"], b.brute["later"]
        x = ratio(l["rps"], f["rps"])
        line("one account from 250 IPs, empty store: rate at the 100 000th attempt / at the first 1000",
             f"{x:.2f} ({l['rps']:.0f} vs {f['rps']:.0f} per second; at the 25 000th: {m['rps']:.0f})",
             "flat (≥ 0.8)", x >= 0.8)
    ag, fl = get("ftp c=16")
    if ag:
        x = ratio(ag["rps"], fl["rps"])
        line("ftp, 16 clients: throughput / floor C", f"{x:.2f}", "≥ 0.6", x >= 0.6)
    for kind in ("allow", "report"):
        ag, fl = get(f"dovecot {kind} c=16")
        if ag:
            x = ratio(ag["rps"], fl["rps"])
            line(f"dovecot {kind}, 16 clients: throughput / floor D", f"{x:.2f}", "≥ 0.8", x >= 0.8)
            x = ratio(ag["p99_us"], fl["p99_us"])
            line(f"dovecot {kind}, 16 clients: p99 / floor D", f"{x:.2f}", "≤ 2", x <= 2)
    ag, fl = get("login (check+failed) c=1")
    if ag:
        x = ag.get("cpu_us_per_req", 0)
        fk = f"; pam_faillock preauth + authfail in process: {b.faillock['faillock_mean_us']:.0f} µs" \
            if b.faillock else ""
        line("failed login (check + failed), 1 client: agent CPU µs per login",
             f"{x:.0f} (floor A, two bare connections: {fl.get('cpu_us_per_req', 0):.0f}{fk})", "≤ 120", x <= 120)
    if ag and b.faillock:
        fm, fp = b.faillock["faillock_mean_us"], b.faillock["faillock_p50_us"]
        line("failed login (check + failed) vs pam_faillock preauth + authfail, mean µs",
             f"{ag['mean_us']:.0f} vs {fm:.0f} (floor A, two bare connections: {fl['mean_us']:.0f})", "less",
             ag["mean_us"] < fm)
        line("the same, p50 µs", f"{ag['p50_us']:.0f} vs {fp:.0f} (floor A: {fl['p50_us']:.0f})", "less",
             ag["p50_us"] < fp)
    if b.faillock and "zelkora_mean_us" in b.faillock:
        f = b.faillock
        line("failed login through libpam: pam_zelkora.so check + failed vs pam_faillock preauth + authfail, "
             "mean µs", f"{f['zelkora_mean_us']:.0f} vs {f['faillock_mean_us']:.0f}", "less",
             f["zelkora_mean_us"] < f["faillock_mean_us"])
    for name, r in b.results.items():
        if not r.get("waiting"):
            continue
        ag, fl = med(r["agent"]), med(r["floor"])
        cores = os.cpu_count() or 1
        x = ratio(ag["rps"], fl["rps"])
        line(f"{name}: threads", f"{ag.get('threads')} (floor B {fl.get('threads')})",
             f"≤ 2 × {cores} cores + a few", ag.get("threads", 1 << 30) <= 2 * cores + 12)
        line(f"{name}: check p99", f"{ag['p99_us'] / 1000:.2f} ms (floor B {fl['p99_us'] / 1000:.2f} ms)",
             "≤ 10 ms", ag["p99_us"] <= 10_000)
        line(f"{name}: RSS", f"{ag.get('rss_kib', 0) / 1024:.1f} MB", "≤ 32 MB", ag.get("rss_kib", 1 << 30) <= 32 * 1024)
        line(f"{name}: throughput / floor B", f"{x:.2f} ({ag['rps']:.0f} vs {fl['rps']:.0f}/s)", "as without them",
             True)
    if not hasattr(b, "idle"):
        return "\n".join(L) + "\n"
    line("idle RSS", f"{b.idle['VmRSS'] / 1024:.1f} MB (PSS {b.idle['Pss'] / 1024:.1f} MB)", "≤ 14 MB",
         b.idle["VmRSS"] <= 14 * 1024)
    line("RSS with 1M records, after the runs", f"{b.loaded_1m['VmRSS'] / 1024:.1f} MB (PSS "
         f"{b.loaded_1m['Pss'] / 1024:.1f} MB, peak {b.loaded_1m['VmHWM'] / 1024:.1f} MB)", "≤ 40 MB",
         b.loaded_1m["VmRSS"] <= 40 * 1024)
    L.append("")
    for label, r in (("Idle agent, empty store", b.idle), ("Agent with 1M records, after the runs", b.loaded_1m)):
        L.append(f"{label}: RSS {r['VmRSS'] / 1024:.1f} MB = {r['RssAnon'] / 1024:.1f} MB anonymous + "
                 f"{r['RssFile'] / 1024:.1f} MB file-backed (shared libraries and other mapped files), "
                 f"peak {r['VmHWM'] / 1024:.1f} MB; PSS {r['Pss'] / 1024:.1f} MB = {r['Pss_Anon'] / 1024:.1f} "
                 f"MB anonymous + {r['Pss_File'] / 1024:.1f} MB file-backed; {r['Threads']} threads, "
                 f"{r['fds']} descriptors.")
        L.append("")
    if b.faillock:
        f = b.faillock
        L.append(f"pam_faillock preauth + authfail in-process: mean {f['faillock_mean_us']:.0f} µs, "
                 f"p50 {f['faillock_p50_us']:.0f} µs, p99 {f['faillock_p99_us']:.0f} µs "
                 f"(libpam with pam_deny alone: {f['pam_deny_mean_us']:.1f} µs).")
        if "zelkora_mean_us" in f:
            L.append(f"pam_zelkora.so check + pam_deny + failed in-process, against the agent: mean "
                     f"{f['zelkora_mean_us']:.0f} µs, p50 {f['zelkora_p50_us']:.0f} µs, "
                     f"p99 {f['zelkora_p99_us']:.0f} µs.")
    if getattr(b, "brute", None):
        f, l, pr = b.brute["first"], b.brute["later"], b.brute["proc"]
        L.append("")
        L.append(f"One account from 250 IPs, a new password per attempt, 16 clients, empty store: attempts 1 "
                 f"to 1000 at {f['rps']:.0f}/s (p50 {f['p50_us']:.0f} µs, CPU {f.get('cpu_us_per_req', 0):.1f} "
                 f"µs/req); attempts 24 000 to 26 000 at {b.brute['full']['rps']:.0f}/s (p50 "
                 f"{b.brute['full']['p50_us']:.0f} µs, CPU {b.brute['full'].get('cpu_us_per_req', 0):.1f} µs/req); "
                 f"attempts 99 000 to 101 000 at {l['rps']:.0f}/s (p50 {l['p50_us']:.0f} µs, CPU "
                 f"{l.get('cpu_us_per_req', 0):.1f} µs/req); RSS then {pr['VmRSS'] / 1024:.1f} MB.")
    if getattr(b, "soak_readings", None):
        L.append("")
        L.append("### Soak (16 clients, check and failed in turns)")
        L.append("")
        L.append("| t s | kind | req/s | errors | RSS MB | anonymous MB | file-backed MB | threads | descriptors |")
        L.append("|---|---|---|---|---|---|---|---|---|")
        for r in b.soak_readings:
            L.append(f"| {r['t']} | {r['kind']} | {r['rps']:.0f} | {r['errors']} | {r['VmRSS'] / 1024:.1f} "
                     f"| {r['RssAnon'] / 1024:.1f} | {r['RssFile'] / 1024:.1f} | {r['Threads']} | {r['fds']} |")
    if b.micro:
        L.append("")
        L.append("### Micro benchmarks")
        L.append("")
        L.append("| executable | benchmark | real µs | CPU µs |")
        L.append("|---|---|---|---|")
        for exe, name, real, cpu in b.micro:
            L.append(f"| {exe} | {name} | {real:.2f} | {cpu:.2f} |")
    if b.notes:
        L.append("")
        L.extend(f"- {n}" for n in b.notes)
    return "\n".join(L) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--out", default=None)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=1.5)
    ap.add_argument("--clients", type=lambda s: [int(x) for x in s.split(",")], default=[1, 16, 64, 256])
    ap.add_argument("--stores", type=lambda s: [int(x) for x in s.split(",")],
                    default=[10_000, 1_000_000, 5_000_000])
    ap.add_argument("--soak", type=int, default=0, help="seconds of soak at 16 clients (0: none)")
    ap.add_argument("--no-micro", dest="micro", action="store_false")
    ap.add_argument("--micro-time", type=float, default=0.2)
    ap.add_argument("--smoke", action="store_true", help="a short check of every kind, no report")
    ap.add_argument("--nometrics-build", default=None,
                    help="build directory of an agent configured with -DZLK_METRICS=OFF")
    ap.add_argument("--metrics-cost", action="store_true",
                    help="only check c=16 with metrics and admin on and off (needs --nometrics-build)")
    ap.add_argument("--waiting", type=lambda s: [int(x) for x in s.split(",")], default=[5000, 1000],
                    help="IDLE,SLOW: connections kept waiting in the waiting-connections scenario")
    ap.add_argument("--spray", action="store_true",
                    help="the agent with the spray rule on (SPRAY_ACCOUNTS = 20) and a password "
                         "identifier in every check and failed request: the rule's cost, as an A/B "
                         "of --only lines with and without it")
    ap.add_argument("--dovecot-only", action="store_true",
                    help="only the Dovecot policy lines (allow and report at 16 clients)")
    ap.add_argument("--waiting-only", action="store_true",
                    help="only \"check c=16\" and the waiting-connections scenario")
    ap.add_argument("--only", choices=sorted([*ONLY_LINES, "scorecard"]),
                    help="one line against the agent alone, as settled CPU per request (no report); "
                         "\"scorecard\": the protection scorecard alone (refreshes docs/protection.md)")
    ap.add_argument("--no-scorecard", dest="scorecard", action="store_false",
                    help="leave the protection scorecard out of the full run")
    ap.add_argument("--requests", type=int, default=20000, help="with --only: requests per turn")
    ap.add_argument("--agent-ini", default=None,
                    help="a file of configuration lines added to the agent's (the lock rules to measure)")
    ap.add_argument("--settle", type=float, default=3, help="with --only: seconds before the CPU is read again")
    args = ap.parse_args()
    # Thousands of waiting connections need as many descriptors, in the agent too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.smoke:
        sys.exit(smoke(args))
    if args.only == "scorecard":
        sys.exit(0 if scorecard(args) is not None else 1)
    if args.only:
        sys.exit(only(args))
    if args.metrics_cost:
        if not args.nometrics_build:
            ap.error("--metrics-cost needs --nometrics-build")
        sys.exit(metrics_cost(args))
    b = Bench(args)
    try:
        if args.dovecot_only:
            b.run_dovecot_only()
        elif args.waiting_only:
            b.run_waiting_only()
        else:
            b.run()
    finally:
        b.stop_all()
    text = report(b)
    # The partial runs measure their lines only; the scorecard belongs to the full run.
    if args.scorecard and not (args.dovecot_only or args.waiting_only):
        card = scorecard(args)
        text += "\n## Protection scorecard\n\n" + (card if card is not None else "The scorecard failed.\n")
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
