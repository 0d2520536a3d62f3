#!/usr/bin/env python3
"""telvaro-engine beside baresip: the figures of both phones from one run (see compare.sh).

Runs inside a network namespace of its own; how each figure is taken is in benchlib.py.
"""
import os
import re
import statistics
import subprocess
import sys
import threading
import time

from benchlib import (KAM_PORT, PASSWORD, Sniffer, SoundServer, answered, children, cpu_ms,
                      finish, kamailio, measure_cpu, pss_mb, quit_phone, rss_mb, sipp_call,
                      start_phone, wait_for, work)

ENGINE = sys.argv[1]
SECONDS = int(os.environ.get("BENCH_SECONDS", "60"))
RUNS = int(os.environ.get("BENCH_RUNS", "6"))
BARESIP_PORT = 5090
TEL_RTP = 40000
BARESIP_RTP = (41000, 41009)


class Telvaro:
    name = "telvaro"
    user = "alice"

    def __init__(self, sound):
        self.sound = sound
        self.proc = None

    def start(self):
        self.lines = []
        self.proc = subprocess.Popen(
            [ENGINE, "--account", f"{self.user}:{PASSWORD}@127.0.0.1:{KAM_PORT}", "--rtp-port",
             str(TEL_RTP)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(work, "telvaro.log"), "ab"), env=self.sound.env)
        children.append(self.proc)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            line = raw.decode(errors="replace").strip()
            self.lines.append(line)
            # Answers at once, as baresip's auto-answer does.
            m = re.match(r"event 5 CALL_INVITE line=(\d+)", line)
            if m:
                self.send(f"answer {m.group(1)}")

    def send(self, command):
        try:
            self.proc.stdin.write((command + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def quit(self):
        self.send("quit")

    def rtp_ports(self):
        return [TEL_RTP]


class Baresip:
    name = "baresip"
    user = "bob"

    def __init__(self, sound):
        self.sound = sound
        self.dir = os.path.join(work, "baresip")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(f"poll_method epoll\nsip_listen 127.0.0.1:{BARESIP_PORT}\n"
                    "net_interface 127.0.0.1\n"
                    "audio_player alsa,pulse\naudio_source alsa,pulse\naudio_alert alsa,pulse\n"
                    f"rtp_ports {BARESIP_RTP[0]}-{BARESIP_RTP[1]}\n"
                    "module_path /usr/lib/baresip/modules\n"
                    "module stdio.so\nmodule g711.so\nmodule alsa.so\n"
                    "module_app account.so\nmodule_app menu.so\n")
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(f"<sip:{self.user}@127.0.0.1:{KAM_PORT};transport=udp>;auth_pass={PASSWORD};"
                    "answermode=auto;regint=3600\n")
        open(os.path.join(self.dir, "contacts"), "w").close()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["baresip", "-f", self.dir], stdin=subprocess.PIPE,
                                     stdout=open(os.path.join(self.dir, "out.log"), "ab"),
                                     stderr=subprocess.STDOUT, env=self.sound.env)
        children.append(self.proc)

    def quit(self):
        try:
            self.proc.stdin.write(b"q")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def rtp_ports(self):
        return list(range(BARESIP_RTP[0], BARESIP_RTP[1] + 1))


def main():
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "u-law",
                    os.path.join(work, "tone.wav"), "synth", "4", "sine", "440", "vol", "0.5"],
                   check=True)
    sniffer = Sniffer()
    sniffer.start()
    kamailio()
    sounds = {"telvaro": SoundServer("pulse-telvaro"), "baresip": SoundServer("pulse-baresip")}
    phones = [Telvaro(sounds["telvaro"]), Baresip(sounds["baresip"])]
    rows = []  # (label, {name: value}, target)

    # Idle: both registered, side by side.
    for p in phones:
        start_phone(sniffer, p)
    time.sleep(3)
    pids = [p.proc.pid for p in phones] + [s.proc.pid for s in sounds.values()]
    cpu = measure_cpu(pids, SECONDS)
    streams = {p.name: sounds[p.name].streams() for p in phones}
    rows.append((f"CPU while registered and idle, per 60 s (ms)",
                 {p.name: cpu[p.proc.pid] for p in phones}, "<= 2"))
    rows.append(("sound server's CPU while the phone is idle, per 60 s (ms)",
                 {p.name: cpu[sounds[p.name].proc.pid] for p in phones}, "<= 20"))
    rows.append(("resident memory, idle (MB)", {p.name: rss_mb(p.proc.pid) for p in phones},
                 "<= 12"))
    rows.append(("  of it not shared with other processes (PSS, MB)",
                 {p.name: pss_mb(p.proc.pid) for p in phones}, ""))
    rows.append(("streams at the sound server while idle", streams, "0"))

    # One PCMU call to each phone through the registrar, answered at once.
    t_call = time.time()
    callers = [sipp_call(p, 42000 + 2000 * i, (SECONDS + 4) * 1000) for i, p in enumerate(phones)]
    if not wait_for(lambda: all(answered(sniffer, p, t_call) for p in phones), 15):
        sys.exit("a call was not answered: " + str([answered(sniffer, p, t_call) for p in phones]))
    time.sleep(1)
    streams = {p.name: sounds[p.name].streams() for p in phones}
    cpu = measure_cpu([p.proc.pid for p in phones], SECONDS)
    rows.append(("CPU per 60 s of one PCMU call (ms)", {p.name: cpu[p.proc.pid] for p in phones},
                 "<= 0.6x baresip"))
    invite_ok, first_rtp = {}, {}
    for p in phones:
        t_inv, t_ok = answered(sniffer, p, t_call)
        invite_ok[p.name] = (t_ok - t_inv) * 1000
        rtp = sniffer.first_rtp(p.rtp_ports(), t_inv)
        first_rtp[p.name] = (rtp - t_ok) * 1000 if rtp else float("nan")
    rows.append(("INVITE -> 200 with immediate answer (ms)", invite_ok, "keep"))
    rows.append(("200 -> first RTP packet out (ms)", first_rtp, ""))
    rows.append(("streams at the sound server in the call", streams, ""))
    for c in callers:
        c.wait(30)
    for p in phones:
        quit_phone(sniffer, p)

    # Start and quit, one phone at a time.
    starts = {p.name: [] for p in phones}
    quits = {p.name: [] for p in phones}
    for _ in range(RUNS):
        for p in phones:
            starts[p.name].append(start_phone(sniffer, p))
            time.sleep(0.5)
            quits[p.name].append(quit_phone(sniffer, p))
            time.sleep(0.3)
    rows.append((f"start -> REGISTER answered (median of {RUNS}, ms)",
                 {k: statistics.median(v) for k, v in starts.items()}, "<= 10"))
    rows.append((f"quit -> process gone (median of {RUNS}, ms)",
                 {k: statistics.median([x for x in v if x is not None] or [float("nan")])
                  for k, v in quits.items()}, "<= 100"))
    rows.append(("quits that ended before their unregistration was answered",
                 {k: sum(x is None for x in v) for k, v in quits.items()}, "0"))

    print(f"telvaro-engine: {ENGINE}")
    print(f"{'':58} {'telvaro':>9} {'baresip':>9} {'ratio':>7}  target")
    for label, values, target in rows:
        t, b = values["telvaro"], values["baresip"]
        ratio = f"{t / b:7.2f}" if b else "      -"
        fmt = (lambda v: f"{v:9d}") if isinstance(t, int) else (lambda v: f"{v:9.1f}")
        print(f"{label:58} {fmt(t)} {fmt(b)} {ratio}  {target}")
    print("runs (ms): start " + "; ".join(
        f"{k} {' '.join(f'{x:.1f}' for x in v)}" for k, v in starts.items()) + "; quit " + "; ".join(
        f"{k} {' '.join('-' if x is None else f'{x:.1f}' for x in v)}" for k, v in quits.items()))


try:
    main()
finally:
    finish()
