"""An SMTP sink on loopback for the tests that send mail (testkit::SmtpSink starts it).

Usage: smtp_sink.py PORT OUT_DIR. Each mail it takes is parsed with the email package and written to
OUT_DIR/mail-N.json: the envelope, every header (decoded) and every part (headers, decoded payload
as text). "ready" appears in OUT_DIR once it listens; it stops at SIGTERM.
"""
import json
import os
import signal
import sys
import threading
from email import message_from_bytes, policy

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        msg = message_from_bytes(envelope.original_content, policy=policy.default)
        parts = []
        for part in msg.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            parts.append({
                "content_type": part.get("Content-Type", ""),
                "charset": part.get_content_charset() or "",
                "cte": part.get("Content-Transfer-Encoding", ""),
                "filename": part.get_filename() or "",
                "disposition": part.get_content_disposition() or "",
                "text": payload.decode("utf-8", errors="replace").replace("\r\n", "\n"),
            })
        mail = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "headers": [[k, str(v)] for k, v in msg.items()],
            "is_multipart": msg.is_multipart(),
            "content_type": msg.get_content_type(),
            "boundary": msg.get_boundary() or "",
            "defects": [type(d).__name__ for d in msg.defects],
            "date_ok": msg["Date"] is not None and msg["Date"].datetime is not None,
            "parts": parts,
            "raw": envelope.original_content.decode("utf-8", errors="replace"),
        }
        self.count += 1
        name = os.path.join(self.out, "mail-%d.json" % self.count)
        with open(name + ".tmp", "w", encoding="utf-8") as f:
            json.dump(mail, f)
        os.rename(name + ".tmp", name)
        return "250 OK"


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    controller = Controller(Sink(out), hostname="127.0.0.1", port=port)
    controller.start()
    open(os.path.join(out, "ready"), "w").close()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
