#!/usr/bin/env python3
"""The inbox past one machine, on this one: a private PostgreSQL cluster,
N snagpost-inbox instances on one database in it, and nginx as their load
balancer, all on loopback. Used by tests/inbox/scale_test.py, the benchmark
and `scripts/demo.sh --scale`.

As a program: scale.py serve INBOX_BINARY WORK_DIR [INSTANCES] [--storage=DIR]
starts it all, prints the address, and keeps it running until SIGTERM or
Ctrl-C.
"""
import os
import shutil
import signal
import secrets
import socket
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
POSTGRES = os.path.join(TOP, "tests", "servers", "postgres.sh")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def available():
    return os.path.exists(NGINX) and shutil.which("psql") is not None and any(
        os.path.exists("/usr/lib/postgresql/%s/bin/initdb" % v) for v in os.listdir("/usr/lib/postgresql")
    ) if os.path.isdir("/usr/lib/postgresql") else False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def psql(url, sql):
    out = subprocess.run(["psql", url, "-At", "-c", sql], capture_output=True, text=True, timeout=30)
    return out.stdout.rstrip("\n")


class Scale:
    """Everything under work/; stop() ends it all."""

    def __init__(self, inbox_binary, work, instances=3, extra_flags=()):
        self.work = work
        self.pg_dir = os.path.join(work, "pg")
        self.instances, self.ports, self.nginx = [], [], None
        os.makedirs(work, exist_ok=True)
        os.chmod(work, 0o755)
        cluster = subprocess.run(["bash", POSTGRES, "start", self.pg_dir], capture_output=True, text=True,
                                 timeout=120, check=True).stdout.strip()
        psql(cluster, "CREATE DATABASE inbox")
        self.url = cluster.rsplit("/", 1)[0] + "/inbox"
        # One staff token for every instance, so a signed-in browser stays
        # signed in whichever instance answers it.
        self.token = secrets.token_hex(16)
        env = dict(os.environ, SNAGPOST_INBOX_TOKEN=self.token)
        for _ in range(instances):
            port = free_port()
            log = open(os.path.join(work, "inbox-%d.log" % port), "w")
            self.instances.append(subprocess.Popen([inbox_binary, "--port=%d" % port, "--db=" + self.url,
                                                    "--trusted-proxies=127.0.0.1"] + list(extra_flags),
                                                   stdout=log, stderr=log, env=env))
            self.ports.append(port)
        for port in self.ports:
            if not wait_port(port):
                raise RuntimeError("an inbox instance did not start; see %s" % work)
        self.front = free_port()
        self.start_nginx()

    def start_nginx(self):
        w = self.work
        for d in ["body", "proxy", "fastcgi", "uwsgi", "scgi"]:
            os.makedirs(os.path.join(w, d), exist_ok=True)
            os.chmod(os.path.join(w, d), 0o777)
        servers = "\n    ".join("server 127.0.0.1:%d max_fails=1 fail_timeout=10s;" % p for p in self.ports)
        with open(os.path.join(w, "nginx.conf"), "w") as f:
            f.write("""worker_processes 2;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  log_format up '$upstream_addr $status';
  access_log %(w)s/access.log up;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fastcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  client_max_body_size 1m;
  upstream inbox {
    %(servers)s
    keepalive 64;
  }
  server {
    listen 127.0.0.1:%(front)d;
    location / {
      proxy_pass http://inbox;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
      proxy_read_timeout 10s;
    }
  }
}
""" % {"w": w, "front": self.front, "servers": servers})
        self.nginx = subprocess.Popen([NGINX, "-c", os.path.join(w, "nginx.conf"), "-p", w],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.front):
            raise RuntimeError("nginx did not start; see %s/nginx-error.log" % w)

    def stop_database(self):
        subprocess.run(["bash", POSTGRES, "stop", self.pg_dir], check=True, timeout=60)

    def start_database(self):
        subprocess.run(["bash", POSTGRES, "restart-stopped", self.pg_dir], check=True, timeout=60)

    def stop(self):
        if self.nginx is not None and self.nginx.poll() is None:
            self.nginx.terminate()
            self.nginx.wait(10)
        for p in self.instances:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        subprocess.run(["bash", POSTGRES, "stop", self.pg_dir], capture_output=True, timeout=60)


def serve(argv):
    inbox_binary, work = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    count = int(argv[2]) if len(argv) > 2 and argv[2].isdigit() else 3
    flags = [a for a in argv[2:] if a.startswith("--")]
    scale = Scale(inbox_binary, work, count, flags)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print("%d inbox instances on one PostgreSQL database behind nginx: http://127.0.0.1:%d/" % (count, scale.front))
    print("staff desk: http://127.0.0.1:%d/?token=%s" % (scale.front, scale.token))
    print("reports to http://127.0.0.1:%d/feedback" % scale.front, flush=True)
    try:
        while not stop:
            time.sleep(0.2)
    finally:
        scale.stop()
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        sys.exit(serve(sys.argv[2:]))
    print(__doc__)
    sys.exit(2)
