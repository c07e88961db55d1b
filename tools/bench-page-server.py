#!/usr/bin/python3
"""The settings page's server answering slider moves, timed from outside.

Starts `kestrune-preview --serve` of each tool given with the same
1920x1080 picture and times, over one kept-alive connection, what a page's
slider move costs the server: the POST /api/slider answer (sent to last byte
read) and that answer followed by GET /api/curves.png, as the page asks
after a move. Tools take turns for several rounds in one run, so figures
side by side come from the same machine at the same time; medians are
printed, with the ratio of each tool to the first.

  tools/bench-page-server.py --tool LABEL=PATH [--tool LABEL=PATH ...]
                             [--moves 40] [--rounds 3] [--size 1920x1080]
"""
import argparse
import http.client
import os
import re
import statistics
import struct
import subprocess
import tempfile
import time
import urllib.parse
import zlib


def png_bytes(width, height):
    """RGB with every channel varying, so a move changes every pixel."""
    rows = []
    for y in range(height):
        row = bytearray(1 + width * 3)
        for x in range(width):
            row[1 + x * 3:4 + x * 3] = bytes((x * 255 // (width - 1), y * 255 // (height - 1),
                                               (x * 7 + y * 13 + (x * y) // 5) & 255))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b''.join(rows), 1)) + chunk(b'IEND', b''))


class Server:
    """A tool serving the picture; `headers` carry whatever the page would
    (the session cookie, when the server hands one out)."""

    def __init__(self, tool, picture):
        self.process = subprocess.Popen([tool, '--serve', '--port', '0', '--no-open', picture], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r'http://127\.0\.0\.1:(\d+)(/\S*)', line)
        assert match, f'no URL in {line!r}'
        self.connection = http.client.HTTPConnection('127.0.0.1', int(match[1]), timeout=60)
        self.headers = {}
        if urllib.parse.urlparse(match[2]).query:
            self.connection.request('GET', match[2])
            response = self.connection.getresponse()
            response.read()
            cookie = response.getheader('Set-Cookie')
            if cookie:
                self.headers['Cookie'] = cookie.split(';')[0]

    def call(self, method, path):
        self.connection.request(method, path, headers=self.headers)
        response = self.connection.getresponse()
        body = response.read()
        assert response.status == 200, f'{path}: {response.status} {body[:200]!r}'
        return body

    def stop(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait(10)


def time_moves(server, moves, round_):
    """Median seconds of a move's answer, and of the answer and the curves."""
    server.call('GET', '/api/frame')
    answer, with_curves = [], []
    for move in range(moves):
        value = 120 + (move + round_ * 7) % 60
        start = time.perf_counter()
        server.call('POST', f'/api/slider?index=3&value={value}')
        answered = time.perf_counter()
        server.call('GET', f'/api/curves.png?generation={move}')
        done = time.perf_counter()
        answer.append(answered - start)
        with_curves.append(done - start)
    return statistics.median(answer), statistics.median(with_curves)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', action='append', required=True, help='LABEL=PATH of a kestrune-preview')
    parser.add_argument('--moves', type=int, default=40)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--size', default='1920x1080')
    args = parser.parse_args()
    tools = [tool.split('=', 1) for tool in args.tool]
    width, height = map(int, args.size.split('x'))
    with tempfile.TemporaryDirectory() as work:
        picture = os.path.join(work, 'bench.png')
        with open(picture, 'wb') as f:
            f.write(png_bytes(width, height))
        results = {label: ([], []) for label, _ in tools}
        for round_ in range(args.rounds):
            for label, path in tools:
                server = Server(path, picture)
                try:
                    answer, with_curves = time_moves(server, args.moves, round_)
                finally:
                    server.stop()
                results[label][0].append(answer)
                results[label][1].append(with_curves)
    first = tools[0][0]
    base = [statistics.median(results[first][i]) for i in range(2)]
    print(f'slider move answered by the server, {args.size}, median of {args.rounds} rounds x {args.moves} moves:')
    for label, _ in tools:
        answer, with_curves = (statistics.median(results[label][i]) for i in range(2))
        print(f'  {label:>10}: answer {answer * 1000:7.2f} ms ({answer / base[0]:.2f} x {first}), '
              f'answer + curves.png {with_curves * 1000:7.2f} ms ({with_curves / base[1]:.2f} x {first})')


if __name__ == '__main__':
    main()
