"""What the benchmarks share: processes, packets on the loopback interface, CPU and memory of a
process, kamailio as registrar, a PulseAudio daemon with null devices, sipp calls.

Times come from the packets on the loopback interface (kernel timestamps of an AF_PACKET socket),
CPU from each thread's se.sum_exec_runtime in /proc/<pid>/task/*/sched (/proc/<pid>/stat counts
only 10 ms ticks), memory from VmRSS and Pss in /proc/<pid>.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "secret"
KAM_PORT = 5070
SO_TIMESTAMPNS = 35

work = tempfile.mkdtemp(prefix="telvaro-bench-")
children = []


def spawn(argv, log, **kw):
    p = subprocess.Popen(argv, stdout=kw.pop("stdout", open(log, "wb")),
                         stderr=subprocess.STDOUT if "stdout" not in kw else open(log, "wb"),
                         **kw)
    children.append(p)
    return p


def wait_for(cond, timeout, step=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


# ---- packets -----------------------------------------------------------------------------------

class Sniffer(threading.Thread):
    """Every UDP datagram on lo once, with the kernel's time of sending."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.sip = []  # (time, sport, dport, Message)
        self.rtp = {}  # sport -> list of times
        self.stopping = False

    def run(self):
        while not self.stopping:
            try:
                data, anc, _, addr = self.sock.recvmsg(65600, 64)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING:  # loopback shows each packet twice
                continue
            t = time.time()
            for level, kind, cdata in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", cdata[:16])
                    t = sec + nsec / 1e9
            if len(data) < 42 or data[12:14] != b"\x08\x00" or data[23] != 17:
                continue
            ihl = (data[14] & 0x0F) * 4
            udp = data[14 + ihl:]
            sport, dport = struct.unpack("!HH", udp[:4])
            payload = udp[8:]
            msg = Message.parse(payload)
            with self.lock:
                if msg is not None:
                    self.sip.append((t, sport, dport, msg))
                elif len(payload) >= 12 and payload[0] & 0xC0 == 0x80:
                    self.rtp.setdefault(sport, []).append(t)

    def find(self, pred, after=0.0):
        with self.lock:
            for item in self.sip:
                if item[0] >= after and pred(item):
                    return item
        return None

    def answers_to(self, user, after):
        """Call-IDs of the 200s that user's phone sent to the registrar for INVITEs to it."""
        with self.lock:
            return {m.call_id() for t, _, dport, m in self.sip
                    if t >= after and dport == KAM_PORT and m.status == 200
                    and m.method == "INVITE" and m.user("to") == user}

    def first_rtp(self, ports, after):
        with self.lock:
            times = [t for p in ports for t in self.rtp.get(p, []) if t >= after]
        return min(times) if times else None


class Message:
    METHODS = (b"REGISTER", b"INVITE", b"ACK", b"BYE", b"CANCEL", b"OPTIONS", b"SUBSCRIBE",
               b"NOTIFY", b"MESSAGE", b"INFO", b"PRACK", b"UPDATE", b"REFER", b"PUBLISH")
    COMPACT = {"f": "from", "t": "to", "i": "call-id", "v": "via", "m": "contact"}

    @classmethod
    def parse(cls, payload):
        if not (payload.startswith(b"SIP/2.0 ") or payload.split(b" ", 1)[0] in cls.METHODS):
            return None
        m = cls()
        head = payload.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        m.first = head[0]
        m.status = int(head[0].split()[1]) if head[0].startswith("SIP/2.0 ") else 0
        m.headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            m.headers.setdefault(cls.COMPACT.get(name, name), value.strip())
        cseq = m.headers.get("cseq", "").split()
        m.method = cseq[1] if len(cseq) == 2 else ""
        return m

    def user(self, header):
        found = re.search(r"sip:([^@;>]+)@", self.headers.get(header, ""))
        return found.group(1) if found else ""

    def call_id(self):
        return self.headers.get("call-id", "")


# ---- processes ---------------------------------------------------------------------------------

def thread_cpu_ms(pid):
    """On-CPU time of each live thread of pid, in ms, by thread id."""
    times = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return times
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/sched") as f:
                for line in f:
                    if line.startswith("se.sum_exec_runtime"):
                        times[tid] = float(line.split(":")[1])
                        break
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def kamailio():
    template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit", "sip",
                            "kamailio.cfg.in")
    values = {"DEBUG": "1", "CHILDREN": "2", "PORT": str(KAM_PORT), "REALM": "telvaro.bench",
              "PASSWORD": PASSWORD, "MAX_EXPIRES": "3600", "MIN_EXPIRES": "60"}
    with open(template) as f:
        text = f.read()
    text = re.sub(r"@([A-Z_]+)@", lambda m: values.get(m.group(1), m.group(0)), text)
    cfg = os.path.join(work, "kamailio.cfg")
    with open(cfg, "w") as f:
        f.write(text)
    spawn(["kamailio", "-f", cfg, "-DD", "-E", "-w", work, "-P", os.path.join(work, "kam.pid"),
           "-m", "32", "-M", "4"], os.path.join(work, "kamailio.log"))
    if not wait_for(lambda: udp_bound(KAM_PORT), 10):
        sys.exit("kamailio did not start: " + open(os.path.join(work, "kamailio.log")).read())


