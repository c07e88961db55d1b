#!/usr/bin/python3
"""The settings page's clip view in headless Chromium, timed from the page.

Makes a 1920x1080 H.264 clip (testsrc2 at 25 fps, libx264 with a key frame
every 50 frames), starts `kestrune-preview --serve` on it for each tool
given, opens the page in headless Chromium and measures what a person
editing sees:
  - step: a → key on the timeline to the next frame's picture drawn and a
    display frame past it (the page's `drawn` hook, then
    requestAnimationFrame), one step at a time with a pause between;
  - seek: the timeline moved to a random frame, to its picture on screen;
  - playback: the clip played from its first frame at its rate, the frames
    the page showed and skipped (its `playback` hook).
Tools take turns round by round in one run, each round on a fresh server
and browser, so the figures side by side come from the same machine at the
same time; medians over all rounds are printed.

  tools/bench-clip-view.py --tool LABEL=PATH [--tool LABEL=PATH ...]
                           [--rounds 3] [--steps 30] [--seeks 20] [--frames 200]
                           [--window 1920x1080] [--levels 5]

Needs ffmpeg, chromium, chromium-driver and python3-selenium
(`tools/install-deps.sh tests`).
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = '/usr/bin/chromium'
DRIVER = '/usr/bin/chromedriver'

# Resolves with milliseconds from `act` (run first) to the first display
# frame after the page drew a picture whose clip frame is `target`.
TIMED = """
const [act, target, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const page = window.kestrunePage;
const drawn = page.drawn;
const t0 = performance.now();
new Function(act)();
// A page that names the clip frame it drew (drawnFrame) may draw it before
// its request ends; one that does not has drawn it once the request ends.
const poll = () => {
  const shown = page.drawnFrame === undefined
    ? page.pending === 0 && Number(document.getElementById('timeline').value) === target
    : page.drawnFrame === target;
  if (page.drawn > drawn && shown) {
    requestAnimationFrame(() => done(performance.now() - t0));
  } else if (performance.now() - t0 > 20000) {
    done(-1);
  } else {
    setTimeout(poll, 1);
  }
};
poll();
"""

STEP = """document.getElementById('timeline').dispatchEvent(
  new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true, cancelable: true}));"""


def seek_action(frame):
    return (f"const r = document.getElementById('timeline'); r.value = {frame};"
            "r.dispatchEvent(new Event('input', {bubbles: true}));")


def make_clip(path, frames):
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    'testsrc2=size=1920x1080:rate=25', '-frames:v', str(frames), '-c:v', 'libx264', '-g', '50',
                    '-pix_fmt', 'yuv420p', path], check=True)


class Server:
    def __init__(self, tool, clip):
        self.process = subprocess.Popen([tool, '--serve', '--port', '0', '--no-open', clip],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r'http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64}', line)
        assert match, f'no address in {line!r}'
        self.url = match[0]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def open_page(url, width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--no-proxy-server',
                 '--force-device-scale-factor=1', f'--window-size={width},{height}']:
        options.add_argument(flag)
    profile = tempfile.mkdtemp(prefix='kestrune-bench-chromium-')
    options.add_argument('--user-data-dir=' + profile)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
    driver.set_script_timeout(60)
    driver.get(url)
    for _ in range(2000):
        if driver.execute_script('return !!(window.kestrunePage && window.kestrunePage.ready)'):
            break
    return driver, profile


def timed(driver, act, target):
    ms = driver.execute_async_script(TIMED, act, target)
    assert ms >= 0, f'no picture of frame {target} within 20 s'
    return ms


def one_round(tool, clip, args, seeks, width, height):
    server = Server(tool, clip)
    driver, profile = open_page(server.url, width, height)
    try:
        # The levels of every channel (256: frames too rich for the palette
        # form travel as RGBA), then the page opened again on them.
        driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(`/api/settings?values=${arguments[0]},${arguments[0]},${arguments[0]},100,100,100,100,100,100"
            "&link=0`, {method: 'POST'}).then(() => done());", args.levels)
        driver.refresh()
        for _ in range(2000):
            if driver.execute_script('return !!(window.kestrunePage && window.kestrunePage.ready)'):
                break
        steps = []
        timed(driver, seek_action(10), 10)
        for i in range(args.steps):
            driver.execute_async_script('setTimeout(arguments[0], 150)')  # a person's pace
            steps.append(timed(driver, STEP, 11 + i))
        sought = []
        for frame in seeks:
            driver.execute_async_script('setTimeout(arguments[0], 150)')
            sought.append(timed(driver, seek_action(frame), frame))
        timed(driver, seek_action(0), 0)
        before = driver.execute_script('return Object.assign({}, window.kestrunePage.playback)')
        driver.execute_script("document.getElementById('play').click()")
        driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const wait = () => document.getElementById('play').getAttribute('aria-pressed') === 'false'
              && window.kestrunePage.playback.shown > arguments[0] ? done() : setTimeout(wait, 20);
            setTimeout(wait, 100);""", before['shown'])
        after = driver.execute_script('return Object.assign({}, window.kestrunePage.playback)')
        played = (after['shown'] - before['shown'], after['skipped'] - before['skipped'])
        return steps, sought, played
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', action='append', required=True, help='LABEL=PATH of a kestrune-preview')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--steps', type=int, default=30)
    parser.add_argument('--seeks', type=int, default=20)
    parser.add_argument('--frames', type=int, default=200)
    parser.add_argument('--window', default='1920x1080')
    parser.add_argument('--levels', type=int, default=5, help='levels of every channel (2..256)')
    args = parser.parse_args()
    tools = [tool.split('=', 1) for tool in args.tool]
    width, height = map(int, args.window.split('x'))
    work = tempfile.mkdtemp(prefix='kestrune-bench-clip-')
    try:
        clip = os.path.join(work, 'clip.mp4')
        make_clip(clip, args.frames)
        results = {label: ([], [], []) for label, _ in tools}
        for round_ in range(args.rounds):
            # The same random frames for every tool in a round.
            seeks = random.Random(round_).sample(range(args.frames), args.seeks)
            for label, path in tools:
                steps, sought, played = one_round(path, clip, args, seeks, width, height)
                results[label][0].extend(steps)
                results[label][1].extend(sought)
                results[label][2].append(played)
                print(f'round {round_ + 1} {label}: step {statistics.median(steps):.1f} ms, '
                      f'seek {statistics.median(sought):.1f} ms, playback {played[0]} shown / {played[1]} skipped',
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f'\nclip view, 1920x1080 H.264 (-g 50, {args.frames} frames at 25 fps), window {args.window}, '
          f'levels {args.levels}, {args.rounds} rounds interleaved:')
    for label, _ in tools:
        steps, sought, played = results[label]
        print(f'  {label:>10}: step median {statistics.median(steps):6.1f} ms (of {len(steps)}), '
              f'seek median {statistics.median(sought):6.1f} ms (of {len(sought)}), playback per round '
              + ', '.join(f'{shown} shown / {skipped} skipped' for shown, skipped in played))


if __name__ == '__main__':
    main()
