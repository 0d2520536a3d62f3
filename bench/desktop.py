#!/usr/bin/env python3
"""telvaro, the desktop program, beside telvaro-engine on the same calls (see desktop.sh).

Both run side by side in one private loopback namespace: an X server with a window manager and
a session bus with an unlocked keyring for the window, kamailio as registrar, a PulseAudio daemon
with null devices for each phone, sipp calling each with PCMU. Rounds are interleaved (idle with
the window shown, idle with it minimised, one call, quit), then start and quit are timed again on
their own. Every figure is the median of its runs with the range beside it.

The window's map and unmap times come from the window manager's client list (xprop -spy on
_NET_CLIENT_LIST), read as its changes arrive; how the other figures are taken is in benchlib.py.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

from benchlib import (KAM_PORT, PASSWORD, EnginePhone, Figures, SoundServer, answered, children,
                      finish, measure_cpu, median, pss_mb, registered, rss_mb, sipp_call,
                      start_world, summary, wait_for, work)

TELVARO = sys.argv[1]
ENGINE = sys.argv[2]
SECONDS = int(os.environ.get("BENCH_SECONDS", "60"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
RUNS = int(os.environ.get("BENCH_RUNS", "6"))
LINES = os.environ.get("BENCH_LINES", "1") != "0"  # the 1-3-5 calls and many-calls phases
CALLS = int(os.environ.get("BENCH_CALLS", "1000"))
DISPLAY = os.environ.get("BENCH_DISPLAY", ":93")
TEL_RTP = 40000
ENGINE_RTP = 40100


def run(argv, env, stdin=None):
    return subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, timeout=20)


class Desktop:
    """An X server with openbox, a session bus and an unlocked gnome-keyring."""

    def __init__(self):
        self.home = os.path.join(work, "home")
        for sub in ("config", "data", "state", "cache", "run"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700)
        self.env = dict(os.environ, HOME=self.home, DISPLAY=DISPLAY,
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_STATE_HOME=os.path.join(self.home, "state"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        socket_path = "/tmp/.X11-unix/X" + DISPLAY.lstrip(":")
        if os.path.exists(socket_path):
            sys.exit(f"desktop.sh: display {DISPLAY} is taken (BENCH_DISPLAY chooses another)")
        self.xvfb = self._spawn("xvfb", ["Xvfb", DISPLAY, "-screen", "0", "1366x768x24",
                                         "-nolisten", "tcp"])
        if not wait_for(lambda: os.path.exists(socket_path), 10, 0.05):
            sys.exit("Xvfb did not start")
        self._spawn("openbox", ["openbox", "--sm-disable"])
        bus = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                          stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], self.env, "bench")
        wait_for(lambda: run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                             self.env).stdout.find("window id") >= 0, 10, 0.05)

    def _spawn(self, name, argv, **kw):
        log = open(os.path.join(work, name + ".log"), "wb")
        kw.setdefault("stdout", log)
        p = subprocess.Popen(argv, stderr=log, env=getattr(self, "env", None), **kw)
        children.append(p)
        return p

    def store_password(self, server, user):
        r = run(["secret-tool", "store", "--label", f"{user}@{server}", "xdg:schema",
                 "org.dravik.Telvaro.Password", "server", server, "user", user], self.env,
                PASSWORD)
        if r.returncode != 0:
            sys.exit("the keyring took no password: " + r.stderr)

    def xdotool(self, *args):
        return run(["xdotool", *args], self.env).stdout.strip()


class ClientList(threading.Thread):
    """Every change of the window manager's list of managed windows, with its time."""

    def __init__(self, desktop):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"],
                                     stdout=subprocess.PIPE, env=desktop.env)
        children.append(self.proc)
        self.changes = []  # (time, set of window ids)
        self.lock = threading.Lock()

    def run(self):
        for raw in self.proc.stdout:
            now = time.time()
            ids = set(int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", raw.decode()))
            with self.lock:
                self.changes.append((now, ids))

    def appeared(self, wid, after):
        with self.lock:
            return next((t for t, ids in self.changes if t >= after and wid in ids), None)

    def gone(self, wid, after):
        with self.lock:
            return next((t for t, ids in self.changes if t >= after and wid not in ids), None)


class Window:
    """telvaro, the program users run, with one account at kamailio."""
    name = "telvaro"
    user = "alice"

    def __init__(self, desktop, sound):
        self.desktop = desktop
        self.sound = sound
        self.proc = None
        self.wid = None
        prefs = {"Prefs": {"SIPs": [{"Route": f"127.0.0.1:{KAM_PORT}", "UserId": self.user,
                                     "Enabled": "Y"}],
                           "RTPPort": str(TEL_RTP)}}
        folder = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Dravik")
        os.makedirs(folder)
        with open(os.path.join(folder, "Telvaro.json"), "w") as f:
            json.dump(prefs, f)
        desktop.store_password(f"127.0.0.1:{KAM_PORT}", self.user)

    def start(self):
        env = dict(self.desktop.env, PULSE_SERVER=self.sound.env["PULSE_SERVER"],
                   QT_QPA_PLATFORM="xcb")
        self.proc = subprocess.Popen([TELVARO], env=env,
                                     stdout=open(os.path.join(work, "telvaro.log"), "ab"),
                                     stderr=subprocess.STDOUT)
        children.append(self.proc)

    def find_window(self):
        found = self.desktop.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid),
                                     "--name", "^Telvaro$")
        self.wid = int(found.split()[-1]) if found else None
        return self.wid

    def answer(self):
        self.desktop.xdotool("windowactivate", "--sync", str(self.wid), "key", "Return")

    def minimise(self, yes):
        if yes:
            self.desktop.xdotool("windowminimize", "--sync", str(self.wid))
        else:
            self.desktop.xdotool("windowactivate", "--sync", str(self.wid))

    def before_quit(self, how):
        if how != "SIGTERM":  # the window takes keys once the user has activated it
            self.desktop.xdotool("windowactivate", "--sync", str(self.wid))

    def quit(self, how):
        if how == "SIGTERM":
            self.proc.terminate()
        else:
            self.desktop.xdotool("key", "ctrl+q")


