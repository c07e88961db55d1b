#!/usr/bin/env python3
"""The settings page's "same result elsewhere" lines, pasted as they are.

kestrune-preview --serve is started in a folder of its own on a picture in
a folder beside it (../pics/NAME.png), the settings are set with every
channel different and the box cleared, and each line the state gives is run
with `sh -c` from the server's folder: the kestrune-preview command line,
then the host's line. The host's picture must equal the command line's,
pixel for pixel: ffmpeg's and GStreamer's on the same picture, melt's on
melt's own reading of it (the same line with the filter taken out, filtered
by the command line), since melt resamples a picture as it reads it. Sizes:
1080 x 1920 (a width ffmpeg pads), an odd one, and one a multiple of 16.
Exit status 77 (skipped) when the host, or the ffmpeg that makes and
decodes the pictures, is not installed.
    paste_test.py ffmpeg|melt|gstreamer --tool KESTRUNE_PREVIEW
"""
import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SIZES = [(1080, 1920), (101, 37), (96, 64)]
LEVELS, GAMMA1, GAMMA2 = (3, 4, 8), (160, 100, 50), (100, 200, 100)
HOSTS = {'ffmpeg': 'ffmpeg', 'melt': 'melt', 'gstreamer': 'gst-launch-1.0'}
QUIET = ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin']


def rgb(path):
    """A picture's pixels as rgb24 bytes, with its size."""
    probe = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                            'stream=width,height', '-of', 'csv=p=0', path], check=True, capture_output=True, text=True)
    width, height = (int(v) for v in probe.stdout.strip().split(','))
    data = subprocess.run([*QUIET, '-i', path, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], check=True,
                          capture_output=True).stdout
    return width, height, data


def paste(line, cwd, output=None):
    """Runs a line as a user pasting it into a shell in `cwd` would. With
    `output`, a melt line is run again while it wrote nothing there: on a
    busy machine melt 7 now and then ends at once, status 0, no frame
    written, with or without the filter."""
    for _ in range(3):
        result = subprocess.run(['sh', '-c', line], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f'FAIL: the pasted line failed ({result.returncode}): {line}\n{result.stdout}{result.stderr}')
        if output is None or ' melt ' not in line or os.path.exists(output):
            return