def udp_bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class SoundServer:
    """A PulseAudio daemon with a null sink and a null source, suspending idle devices as a
    desktop's default set-up does."""

    def __init__(self, name):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.socket = os.path.join(self.dir, "native")
        script = os.path.join(self.dir, "default.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 "
                    f"socket={self.socket}\n"
                    "load-module module-null-sink sink_name=speaker\n"
                    "load-module module-null-source source_name=mic\n"
                    "set-default-sink speaker\nset-default-source mic\n"
                    "load-module module-suspend-on-idle\n")
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                        XDG_CONFIG_HOME=self.dir, PULSE_RUNTIME_PATH=self.dir,
                        PULSE_SERVER="unix:" + self.socket)
        self.proc = spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                           "--disallow-exit", "--log-target=stderr", "-F", script],
                          os.path.join(self.dir, "pulseaudio.log"), env=self.env)
        if not wait_for(lambda: os.path.exists(self.socket) and self.pactl("info") is not None,
                        10, 0.05):
            sys.exit("pulseaudio did not start")

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def streams(self):
        return sum(len((self.pactl("list", "short", kind) or "").strip().splitlines())
                   for kind in ("sink-inputs", "source-outputs"))


def registered(sniffer, phone, after):
    return sniffer.find(lambda p: p[1] == KAM_PORT and p[3].status == 200
                        and p[3].method == "REGISTER" and p[3].user("to") == phone.user, after)


def start_phone(sniffer, phone):
    t0 = time.time()
    phone.start()
    if not wait_for(lambda: registered(sniffer, phone, t0) is not None, 10):
        sys.exit(f"{phone.name} did not register")
    return (registered(sniffer, phone, t0)[0] - t0) * 1000


def quit_phone(sniffer, phone, timeout=10):
    """The time from the quit command to the process's end; None when it ended without its
    unregistration answered."""
    t0, wall = time.monotonic(), time.time()
    phone.quit()
    try:
        phone.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        phone.proc.kill()
        phone.proc.wait()
        return float("nan")
    took = (time.monotonic() - t0) * 1000
    return took if registered(sniffer, phone, wall) is not None else None


def pcmu_sdp(version):
    """The caller's PCMU offer or answer, in scenario text."""
    return f"""      v=0
      o=caller 1 {version} IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000"""


REINVITE_ANSWER = """
  <label id="1" />
  <recv request="INVITE" timeout="{hold_ms}" ontimeout="2" />
  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: sip:caller@[local_ip]:[local_port]
      Content-Type: application/sdp
      Content-Length: [len]

{sdp}
    ]]></send>
  <recv request="ACK" next="1" />
  <label id="2" />"""


def sipp_call(phone, media_port, hold_ms, reinvite=False, name=None):
    """One PCMU call to phone through kamailio, playing a tone for hold_ms; with reinvite, the
    caller also answers the phone's re-INVITEs (a hold when another line is answered)."""
    name = name or phone.name
    scenario = os.path.join(work, f"call_{name}.xml")
    wait = REINVITE_ANSWER.format(hold_ms=hold_ms, sdp=pcmu_sdp(2)) if reinvite else \
        f'\n  <pause milliseconds="{hold_ms}" />'
    to = "To:[$1]" if reinvite else "[last_To:]"
    keep_to = ('\n    <action><ereg regexp=".*" search_in="hdr" header="To:" assign_to="1" />'
               '</action>\n  ') if reinvite else ""
    party = "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]"
    with open(scenario, "w") as f:
        f.write(f"""<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="pcmu call">
  <send retrans="500"><![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      {party}
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: sip:caller@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

{pcmu_sdp(1)}
    ]]></send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="183" optional="true" />
  <recv response="200" rrs="true">{keep_to}</recv>
  <send><![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      {party}
      [last_To:]
      [routes]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
  <nop><action><exec rtp_stream="{work}/tone.wav,-1,0" /></action></nop>{wait}
  <send retrans="500"><![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      {party}
      {to}
      [routes]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
  <recv response="200" />
</scenario>
""")
    return spawn(["sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", str(media_port - 1000),
                  "-mp", str(media_port), "-s", phone.user, "-m", "1", "-nostdin",
                  "-timeout", f"{hold_ms // 1000 + 30}s", f"127.0.0.1:{KAM_PORT}"],
                 os.path.join(work, f"sipp_{name}.log"), cwd=work)


