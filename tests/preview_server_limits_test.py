#!/usr/bin/python3
"""Attacks on the settings page's server, on loopback only, each against a
fresh `kestrune-preview --serve`: requests made by another local origin
(moves, seeks, exports, clips sent), a rebound DNS name under --listen
0.0.0.0, slow-byte and stalled connections, never-reading downloaders, a
flood of header lines, uploads of the largest size (pictures and clips),
small pictures that decode to 8192 x 8192, progressive JPEGs of many scans,
a second server on a taken port; clips claiming frames from 640x360 to
8192x8192 (tiny files of flat frames) opened, sought and exported through
the page, and a clip of many tiny packets.

For each it records the server's peak and final resident memory, the HTTP
statuses the attack got, how long it lasted and the slowest answer to a
normal request made meanwhile. Every loop is bounded in count and time.

  preview_server_limits_test.py --tool build/kestrune-preview        # checks the bounds
  preview_server_limits_test.py --tool PATH --report [--attack NAME]  # prints the figures only

The bounds checked are generous (a noisy machine must not fail them): a
normal request answered within 3 s with 32 stalled connections open, peak
resident memory under 1 GiB with 8 uploads of the largest size, resident
memory back within 64 MB of its start once an attack ends; clips sent
arrive one at a time on the disk, not in memory (peak within 128 MB of the
start), and none is left in the private folder once refused; a clip
opened, sought and exported keeps the server's peak resident memory
within the page's budget (768 MiB) of its start, whatever its frames claim.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

MIB = 1 << 20
UPLOAD_LIMIT = 256 * MIB  # kMaxUploadBytes
RSS_CEILING = 3 << 30  # an attack whose server grows past this is stopped (for servers without bounds)


def png_bytes(width, height, rgb_row=None, grey=False):
    """A PNG whose every row is `rgb_row` (zeros when None)."""
    channels = 1 if grey else 3
    row = b'\0' + (rgb_row if rgb_row is not None else bytes(width * channels))
    compressor = zlib.compressobj(9)
    idat = b''.join(compressor.compress(row) for _ in range(height)) + compressor.flush()

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0 if grey else 2, 0, 0, 0))
            + chunk(b'IDAT', idat) + chunk(b'IEND', b''))


def memory(pid):
    """(resident, peak resident) bytes of a process."""
    fields = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            name, _, value = line.partition(':')
            if name in ('VmRSS', 'VmHWM'):
                fields[name] = int(value.split()[0]) * 1024
    return fields.get('VmRSS', 0), fields.get('VmHWM', 0)


class Server:
    """A kestrune-preview --serve; `headers` carry what the page's requests
    carry (its cookie, when the server hands one out)."""

    def __init__(self, tool, args=(), picture=None, env=None):
        command = [tool, '--serve', '--port', '0', '--no-open', *args] + ([picture] if picture else [])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=dict(os.environ, **(env or {})))
        line = self.process.stdout.readline()
        match = re.search(r'http://([^/]+):(\d+)(/\S*)', line)
        assert match, f'no URL in {line!r}'
        self.port = int(match[2])
        self.host = f'127.0.0.1:{self.port}'
        self.headers = {}
        status, headers, _ = self.request('GET', match[3])
        cookie = headers.get('Set-Cookie')
        if cookie:
            self.headers['Cookie'] = cookie.split(';')[0]
        self.token = match[3].partition('token=')[2]
        self.request('GET', '/api/frame')  # the page's first call: the picture filtered once
        self.start_rss = self.settled_rss()

    def request(self, method, path, body=None, headers=None, timeout=30):
        connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers={**self.headers, **(headers or {})})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def memory(self):
        return memory(self.process.pid)

    def accepted_from(self, ports):
        """How many connections from the local `ports` the server has
        accepted: /proc/net/tcp's entries at its port whose peer is one of
        them and that belong to a file (a connection still waiting in the
        listen queue has inode 0)."""
        count = 0
        with open('/proc/net/tcp') as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                local, remote, inode = fields[1], fields[2], fields[9]
                if (int(local.split(':')[1], 16) == self.port and int(remote.split(':')[1], 16) in ports
                        and inode != '0'):
                    count += 1
        return count

    def settled_rss(self, seconds=1.0):
        time.sleep(seconds)
        return self.memory()[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Probe:
    """Normal requests (the page's state) every 0.1 s while an attack runs:
    the slowest answer and the failures."""

    def __init__(self, server):
        self.server, self.slowest, self.failures, self.answered = server, 0.0, 0, 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            start = time.perf_counter()
            try:
                status, _, _ = self.server.request('GET', '/api/state', timeout=30)
                ok = status == 200
            except OSError:
                ok = False
            self.slowest = max(self.slowest, time.perf_counter() - start)
            self.answered += ok
            self.failures += not ok
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join(40)
        return {'probe slowest s': round(self.slowest, 3), 'probe answered': self.answered,
                'probe failed': self.failures}


def connect(server):
    sock = socket.create_connection(('127.0.0.1', server.port), timeout=30)
    return sock


def head(server, path, method='GET', extra=''):
    cookie = f"Cookie: {server.headers['Cookie']}\r\n" if 'Cookie' in server.headers else ''
    return f'{method} {path} HTTP/1.1\r\nHost: {server.host}\r\n{cookie}{extra}'.encode()


def status_of(data):
    match = re.match(rb'HTTP/1\.[01] (\d+)', data)
    return int(match[1]) if match else None


def read_answer(sock, timeout=5.0):
    """What the server sent until it closed (or the timeout)."""
    sock.settimeout(timeout)
    data = b''
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def watch_memory(server, stop, peak):
    while not stop.is_set():
        try:
            rss, _ = server.memory()
        except OSError:
            return
        peak[0] = max(peak[0], rss)
        if rss > RSS_CEILING:
            peak[1] = True
            return
        time.sleep(0.02)


def run_attack(server, attack):
    """Runs attack(server, result) with a probe and a memory watch; the
    figures in a dict."""
    result = {}
    stop, peak = threading.Event(), [0, False]
    watcher = threading.Thread(target=watch_memory, args=(server, stop, peak), daemon=True)
    watcher.start()
    probe = Probe(server)
    start = time.perf_counter()
    try:
        attack(server, result, lambda: peak[1])
    except OSError as error:  # a server without bounds may never answer
        result['error'] = f'{type(error).__name__}: {error}'
    finally:
        result['attack s'] = round(time.perf_counter() - start, 2)
        result.update(probe.stop())
        stop.set()
        watcher.join()
    _, hwm = server.memory()
    # A picture the attack opened stays until another replaces it: the
    # chart again, as a user would open the next picture.
    try:
        server.request('POST', '/api/chart')
    except OSError:
        pass
    result['start MiB'] = round(server.start_rss / MIB, 1)
    result['peak MiB'] = round(max(peak[0], hwm) / MIB, 1)
    if peak[1]:
        result['stopped'] = f'resident memory passed {RSS_CEILING >> 30} GiB'
    # Resident memory back near its start (up to 10 s).
    end = time.monotonic() + 10
    rss = server.memory()[0]
    while rss > server.start_rss + 64 * MIB and time.monotonic() < end:
        time.sleep(0.25)
        rss = server.memory()[0]
    result['end MiB'] = round(rss / MIB, 1)
    return result


# --- the attacks ------------------------------------------------------------

def other_origin(server, result, _):
    foreign = {'Origin': 'http://127.0.0.1:1', 'Sec-Fetch-Site': 'same-site'}
    statuses = set()
    for method, path, body in (('POST', '/api/slider?index=0&value=9', None), ('POST', '/api/seek?frame=1', None),
                               ('POST', '/api/export', None), ('POST', '/api/clip?name=a.mp4', b'x' * 16),
                               ('GET', '/api/clip/frame?frame=1&width=8&height=8', None),
                               ('GET', '/api/export', None), ('GET', '/api/export/file', None)):
        statuses.add(server.request(method, path, body=body, headers=foreign)[0])
    result['status'] = sorted(statuses)
    state = json.loads(server.request('GET', '/api/state')[2])
    export = json.loads(server.request('GET', '/api/export')[2])
    # Each export started gets a new id: 0 is none ever started.
    result['changed'] = state['sliders'][0] == 9 or state['clip']['frame'] != 0 or export['id'] != 0
    result['clip'] = state['clip']['name']


def rebinding(server, result, _):
    statuses = []
    for headers in ({'Host': f'rebind.example:{server.port}'},
                    {'Host': f'rebind.example:{server.port}', 'X-Kestrune-Token': server.token}):
        connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=30)
        connection.putrequest('GET', '/api/state', skip_host=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        statuses.append(response.status)
        result['read state'] = result.get('read state', False) or b'"sliders"' in response.read()
        connection.close()
    result['status'] = statuses


def slow_bytes(count):
    def attack(server, result, stopped):
        socks = [connect(server) for _ in range(count)]
        message = head(server, '/api/state') + b'X-Slow: ' + b'a' * 200
        closed_after, start = [None] * count, time.perf_counter()
        for at in range(len(message)):
            if all(c is not None for c in closed_after) or time.perf_counter() - start > 20 or stopped():
                break
            for i, sock in enumerate(socks):
                if closed_after[i] is None:
                    try:
                        sock.send(message[at:at + 1])
                    except OSError:
                        closed_after[i] = time.perf_counter() - start
            time.sleep(0.5)
        statuses = set()
        for i, sock in enumerate(socks):
            answer = read_answer(sock, 0.2 if closed_after[i] is None else 2)
            statuses.add(status_of(answer))
            if answer and closed_after[i] is None:
                closed_after[i] = time.perf_counter() - start
            sock.close()
        result['status'] = sorted(str(s) for s in statuses)
        result['closed by the server after s'] = max((c for c in closed_after if c is not None), default=None)
        result['still open at the end'] = sum(c is None for c in closed_after)
    return attack


def stalled(count):
    def attack(server, result, _):
        socks = [connect(server) for _ in range(count)]
        for sock in socks:
            sock.send(head(server, '/api/state'))  # no blank line: the head never ends
        time.sleep(0.3)
        start = time.perf_counter()
        status = server.request('GET', '/api/state', timeout=30)[0]
        result['normal request s'] = round(time.perf_counter() - start, 3)
        result['status'] = status
        for sock in socks:
            sock.close()
    return attack


def over_connection_limit(count):
    """`count` stalled connections (the server's limit), then a plain HTTP
    client sending a body of 1 MiB, which reads the answer only once its
    whole body is sent."""
    def attack(server, result, _):
        def stalled():
            sock = connect(server)
            sock.send(head(server, '/api/state'))  # no blank line: it holds its connection
            return sock

        def refused(sock):
            """Whether the server answered (a 503) or closed `sock`."""
            sock.setblocking(False)
            try:
                sock.recv(1, socket.MSG_PEEK)
                return True
            except BlockingIOError:
                return False
            finally:
                sock.setblocking(True)

        socks = [stalled() for _ in range(count)]
        # Until the server holds them all, within their head's 10 s: taken
        # by its threads (counted by their ports, so the probe's own
        # connection never passes for one), none of them refused because
        # the probe held a thread at that moment (those are sent again).
        end = time.monotonic() + 8
        while time.monotonic() < end:
            again = [i for i, sock in enumerate(socks) if refused(sock)]
            for i in again:
                socks[i].close()
                socks[i] = stalled()
            ports = {sock.getsockname()[1] for sock in socks}
            if not again and server.accepted_from(ports) >= count:
                break
            time.sleep(0.05)
        result['connections held'] = server.accepted_from(ports)
        connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=30)
        try:
            connection.request('POST', '/api/picture?name=late.png', body=bytes(MIB), headers=server.headers)
            result['status'] = connection.getresponse().status
        except OSError as error:
            result['status'] = f'no answer: {type(error).__name__}'
        finally:
            connection.close()
            for sock in socks:
                sock.close()
    return attack


def never_reading(count):
    def attack(server, result, stopped):
        socks = []
        for _ in range(count):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(('127.0.0.1', server.port))
            sock.send(head(server, '/api/original.rgba') + b'\r\n')
            socks.append(sock)
        end = time.perf_counter() + 15
        while time.perf_counter() < end and not stopped():
            time.sleep(0.1)
        closed = 0
        for sock in socks:
            sock.setblocking(False)
            try:
                while True:  # what was sent before the server gave up, then its end
                    if not sock.recv(1 << 20):
                        closed += 1
                        break
            except OSError:
                pass
            sock.close()
        result['closed by the server within 15 s'] = closed
    return attack


def header_flood(total):
    def attack(server, result, stopped):
        sock = connect(server)
        sock.send(head(server, '/api/state'))
        line = b'X-Flood: ' + b'v' * 53 + b'\r\n'
        block = line * (MIB // len(line))
        sent = 0
        try:
            while sent < total and not stopped():
                sock.sendall(block)
                sent += len(block)
            sock.sendall(b'\r\n')
        except OSError:
            pass
        result['MiB taken by the server'] = round(sent / MIB, 1)
        result['status'] = status_of(read_answer(sock, 30))
        sock.close()
    return attack


def uploads(count, size, body_of=None, route='/api/picture', extension='png'):
    """`count` uploads at once to `route` of `size` bytes of junk, or of the
    picture body_of() gives."""
    def attack(server, result, stopped):
        statuses = [None] * count
        chunk = bytes(MIB)

        def one(i):
            try:
                sock = connect(server)
                body = body_of() if body_of else None
                length = len(body) if body is not None else size
                sock.sendall(head(server, f'{route}?name=attack{i}.{extension}', 'POST',
                                  f'Content-Length: {length}\r\n\r\n'))
                if body is not None:
                    sock.sendall(body)
                else:
                    sent = 0
                    while sent < size and not stopped():
                        n = min(len(chunk), size - sent)
                        sock.sendall(chunk[:n])
                        sent += n
                statuses[i] = status_of(read_answer(sock, 120))
                sock.close()
            except OSError as error:
                statuses[i] = f'reset after the answer? {type(error).__name__}'
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(180)
        result['status'] = sorted(str(s) for s in statuses)
        if getattr(server, 'tmpdir', None):
            result['bytes left in the private folder'] = sum(
                os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(server.tmpdir)
                for name in names)
    return attack


def over_limit_upload(server, result, _):
    """One byte more than the upload limit, sent by a plain HTTP client at a
    pace a network gives (a MiB every 10 ms): it reads the answer only once
    the whole body is sent."""
    def body():
        for _ in range(UPLOAD_LIMIT // MIB):
            yield bytes(MIB)
            time.sleep(0.01)
        yield b'x'
    connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=60)
    try:
        connection.request('POST', '/api/picture?name=over.png', body=body(),
                           headers={**server.headers, 'Content-Length': str(UPLOAD_LIMIT + 1)})
        response = connection.getresponse()
        result['status'] = response.status
        result['code'] = json.loads(response.read()).get('error')
    except OSError as error:
        result['status'] = f'no answer: {type(error).__name__}'
    finally:
        connection.close()


def make_clip(work):
    """A 2-second H.264 clip (ffmpeg), or None without ffmpeg."""
    if not shutil.which('ffmpeg'):
        return None
    path = os.path.join(work, 'clip.mp4')
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'testsrc2=size=64x48:rate=24', '-frames:v', '48', '-c:v', 'libx264', path], check=True)
    return path


def progressive_jpeg(work):
    """A 4096 x 4096 progressive JPEG of 99 scans (jpegtran's most; each
    luma coefficient in a scan of its own, then refined a pair at a time),
    made by ffmpeg and jpegtran; None when either is missing. (The readers
    refuse a progression that repeats scans, so this is about as many as a
    valid file has.)"""
    if not (shutil.which('ffmpeg') and shutil.which('jpegtran')):
        return None
    base, out, script = (os.path.join(work, name) for name in ('base.jpg', 'many-scans.jpg', 'scans.txt'))
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'testsrc2=size=4096x4096', '-frames:v', '1', '-q:v', '2', base], check=True)
    lines = ['0 1 2: 0 0 0 1;', '0 1 2: 0 0 1 0;', '1: 1 63 0 0;', '2: 1 63 0 0;']
    lines += [f'0: {k} {k} 0 1;' for k in range(1, 64)]
    lines += [f'0: {k} {k + 1} 1 0;' for k in range(1, 63, 2)] + ['0: 63 63 1 0;']
    with open(script, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    subprocess.run(['jpegtran', '-scans', script, '-outfile', out, base], check=True)
    with open(out, 'rb') as f:
        return f.read()


def busy_port(tool):
    first = Server(tool)
    try:
        start = time.perf_counter()
        second = subprocess.Popen([tool, '--serve', '--no-open', '--port', str(first.port)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            code = second.wait(5)
        except subprocess.TimeoutExpired:
            code = 'still serving after 5 s'
            second.terminate()
            second.wait(10)
        error = second.stderr.read().strip()
        return {'exit': code, 'message': error[:160], 'attack s': round(time.perf_counter() - start, 2)}
    finally:
        first.stop()


PAGE_BUDGET = 768 * MIB  # kPageMemoryBudget
CLIP_SIZES = ('640x360', '1920x1080', '3840x2160', '7168x7168', '8192x8192')


def flat_clip(work, size, frames=10):
    """A clip of `frames` flat grey frames of `size` (libx264): a few KB
    on disk, whatever its frames claim."""
    path = os.path.join(work, f'claim-{size}.mp4')
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    f'color=c=gray:s={size}:r=25', '-frames:v', str(frames), '-c:v', 'libx264', '-preset',
                    'ultrafast', '-threads', '2', path], check=True)
    return path


def tiny_packets_clip(work, packets):
    """A NUT file of `packets` frames of 2x2 grey pixels (rawvideo): a
    packet of a few bytes each."""
    path = os.path.join(work, 'tiny-packets.nut')
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'rawvideo', '-pix_fmt',
                    'gray', '-s', '2x2', '-r', '1000', '-i', '/dev/zero', '-frames:v', str(packets), '-c:v', 'rawvideo',
                    path], check=True)
    return path


def kill_above(server, ceiling, stop, killed):
    """Ends the server once its resident memory passes `ceiling` (a
    server without the page's budget may take many GB)."""
    while not stop.is_set():
        try:
            rss, _ = server.memory()
        except OSError:
            return
        if rss > ceiling:
            killed.append(rss)
            server.process.kill()
            return
        time.sleep(0.02)


def clip_through_page(tool, clip, args=()):
    """Sends `clip` to a fresh server, seeks to its last frame, exports it
    and waits for that export's end (a new export id's status): each step's
    status and refusal code, and the server's peak resident memory (VmHWM)
    against its start."""
    server = Server(tool, args)
    figures = {}
    stop, killed = threading.Event(), []
    watcher = threading.Thread(target=kill_above, args=(server, RSS_CEILING, stop, killed), daemon=True)
    watcher.start()
    try:
        with open(clip, 'rb') as f:
            body = f.read()
        name = os.path.basename(clip)
        status, _, answer = server.request('POST', f'/api/clip?name={name}', body=body, timeout=120)
        figures['open'] = status if status == 200 else f"{status} {json.loads(answer).get('error')}"
        if status == 200:
            frames = json.loads(answer)['clip']['frames']
            status, _, answer = server.request('POST', f'/api/seek?frame={frames - 1}', timeout=120)
            figures['seek'] = status
            status, _, answer = server.request('POST', '/api/export', timeout=30)
            started = json.loads(answer)
            figures['export'] = status
            if status == 202:
                end = time.monotonic() + 300
                while time.monotonic() < end:
                    state = json.loads(server.request('GET', '/api/export')[2])
                    if state['id'] == started['id'] and state['status'] != 'running':
                        failure = state.get('failure') or {}
                        figures['export'] = state['status'] + (f" {failure.get('error')}" if failure else '')
                        break
                    time.sleep(0.1)
        _, hwm = server.memory()
        figures['peak MiB'] = round(hwm / MIB, 1)
    except OSError as error:
        figures['error'] = f'{type(error).__name__}: {error}'
    finally:
        stop.set()
        watcher.join()
        if killed:
            figures['peak MiB'] = round(killed[0] / MIB, 1)
            figures['stopped'] = f'resident memory passed {RSS_CEILING >> 30} GiB'
        figures['start MiB'] = round(server.start_rss / MIB, 1)
        server.stop()
    return figures


def clip_claims(tool, work):
    """The table of clips claiming frames of each size; True when every
    row kept the budget."""
    ok = True
    print(f"{'clip':>16} {'start MiB':>10} {'peak MiB':>9}  open / seek / export")
    for size in CLIP_SIZES:
        figures = clip_through_page(tool, flat_clip(work, size))
        print(f"{size:>16} {figures['start MiB']:>10} {figures.get('peak MiB', '-'):>9}  {figures.get('open')} / "
              f"{figures.get('seek', '-')} / {figures.get('export', '-')} {figures.get('stopped', '')}", flush=True)
        ok &= check('error' not in figures and 'stopped' not in figures and
                    figures['peak MiB'] <= figures['start MiB'] + PAGE_BUDGET / MIB,
                    f"clip claiming {size}: peak {figures.get('peak MiB')} MiB within the budget of its start "
                    f"{figures['start MiB']} MiB ({figures.get('error', 'answered')})")
        opened = figures.get('open')
        ok &= check(opened in (200, '413 clip_needs_more_memory', '413 too_large_for_page'),
                    f'clip claiming {size}: opened, or refused by its memory ({opened})')
        exported = figures.get('export', 'done')
        ok &= check(exported in ('done', 'failed video_needs_more_memory'),
                    f'clip claiming {size}: exported, or refused by its memory ({exported})')
    # A clip of many tiny packets: the list of its frames counts against a
    # budget small enough that it is refused early.
    figures = clip_through_page(tool, tiny_packets_clip(work, 200_000), ('--max-memory', '4'))
    print(f"{'tiny packets':>16} {figures['start MiB']:>10} {figures.get('peak MiB', '-'):>9}  {figures.get('open')}",
          flush=True)
    ok &= check(figures.get('open') == '413 clip_index_too_large',
                f"200000 tiny packets under --max-memory 4: refused by its frame list ({figures.get('open')})")
    return ok


# --- running them -----------------------------------------------------------

def attacks(tool, work, wanted):
    big = os.path.join(work, 'big.png')
    if 'downloaders' in wanted:
        with open(big, 'wb') as f:  # 4096 x 2304: 36 MiB as RGBA
            f.write(png_bytes(4096, 2304, bytes(range(256)) * 48))
    bomb = png_bytes(8192, 8192, grey=True) if '8192' in wanted else None
    jpeg = progressive_jpeg(work) if 'progressive' in wanted else None
    clip = make_clip(work)
    clip_tmp = os.path.join(work, 'tmp')
    os.makedirs(clip_tmp, exist_ok=True)
    return [
        ('another local origin POSTing', {'picture': clip}, 'ffmpeg' if clip is None else None, other_origin),
        ('rebound Host under --listen 0.0.0.0', {'args': ('--listen', '0.0.0.0')}, None, rebinding),
        ('8 slow-byte connections', {}, None, slow_bytes(8)),
        ('32 stalled connections', {}, None, stalled(32)),
        ('a plain client past 64 stalled connections', {}, None, over_connection_limit(64)),
        ('8 never-reading downloaders', {'picture': big}, None, never_reading(8)),
        ('64 MiB of header lines', {}, None, header_flood(64 * MIB)),
        ('an upload one byte over the limit', {}, None, over_limit_upload),
        ('8 uploads of the largest size', {}, None, uploads(8, UPLOAD_LIMIT)),
        ('8 clips of the largest size sent', {'env': {'TMPDIR': clip_tmp}, 'tmpdir': clip_tmp}, None,
         uploads(8, UPLOAD_LIMIT, route='/api/clip', extension='mp4')),
        ('8 small pictures decoding to 8192x8192', {}, None, uploads(8, 0, lambda: bomb)),
        ('8 progressive JPEGs with many scans', {}, 'ffmpeg and jpegtran' if jpeg is None else None,
         uploads(8, 0, lambda: jpeg)),
    ]


def check(condition, message):
    print(('ok   ' if condition else 'FAIL ') + message)
    return condition


def judge(name, figures):
    """The bounds a server must keep; True when it does."""
    ok = check('error' not in figures, f"{name}: answered ({figures.get('error', 'no fault')})")
    ok &= check(figures['end MiB'] <= figures['start MiB'] + 64, f'{name}: resident memory back within 64 MB')
    if name == 'another local origin POSTing':
        ok &= check(figures.get('status') == [403] and not figures.get('changed'),
                    f'{name}: moves, seeks, exports, clips and reads all refused, nothing changed')
    elif name == 'rebound Host under --listen 0.0.0.0':
        ok &= check(figures.get('status') == [403, 403] and not figures.get('read state'), f'{name}: refused')
    elif name == '8 slow-byte connections':
        ok &= check(figures.get('still open at the end') == 0, f'{name}: closed by the server')
    elif name == '32 stalled connections':
        ok &= check(figures.get('status') == 200 and figures.get('normal request s', 99) < 3,
                    f"{name}: a normal request answered in {figures.get('normal request s')} s")
    elif name == 'a plain client past 64 stalled connections':
        ok &= check(figures.get('status') == 503,
                    f"{name}: the client gets the refusal (503), got {figures.get('status')}")
    elif name == '64 MiB of header lines':
        ok &= check(figures.get('status') == 431 and figures['peak MiB'] < figures['start MiB'] + 64,
                    f'{name}: refused (431) before its memory grew')
    elif name == 'an upload one byte over the limit':
        ok &= check(figures.get('status') == 413 and figures.get('code') == 'upload_too_large',
                    f"{name}: the client gets the refusal (413), got {figures.get('status')}")
    elif name == '8 uploads of the largest size':
        ok &= check(figures['peak MiB'] < 1024 and '503' in figures.get('status', []),
                    f"{name}: peak resident memory {figures['peak MiB']} MiB, the rest busy (503)")
    elif name == '8 clips of the largest size sent':
        ok &= check(figures['peak MiB'] < figures['start MiB'] + 128 and '503' in figures.get('status', []) and
                    '400' in figures.get('status', []) and figures.get('bytes left in the private folder') == 0,
                    f"{name}: one at a time on the disk (peak resident memory {figures['peak MiB']} MiB), the rest "
                    f"busy (503), junk refused (400), nothing left in the private folder")
    if name.startswith('8 uploads') or name.startswith('8 clips'):
        ok &= check(all(s.isdigit() for s in figures.get('status', ['none'])),
                    f"{name}: every client gets its answer's status, got {figures.get('status')}")
    elif name.startswith('8 small pictures') or name.startswith('8 progressive'):
        ok &= check(figures['peak MiB'] < 1024, f"{name}: peak resident memory {figures['peak MiB']} MiB")
    ok &= check(figures.get('probe failed', 0) == 0 or 'stalled connections' in name,
                f'{name}: normal requests answered meanwhile (slowest {figures.get("probe slowest s")} s)')
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--report', action='store_true', help='print the figures, check nothing')
    parser.add_argument('--attack', help='only the attacks whose name contains this')
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    ok = True
    with tempfile.TemporaryDirectory(prefix='kestrune-attacks-') as work:
        wanted = args.attack or 'downloaders 8192 progressive'
        for name, start, missing, attack in attacks(tool, work, wanted):
            if args.attack and args.attack not in name:
                continue
            if missing:
                print(f'skipped: {name} ({missing} missing)')
                continue
            server = Server(tool, start.get('args', ()), start.get('picture'), start.get('env'))
            server.tmpdir = start.get('tmpdir')
            try:
                figures = run_attack(server, attack)
            finally:
                server.stop()
            print(f'{name}: {json.dumps(figures)}', flush=True)
            if not args.report:
                ok &= judge(name, figures)
        if (not args.attack or 'clip' in args.attack) and shutil.which('ffmpeg'):
            ok &= clip_claims(tool, work) or args.report
        if not args.attack or 'port' in args.attack:
            figures = busy_port(tool)
            print(f'second server on a taken port: {json.dumps(figures)}')
            if not args.report:
                ok &= check(figures['exit'] not in (0, 'still serving after 5 s') and 'taken' in figures['message'],
                            'a taken port is an error with a message')
    if not args.report:
        print('all limits kept' if ok else 'some limits were not kept')
    return 0 if ok or args.report else 1


if __name__ == '__main__':
    sys.exit(main())