class Server:
    """kestrune-preview --serve PICTURE, run in `cwd`, with its secret."""

    def __init__(self, tool, picture, cwd):
        env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        self.process = subprocess.Popen([tool, '--serve', picture, '--port', '0', '--no-open'], cwd=cwd, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.search(r'http://([^/]+)/\?token=([0-9a-f]+)', line)
        if not match:
            self.process.kill()
            sys.exit(f'FAIL: no address printed: {line!r}')
        self.host, self.token = match.group(1), match.group(2)

    def request(self, method, path):
        host, port = self.host.rsplit(':', 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=60)
        connection.request(method, path, headers={'X-Kestrune-Token': self.token})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        if response.status != 200:
            sys.exit(f'FAIL: {method} {path}: {response.status} {body[:200]!r}')
        return body

    def close(self):
        self.process.terminate()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('host', choices=HOSTS)
    parser.add_argument('--tool', required=True)
    args = parser.parse_args()
    for needed in ('ffmpeg', 'ffprobe', HOSTS[args.host]):
        if not shutil.which(needed):
            print(f'SKIP: {needed} is not installed')
            return 77
    import json
    tool = os.path.abspath(args.tool)
    with tempfile.TemporaryDirectory() as work:
        pics, run = os.path.join(work, 'pics'), os.path.join(work, 'run')
        os.mkdir(pics)
        os.mkdir(run)
        for width, height in SIZES:
            name = f'photo {width}x{height}.png'
            # testsrc2 makes even sizes: an odd one is cropped from the next.
            subprocess.run([*QUIET, '-f', 'lavfi', '-i', f'testsrc2=size={width + width % 2}x{height + height % 2}',
                            '-vf', f'format=rgb24,crop={width}:{height}:0:0', '-frames:v', '1', '-update', '1',
                            os.path.join(pics, name)], check=True)
            server = Server(tool, os.path.join('..', 'pics', name), run)
            try:
                values = ','.join(str(v) for v in (*LEVELS, *GAMMA1, *GAMMA2))
                server.request('POST', f'/api/settings?values={values}&link=0')
                state = json.loads(server.request('GET', '/api/state'))
            finally:
                server.close()
            output = os.path.join(run, f'photo {width}x{height}-posterized.png')
            paste(state['command'], run)
            expected = rgb(output)
            original = rgb(os.path.join(pics, name))
            if expected[:2] != (width, height) or expected == original:
                sys.exit(f'FAIL: the command line wrote {expected[:2]}, filtered: {expected != original}')
            os.remove(output)
            line = state[args.host]
            paste(line, run, output)
            got = rgb(output)
            os.remove(output)
            if args.host == 'melt':
                # melt's own reading of the picture: the line without its
                # filter, then filtered by the command line.
                plain = re.sub(r' -filter frei0r\.kestrune .* link=0 ', ' ', line)
                if plain == line:
                    sys.exit(f'FAIL: no filter in the melt line: {line}')
                paste(plain, run, output)
                os.rename(output, os.path.join(run, 'plain.png'))
                paste(state['command'].replace(f"'../pics/{name}'", 'plain.png'), run)
                expected = rgb(output)
                os.remove(output)
            differing = sum(1 for i in range(0, len(expected[2]), 3) if expected[2][i:i + 3] != got[2][i:i + 3])
            if got[:2] != expected[:2] or differing:
                sys.exit(f'FAIL: {args.host} at {width}x{height}: {got[:2]}, {differing} pixels differ from the '
                         f'command line\'s\n  {line}')
            print(f'{args.host} at {width}x{height}: every pixel equal to the command line\'s, as pasted: {line}')
        check_clip(tool, args.host, work)
    return 0


def frames_of(path):
    """The video frames of a file, counted by decoding, with their size."""
    probe = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_entries',
                            'stream=width,height,nb_read_frames', '-of', 'csv=p=0', path], check=True,
                           capture_output=True, text=True)
    return tuple(int(v) for v in probe.stdout.strip().split(','))


def check_clip(tool, host, work):
    """A clip with sound, of a width ffmpeg pads (420 x 240), served from
    a folder beside the server's: the command line and the host's line both
    run as pasted and write the clip's frames, at its size, into the export's
    name (lossy encoders: the frames are compared by count and size)."""
    import json
    clips, run = os.path.join(work, 'clips'), os.path.join(work, 'run')
    os.mkdir(clips)
    name = 'in clip.mp4'
    subprocess.run([*QUIET, '-f', 'lavfi', '-i', 'testsrc2=size=420x240:rate=25', '-f', 'lavfi', '-i',
                    'sine=frequency=440', '-frames:v', '6', '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                    '-c:a', 'aac', os.path.join(clips, name)], check=True)
    server = Server(tool, os.path.join('..', 'clips', name), run)
    try:
        server.request('POST', '/api/settings?values=3,4,8,160,100,50,100,200,100&link=0')
        state = json.loads(server.request('GET', '/api/state'))
    finally:
        server.close()
    expected = frames_of(os.path.join(clips, name))
    output = os.path.join(run, 'in clip-kestrune.mp4')
    for line in (state['command'], state[host]):
        paste(line, run, output)
        got = frames_of(output)
        os.remove(output)
        if got != expected:
            sys.exit(f'FAIL: a clip through the pasted line has (width, height, frames) {got}, not {expected}:\n  '
                     f'{line}')
        print(f'clip 420x240 with sound: {got[2]} frames as pasted: {line}')


if __name__ == '__main__':
    sys.exit(main())
