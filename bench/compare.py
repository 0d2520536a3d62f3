#!/usr/bin/env python3
"""telvaro-engine beside baresip: the figures of both phones from one run (see compare.sh).

Runs inside a network namespace of its own; how each figure is taken is in benchlib.py.
"""
import os
import subprocess
import sys
import time

from benchlib import (KAM_PORT, PASSWORD, EnginePhone, Figures, SoundServer, answered, children,
                      finish, measure_cpu, median, pss_mb, quit_phone, rss_mb, sipp_call,
                      start_phone, start_world, summary, wait_for, work)

ENGINE = sys.argv[1]
SECONDS = int(os.environ.get("BENCH_SECONDS", "30"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
RUNS = int(os.environ.get("BENCH_RUNS", "6"))
BARESIP_PORT = 5090
TEL_RTP = 40000
BARESIP_RTP = (41000, 41009)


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


def one_round(sniffer, phones, sounds, fig):
    """Both phones registered side by side: idle, then one PCMU call to each through the
    registrar, answered at once, then quit."""
    for p in phones:
        fig.add("start -> REGISTER answered (ms)", p.name, start_phone(sniffer, p))
    time.sleep(3)
    pids = [p.proc.pid for p in phones] + [s.proc.pid for s in sounds.values()]
    cpu = measure_cpu(pids, SECONDS)
    for p in phones:
        fig.add("CPU while registered and idle, per 60 s (ms)", p.name, cpu[p.proc.pid])
        fig.add("  its sound server's CPU while idle (ms)", p.name, cpu[sounds[p.name].proc.pid])
        fig.add("resident memory, idle (MB)", p.name, rss_mb(p.proc.pid))
        fig.add("  of it not shared with other processes (PSS, MB)", p.name, pss_mb(p.proc.pid))
        fig.add("streams at the sound server while idle", p.name, sounds[p.name].streams())

    t_call = time.time()
    callers = [sipp_call(p, 42000 + 2000 * i, (SECONDS + 4) * 1000) for i, p in enumerate(phones)]
    if not wait_for(lambda: all(answered(sniffer, p, t_call) for p in phones), 15):
        sys.exit("a call was not answered: " + str([answered(sniffer, p, t_call) for p in phones]))
    time.sleep(1)
    for p in phones:
        fig.add("streams at the sound server in the call", p.name, sounds[p.name].streams())
    cpu = measure_cpu(pids, SECONDS)
    for p in phones:
        fig.add("CPU per 60 s of one PCMU call (ms)", p.name, cpu[p.proc.pid])
        fig.add("  its sound server's CPU in the call (ms)", p.name,
                cpu[sounds[p.name].proc.pid])
        t_inv, t_ok = answered(sniffer, p, t_call)
        fig.add("INVITE -> 200 with immediate answer (ms)", p.name, (t_ok - t_inv) * 1000)
        rtp = sniffer.first_rtp(p.rtp_ports(), t_inv)
        fig.add("200 -> first RTP packet out (ms; below 0: before the 200)", p.name,
                (rtp - t_ok) * 1000 if rtp else float("nan"))
    for c in callers:
        c.wait(30)
    for p in phones:
        took = quit_phone(sniffer, p)
        fig.add("quit -> process gone (ms)", p.name, float("nan") if took is None else took)
        fig.add("quits that ended before their unregistration was answered", p.name,
                int(took is None))


ROWS = [  # label, target for telvaro
    ("CPU while registered and idle, per 60 s (ms)", "<= 2"),
    ("  its sound server's CPU while idle (ms)", "<= 20"),
    ("resident memory, idle (MB)", "<= 12"),
    ("  of it not shared with other processes (PSS, MB)", ""),
    ("streams at the sound server while idle", "0"),
    ("CPU per 60 s of one PCMU call (ms)", "<= 0.6x baresip"),
    ("  its sound server's CPU in the call (ms)", ""),
    ("INVITE -> 200 with immediate answer (ms)", "keep"),
    ("200 -> first RTP packet out (ms; below 0: before the 200)", "<= 25"),
    ("streams at the sound server in the call", ""),
    ("start -> REGISTER answered (ms)", "<= 10"),
    ("quit -> process gone (ms)", "<= 100"),
    ("quits that ended before their unregistration was answered", "0"),
]


def main():
    sniffer = start_world()
    sounds = {"telvaro": SoundServer("pulse-telvaro"), "baresip": SoundServer("pulse-baresip")}
    phones = [EnginePhone("telvaro", "alice", ENGINE, TEL_RTP, sounds["telvaro"]),
              Baresip(sounds["baresip"])]
    fig = Figures()
    for _ in range(ROUNDS):
        one_round(sniffer, phones, sounds, fig)
        phones.reverse()  # neither phone always goes first
    phones.sort(key=lambda p: p.name != "telvaro")
    for _ in range(RUNS):
        for p in phones:
            fig.add("start -> REGISTER answered (ms)", p.name, start_phone(sniffer, p))
            time.sleep(0.5)
            took = quit_phone(sniffer, p)
            fig.add("quit -> process gone (ms)", p.name, float("nan") if took is None else took)
            fig.add("quits that ended before their unregistration was answered", p.name,
                    int(took is None))
            time.sleep(0.3)

    print(f"telvaro-engine: {ENGINE}")
    print("sound: telvaro through its PulseAudio client; baresip through ALSA's PulseAudio "
          "plugin (Debian 12's baresip has no PulseAudio module)")
    print(f"{ROUNDS} rounds of {SECONDS} s windows, {ROUNDS + RUNS} starts and quits; "
          "median (range)")
    print(f"{'':58} {'telvaro':>22} {'baresip':>22} {'ratio':>6}  target")
    for label, target in ROWS:
        t, b = fig.get(label, "telvaro"), fig.get(label, "baresip")
        if label.startswith("quits that"):
            t, b = [sum(t)], [sum(b)]
        mt, mb = median(t), median(b)
        ratio = f"{mt / mb:6.2f}" if mb and mb == mb and mb > 0 and mt >= 0 else "     -"
        print(f"{label:58} {summary(t):>22} {summary(b):>22} {ratio}  {target}")

try:
    main()
finally:
    finish()
