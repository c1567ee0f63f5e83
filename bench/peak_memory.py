"""What a service's requests cost in memory, for the bench/*_memory scripts: Service(port, pid)
posts bodies to the service and prints, per shape, the answer's seconds, code and message, the
service's resident memory before the requests and the growth of its peak resident memory over
it (the peak is reset before each shape)."""
import http.client
import json
import threading
import time


class Service:
    def __init__(self, port, pid):
        self.port, self.pid = port, pid

    def kib(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])

    def post(self, path, body, content_type, out, i):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request("POST", path, body, {"Content-Type": content_type})
        out[i] = conn.getresponse().read()
        conn.close()

    def run(self, name, path, body, content_type, copies=1):
        """Posts body copies times at once, each on a connection of its own."""
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the resident size
        before = self.kib("VmRSS")
        out = [b""] * copies
        start = time.monotonic()
        threads = [threading.Thread(target=self.post, args=(path, body, content_type, out, i))
                   for i in range(copies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        peak = self.kib("VmHWM")
        env = json.loads(out[0])
        text = (env.get("mesg", "") + " " + str(env.get("data", ""))).strip()
        print(f"{name:18s} {len(body) / 1e6:5.1f} MB x{copies}: {took:6.2f} s  "
              f"code {env.get('code')}  resident {before / 1024:5.0f} MiB, "
              f"peak +{(peak - before) / 1024:5.0f} MiB  {text[:70]}")