def start(sniffer, clients, phone, fig):
    t0 = time.time()
    phone.start()
    if not wait_for(lambda: registered(sniffer, phone, t0) is not None, 15):
        sys.exit(f"{phone.name} did not register (see {work}, BENCH_KEEP=1 keeps it)")
    fig.add("start -> REGISTER answered (ms)", phone.name,
            (registered(sniffer, phone, t0)[0] - t0) * 1000)
    if isinstance(phone, Window):
        if not wait_for(phone.find_window, 15, 0.05):
            sys.exit("telvaro showed no window")
        mapped = clients.appeared(phone.wid, t0)
        fig.add("start -> window mapped (ms)", phone.name,
                (mapped - t0) * 1000 if mapped else float("nan"))


def quit(sniffer, clients, phone, how, fig):
    phone.before_quit(how)
    t0 = time.time()
    phone.quit(how)
    try:
        phone.proc.wait(15)
    except subprocess.TimeoutExpired:
        phone.proc.kill()
        phone.proc.wait()
    ended = time.time()
    fig.add(f"quit ({how}) -> process gone (ms)", phone.name, (ended - t0) * 1000)
    if registered(sniffer, phone, t0) is None:
        fig.add("quits that ended before their unregistration was answered", phone.name, 1)
    if isinstance(phone, Window):
        gone = clients.gone(phone.wid, t0)
        fig.add(f"quit ({how}) -> window gone (ms)", phone.name,
                (gone - t0) * 1000 if gone else float("nan"))