def answered(sniffer, phone, after):
    invite = sniffer.find(lambda p: p[1] == KAM_PORT and p[3].status == 0
                          and p[3].first.startswith("INVITE ") and p[3].user("to") == phone.user,
                          after)
    if invite is None:
        return None
    ok = sniffer.find(lambda p: p[2] == KAM_PORT and p[3].status == 200
                      and p[3].method == "INVITE" and p[3].call_id() == invite[3].call_id(),
                      invite[0])
    return (invite[0], ok[0]) if ok else None


def measure_cpu(pids, seconds, look=0.25):
    """CPU per 60 s of each pid over a window of `seconds`. Its threads are looked at every `look`
    seconds, so one that ends within the window still counts what it used until its last look;
    the process's own total (/proc/PID/stat) keeps ended threads but counts only 10 ms ticks."""
    first = {pid: thread_cpu_ms(pid) for pid in pids}
    seen = {pid: dict(first[pid]) for pid in pids}
    gone = {pid: 0.0 for pid in pids}  # threads whose id came back for a new thread
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        time.sleep(min(look, left))
        for pid in pids:
            for tid, ms in thread_cpu_ms(pid).items():
                if ms < seen[pid].get(tid, 0.0):
                    gone[pid] += seen[pid][tid] - first[pid].pop(tid, 0.0)
                seen[pid][tid] = ms
    return {pid: (gone[pid] + sum(ms - first[pid].get(tid, 0.0) for tid, ms in seen[pid].items()))
            * 60.0 / seconds for pid in pids}


def finish():
    """Ends every child and removes the work folder (BENCH_KEEP keeps it)."""
    for c in children:
        if c.poll() is None:
            c.send_signal(signal.SIGTERM)
    for c in children:
        try:
            c.wait(3)
        except subprocess.TimeoutExpired:
            c.kill()
    if os.environ.get("BENCH_KEEP"):
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def summary(values):
    """Median and range of a list of numbers, NaNs left out, as one short text."""
    vals = [v for v in values if v == v]
    if not vals:
        return "-"
    med = statistics.median(vals)
    if len(vals) == 1:
        return f"{med:.1f}"
    return f"{med:.1f} ({min(vals):.1f}..{max(vals):.1f})"


def median(values):
    vals = [v for v in values if v == v]
    return statistics.median(vals) if vals else float("nan")


class Figures:
    """Named lists of measurements per phone."""

    def __init__(self):
        self.values = {}

    def add(self, row, phone, value):
        self.values.setdefault(row, {}).setdefault(phone, []).append(value)

    def get(self, row, phone):
        return self.values.get(row, {}).get(phone, [])


class EnginePhone:
    """telvaro-engine registered at kamailio, answering every call at once; with hang_up_after
    set, it also ends each call that many seconds after its ACK."""

    def __init__(self, name, user, engine, rtp_port, sound):
        self.name, self.user, self.engine, self.rtp_port, self.sound = (name, user, engine,
                                                                        rtp_port, sound)
        self.proc = None
        self.hang_up_after = None
        self.ended = 0  # calls released

    def start(self):
        self.proc = subprocess.Popen(
            [self.engine, "--account", f"{self.user}:{PASSWORD}@127.0.0.1:{KAM_PORT}",
             "--rtp-port", str(self.rtp_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(work, self.name + ".log"), "ab"), env=self.sound.env)
        children.append(self.proc)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        out = open(os.path.join(work, self.name + ".out"), "a")
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            out.write(line)
            out.flush()
            m = re.match(r"event \d+ (CALL_INVITE|CALL_ACK|CALL_RELEASED) line=(\d+)", line)
            if not m:
                continue
            if m.group(1) == "CALL_INVITE":
                self.send(f"answer {m.group(2)}")
            elif m.group(1) == "CALL_ACK" and self.hang_up_after is not None:
                threading.Timer(self.hang_up_after, self.send,
                                [f"hangup {m.group(2)}"]).start()
            elif m.group(1) == "CALL_RELEASED":
                self.ended += 1

    def send(self, command):
        try:
            self.proc.stdin.write((command + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def before_quit(self, how=None):
        pass

    def quit(self, how=None):
        self.send("quit")

    def rtp_ports(self):
        return [self.rtp_port]


def start_world():
    """The tone the callers play, the packet sniffer and kamailio."""
    # A benchmark stopped with SIGTERM still ends what it started (the callers' finally: finish()).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "u-law",
                    os.path.join(work, "tone.wav"), "synth", "4", "sine", "440", "vol", "0.5"],
                   check=True)
    sniffer = Sniffer()
    sniffer.start()
    kamailio()
    return sniffer