def profile(phones, phase):
    """With BENCH_PROFILE=DIR, perf records each phone during the first round's window of this
    phase, into DIR/<phone>-<phase>.data (perf report -i ... shows where the time goes)."""
    folder = os.environ.get("BENCH_PROFILE")
    if not folder:
        return []
    os.makedirs(folder, exist_ok=True)
    # Without the build-id cache perf writes nothing into HOME (~/.debug).
    return [subprocess.Popen(["perf", "record", "-q", "--no-buildid-cache", "-F", "499", "-g",
                              "-p", str(p.proc.pid),
                              "-o", os.path.join(folder, f"{p.name}-{phase}.data"), "--",
                              "sleep", str(SECONDS)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for p in phones]


def measure(pids, phones, phase, n):
    """CPU per 60 s of each pid over one window, profiled in the first round when asked."""
    profiles = profile(phones, phase) if n == 0 else []
    cpu = measure_cpu(pids, SECONDS)
    for p in profiles:
        p.wait()
    return cpu


def one_round(sniffer, clients, phones, sounds, fig, n):
    window, engine = phones
    for p in phones:
        start(sniffer, clients, p, fig)
    time.sleep(8)  # past the start-up's delayed work (the local-network announcement at 5 s)
    pids = [p.proc.pid for p in phones] + [s.proc.pid for s in sounds]
    cpu = measure(pids, phones, "idle", n)
    for p, s in zip(phones, sounds):
        fig.add("idle CPU per 60 s, window shown (ms)", p.name, cpu[p.proc.pid])
        fig.add("sound server's CPU per 60 s, idle (ms)", p.name, cpu[s.proc.pid])
        fig.add("resident memory idle (MB)", p.name, rss_mb(p.proc.pid))
        fig.add("  PSS (MB)", p.name, pss_mb(p.proc.pid))
    window.minimise(True)
    time.sleep(2)
    cpu = measure_cpu([window.proc.pid], SECONDS)
    fig.add("idle CPU per 60 s, window minimised (ms)", window.name, cpu[window.proc.pid])
    window.minimise(False)

    t_call = time.time()
    callers = [sipp_call(p, 42000 + 2000 * i, (SECONDS + 6) * 1000) for i, p in enumerate(phones)]
    ringing = lambda: sniffer.find(lambda x: x[3].status == 180 and x[3].method == "INVITE"
                                   and x[3].user("to") == window.user, t_call)
    if not wait_for(lambda: ringing() is not None, 15):
        sys.exit("the window's phone did not ring")
    window.answer()
    if not wait_for(lambda: all(answered(sniffer, p, t_call) for p in phones), 15):
        sys.exit("a call was not answered")
    time.sleep(1)
    cpu = measure(pids, phones, "call", n)
    for p, s in zip(phones, sounds):
        fig.add("CPU per 60 s of one PCMU call (ms)", p.name, cpu[p.proc.pid])
        fig.add("sound server's CPU per 60 s of the call (ms)", p.name, cpu[s.proc.pid])
    for c in callers:
        c.wait(30)
    time.sleep(1)
    for p in phones:
        quit(sniffer, clients, p, "SIGTERM" if n % 2 else "Ctrl+Q", fig)


def lines(sniffer, engine, sound, fig):
    """CPU of the engine with 1, 3 and 5 calls at once, and its slope per added call."""
    points = []
    for n in (1, 3, 5):
        t_call = time.time()
        callers = [sipp_call(engine, 44000 + 100 * i, (SECONDS + 6) * 1000, reinvite=True,
                             name=f"line{n}_{i}") for i in range(n)]
        if not wait_for(lambda: len(sniffer.answers_to(engine.user, t_call)) >= n, 20):
            sys.exit(f"{n} calls were not all answered")
        time.sleep(1)
        cpu = measure_cpu([engine.proc.pid, sound.proc.pid], SECONDS)
        fig.add(f"engine's CPU per 60 s with {n} calls at once (ms)", "engine",
                cpu[engine.proc.pid])
        fig.add(f"  its sound server's CPU meanwhile, {n} calls (ms)", "engine",
                cpu[sound.proc.pid])
        points.append((n, cpu[engine.proc.pid]))
        for c in callers:
            c.wait(60)
    mean_n = sum(n for n, _ in points) / len(points)
    mean_c = sum(c for _, c in points) / len(points)
    slope = sum((n - mean_n) * (c - mean_c) for n, c in points) / \
        sum((n - mean_n) ** 2 for n, _ in points)
    fig.add("  slope: engine's CPU per added call (ms per 60 s)", "engine", slope)


def many_calls(sniffer, window, engine, fig):
    """Short calls dialled through the window to the engine, which hangs each up; the window's
    memory as they add up."""
    engine.hang_up_after = 0.3
    engine.ended = 0
    samples = []
    for n in range(1, CALLS + 1):
        done = engine.ended
        run([TELVARO, "--dial", engine.user], window.desktop.env)
        if not wait_for(lambda: engine.ended > done, 15, 0.02):
            sys.exit(f"call {n} through the window did not end")
        time.sleep(0.2)
        if n in (CALLS // 4, CALLS):
            samples.append((n, rss_mb(window.proc.pid)))
    engine.hang_up_after = None
    (n0, m0), (n1, m1) = samples
    fig.add(f"window's resident memory after {n0} calls (MB)", "telvaro", m0)
    fig.add(f"  growth per 100 calls from then to {n1} (MB)", "telvaro",
            (m1 - m0) * 100 / max(1, n1 - n0))


ROWS = [  # label, target for telvaro, whether a ratio to the engine means something
    ("start -> window mapped (ms)", "<= 200", False),
    ("start -> REGISTER answered (ms)", "<= 120", True),
    ("idle CPU per 60 s, window shown (ms)", "<= 20", True),
    ("idle CPU per 60 s, window minimised (ms)", "<= 20", False),
    ("sound server's CPU per 60 s, idle (ms)", "", True),
    ("resident memory idle (MB)", "", True),
    ("  PSS (MB)", "", True),
    ("CPU per 60 s of one PCMU call (ms)", "<= 1.15x engine", True),
    ("sound server's CPU per 60 s of the call (ms)", "", True),
    ("quit (SIGTERM) -> window gone (ms)", "<= 50", False),
    ("quit (Ctrl+Q) -> window gone (ms)", "<= 50", False),
    ("quit (SIGTERM) -> process gone (ms)", "", True),
    ("quit (Ctrl+Q) -> process gone (ms)", "", False),
    ("quits that ended before their unregistration was answered", "0", True),
]


def extra_rows(fig):
    """The rows of the lines and many-calls phases, as they were measured."""
    return [(label, "linear" if "slope" in label else "flat" if "growth" in label else "", False)
            for label in fig.values if label not in {r[0] for r in ROWS}]


def report(fig):
    print(f"telvaro: {TELVARO}\ntelvaro-engine: {ENGINE}")
    print(f"{ROUNDS} rounds of {SECONDS} s windows, {RUNS} more starts and quits; "
          "median (range)")
    print(f"{'':58} {'telvaro':>24} {'engine':>24} {'ratio':>6}  target")
    for label, target, ratio in ROWS + extra_rows(fig):
        t, e = fig.get(label, "telvaro"), fig.get(label, "engine")
        if label.startswith("quits that"):
            t, e = [sum(t)], [sum(e)]
        r = f"{median(t) / median(e):6.2f}" if ratio and e and median(e) else "     -"
        print(f"{label:58} {summary(t):>24} {summary(e) if e else '-':>24} {r}  {target}")


def main():
    sniffer = start_world()
    desktop = Desktop()
    clients = ClientList(desktop)
    clients.start()
    sounds = [SoundServer("pulse-telvaro"), SoundServer("pulse-engine")]
    # The engine's user is a number: the window dials only numbers.
    phones = [Window(desktop, sounds[0]), EnginePhone("engine", "2002", ENGINE, ENGINE_RTP,
                                                      sounds[1])]
    fig = Figures()
    for n in range(ROUNDS):
        one_round(sniffer, clients, phones, sounds, fig, n)
    if LINES:
        engine = phones[1]
        window = phones[0]
        for p in phones:
            start(sniffer, clients, p, fig)
        time.sleep(3)
        lines(sniffer, engine, sounds[1], fig)
        if CALLS >= 4:
            many_calls(sniffer, window, engine, fig)
        for p in phones:
            quit(sniffer, clients, p, "SIGTERM", fig)
    for n in range(RUNS):
        for p in phones:
            start(sniffer, clients, p, fig)
            time.sleep(1)
            quit(sniffer, clients, p, "SIGTERM" if n % 2 else "Ctrl+Q", fig)
            time.sleep(0.3)
    report(fig)


try:
    main()
finally:
    finish()
