#!/usr/bin/python3
"""The settings page of kestrune-preview in headless Chromium (Selenium).

Checks that the page's controls are the module's declaration as the tool's
--help states it, that slider moves group as the module links them, that
the picture on the page equals the tool's output for the page's own command
line, that a dropped non-picture gives a message, that bursts of moves are
coalesced to the latest, and measures the time from a slider move to the new
1920x1080 picture on screen (median printed). Saves a screenshot.

  preview_page_test.py --tool build/kestrune-preview --out DIR [--docs-screenshot FILE] [--docs DIR]

Exits 77 (reported by CTest as skipped) when Chromium, its driver or
Selenium is missing.
"""
import argparse
import atexit
import base64
import json
import os
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
CHROMIUM = '/usr/bin/chromium'
DRIVER = '/usr/bin/chromedriver'

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:
    print(f'SKIPPED: python3-selenium is missing ({error})')
    sys.exit(SKIP)


# --- PNG files, 8-bit RGB only: enough to write inputs and read outputs ----

def png_bytes(width, height, rgb, level=6):
    raw = b''.join(b'\0' + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, level)) + chunk(b'IEND', b''))


def png_size(data):
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    return struct.unpack('>II', data[16:24])


def read_png_rgb(data):
    """Pixels of an 8-bit RGB or RGBA, non-interlaced PNG, as RGB bytes."""
    width, height = png_size(data)
    depth, colour, interlace = data[24], data[25], data[28]
    assert depth == 8 and colour in (2, 6) and interlace == 0, 'unsupported PNG'
    channels = 3 if colour == 2 else 4
    at, idat = 8, b''
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        if kind == b'IDAT':
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    out, prior = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prior[i]
            c = prior[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prior = line
    if channels == 4:
        out = bytearray(b for i in range(0, len(out), 4) for b in out[i:i + 3])
    return width, height, bytes(out)


def test_picture(width, height):
    """RGB with every channel varying: ramps, and a product term so no two
    rows are alike."""
    pixels = bytearray(width * height * 3)
    for y in range(height):
        for x in range(width):
            at = (y * width + x) * 3
            pixels[at] = x * 255 // max(width - 1, 1)
            pixels[at + 1] = y * 255 // max(height - 1, 1)
            pixels[at + 2] = (x * 7 + y * 13 + (x * y) // 5) & 255
    return bytes(pixels)


# --- the tool ---------------------------------------------------------------

def declared_controls(tool):
    """Sliders and checkbox as the tool's --help lists them from the module."""
    help_text = subprocess.run([tool, '--help'], check=True, capture_output=True, text=True).stdout
    sliders = [dict(option=m[1], name=m[2], min=int(m[3]), max=int(m[4]), default=int(m[5]))
               for m in re.finditer(r'^  (--\w+ [RGB])  (.+?)  (-?\d+)\.\.(-?\d+), default (-?\d+)$', help_text, re.M)]
    link = re.search(r'^  --link  (.+?)  default (ticked|unticked)$', help_text, re.M)
    assert len(sliders) == 9 and link, f'--help lists no module sliders:\n{help_text}'
    return sliders, dict(label=link[1], default=link[2] == 'ticked')


class Server:
    def __init__(self, tool, args=()):
        self.process = subprocess.Popen([tool, '--serve', '--port', '0', *args], stdout=subprocess.PIPE, text=True)
        # Whatever fails later (Chromium not starting, say), the server must
        # not outlive the test: it holds the test's stderr, and CTest would
        # wait for it until the timeout.
        atexit.register(self.stop)
        line = self.process.stdout.readline()
        match = re.search(r'http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{64}', line)
        assert match, f'no URL with its secret in {line!r}'
        self.url = match[0]
        self.port = int(match[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


# --- the page ---------------------------------------------------------------

class Page:
    def __init__(self, url, width=1400, height=1000):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # rebind.test stands for a name an attacker points at this machine.
        for flag in ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--no-proxy-server', '--force-device-scale-factor=1',
                     '--host-resolver-rules=MAP rebind.test 127.0.0.1',
                     f'--window-size={width},{height}']:
            options.add_argument(flag)
        self.logs = []
        self.profile = tempfile.mkdtemp(prefix='kestrune-chromium-')
        options.add_argument('--user-data-dir=' + self.profile)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        self.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.driver.get(url)
        self.wait(lambda: self.js('return window.kestrunePage && window.kestrunePage.ready'), 'the page to start')

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=20):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.005).until(lambda _: condition())
        except Exception:
            raise AssertionError(f'timed out waiting for {what}; message: {self.text("message")!r}')

    def element(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def value(self, id_):
        return int(self.element(id_).get_attribute('value'))

    def moves_done(self):
        """Actions (slider moves, checkbox changes) the page has completed."""
        return self.js('return window.kestrunePage.completed')

    def wait_for_moves(self, count, what):
        self.wait(lambda: self.moves_done() >= count and self.js('return window.kestrunePage.pending') == 0, what)

    def fetch(self, route):
        """[status, headers' Content-Disposition, body as base64] of a GET from the page."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(async (r) => {
              const b = new Uint8Array(await r.arrayBuffer());
              let s = ''; for (const x of b) s += String.fromCharCode(x);
              done([r.status, r.headers.get('Content-Disposition'), btoa(s)]);
            });""", route)

    def set_range(self, index, value):
        """A slider move as the input event of the range control."""
        self.js("const r = document.getElementById('slider-' + arguments[0]); r.value = arguments[1];"
                "r.dispatchEvent(new Event('input', {bubbles: true}))", index, value)

    def sliders(self):
        return [self.value(f'slider-{i}') for i in range(9)]

    def drop(self, name, data, kind):
        errors = self.js('return window.kestrunePage.errors')
        self.js("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], arguments[1], {type: arguments[2]}));
            const target = document.getElementById('drop');
            for (const kind of ['dragenter', 'dragover', 'drop'])
              target.dispatchEvent(new DragEvent(kind, {dataTransfer: transfer, bubbles: true, cancelable: true}));
            """, base64.b64encode(data).decode(), name, kind)
        self.wait(lambda: 'opened ' + name in self.text('message') or
                  self.js('return window.kestrunePage.errors') > errors, f'the page to open {name}')

    def canvas_rgb(self):
        encoded = self.js("""
            const c = document.getElementById('picture');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
            return [c.width, c.height, btoa(s)];""")
        return encoded[0], encoded[1], base64.b64decode(encoded[2])

    def severe_logs(self):
        """The console's errors so far (kept across calls)."""
        self.logs += [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']
        return self.logs

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print('ok  ', message)


def check_listen_warning(tool):
    """--listen on an address other machines reach is warned about, and the
    URL printed names the port really bound."""
    process = subprocess.Popen([tool, '--serve', '--port', '0', '--listen', '0.0.0.0'], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline()
        warning = process.stderr.readline()
    finally:
        process.terminate()
        process.wait(10)
    check(re.search(r'http://0\.0\.0\.0:[1-9]\d*/', url) and 'warning' in warning,
          f'--listen 0.0.0.0 warns ({warning.strip()!r}) and prints the port ({url.strip()!r})')


HOSTILE_PAGE = """<!DOCTYPE html><html><body>
<form id="form" method="POST" enctype="text/plain" target="sink" action="TARGET/api/slider?index=0&value=77">
<input name="a" value="b"></form><iframe name="sink"></iframe>
<script>
window.attack = async function () {
  const target = 'TARGET', results = {};
  document.getElementById('form').submit();
  const quiet = {method: 'POST', mode: 'no-cors', credentials: 'include'};
  const tries = {
    textPlain: fetch(target + '/api/slider?index=1&value=78', {...quiet, headers: {'Content-Type': 'text/plain'}, body: 'x'}),
    chart: fetch(target + '/api/chart', quiet),
    link: fetch(target + '/api/link?value=0', quiet),
    otherName: fetch('http://localhost:PORT/api/slider?index=2&value=79', quiet),
    rebound: fetch('http://rebind.test:PORT/api/slider?index=2&value=80', quiet),
    readState: fetch(target + '/api/state', {credentials: 'include'}).then((r) => r.text()),
    readPicture: fetch(target + '/api/original.rgba', {credentials: 'include'}).then((r) => r.arrayBuffer()),
  };
  for (const [name, promise] of Object.entries(tries)) {
    try { const value = await promise; results[name] = typeof value === 'string' ? 'read: ' + value : 'sent'; }
    catch (error) { results[name] = 'failed'; }
  }
  for (const path of ['/api/curves.png', '/api/filtered.png', '/api/original.rgba']) {
    results[path] = await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve('loaded ' + image.naturalWidth);
      image.onerror = () => resolve('refused');
      image.src = target + path;
    });
  }
  await new Promise((resolve) => setTimeout(resolve, 500)); // the form's POST
  return results;
};
</script></body></html>"""


def check_hostile_pages(page, server):
    """A page of another local origin (another port of 127.0.0.1: the same
    site, so the browser sends the page's SameSite cookie along) posts
    forms, fetches with no-cors and text/plain bodies, loads images and
    tries other names for the server: nothing changes, nothing is read. A
    name pointed at this machine (DNS rebinding) gets nothing either; the
    page's own requests keep working."""
    import http.server
    import threading
    target = f'http://127.0.0.1:{server.port}'
    body = HOSTILE_PAGE.replace('TARGET', target).replace('PORT', str(server.port)).encode()

    class Hostile(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    hostile = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Hostile)
    threading.Thread(target=hostile.serve_forever, daemon=True).start()
    before = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
    page.severe_logs()  # the page's own so far; the refusals below are logged as errors, and dropped
    own = page.driver.current_window_handle
    try:
        page.driver.switch_to.new_window('tab')
        page.driver.get(f'http://127.0.0.1:{hostile.server_address[1]}/')
        results = page.driver.execute_async_script(
            'const done = arguments[arguments.length - 1]; window.attack().then(done, (e) => done(String(e)));')
        page.driver.get(f'http://rebind.test:{server.port}/api/state')
        rebound = page.driver.find_element(By.TAG_NAME, 'body').text
        page.driver.get(f'http://rebind.test:{server.port}/?token=' + server.url.split('token=')[1])
        rebound_with_secret = page.driver.find_element(By.TAG_NAME, 'body').text
        page.driver.close()
    finally:
        page.driver.switch_to.window(own)
        hostile.shutdown()
        page.driver.get_log('browser')
    after = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
    check(not any(str(value).startswith(('read', 'loaded')) for value in results.values()),
          f'another local origin reads nothing: {results}')
    check(after == before, 'another local origin changes nothing (form POST, no-cors fetches, text/plain, images)')
    check('"sliders"' not in rebound and 'answers to the address' in rebound_with_secret,
          f'a rebound name gets nothing, even with the secret ({rebound_with_secret!r})')
    done = page.moves_done()
    page.set_range(7, 130)
    page.wait_for_moves(done + 1, 'a move after the attacks')
    check(page.value('slider-7') == 130, "the page's own requests keep working")


def run_tests(tool, out):
    sliders, link = declared_controls(tool)
    check_listen_warning(tool)
    work = tempfile.mkdtemp(prefix='kestrune-page-')
    server = Server(tool)
    page = Page(server.url)
    try:
        # The controls are the module's declaration.
        for i, slider in enumerate(sliders):
            label = page.driver.find_element(By.CSS_SELECTOR, f'label[for="slider-{i}"]').text
            for id_ in (f'slider-{i}', f'number-{i}'):
                element = page.element(id_)
                got = (int(element.get_attribute('min')), int(element.get_attribute('max')), page.value(id_))
                check(got == (slider['min'], slider['max'], slider['default']),
                      f'{id_} ({slider["option"]}) range and default {got}')
            check(label == slider['name'], f'slider {i} is named {label!r}')
            key = page.element(f'slider-{i}').get_attribute('data-key')
            check(key == slider['option'][2:], f'slider {i} has the key {key!r} from the declaration route')
        groups = {slider['option'].split()[0] for slider in sliders}
        separators = len(page.driver.find_elements(By.CSS_SELECTOR, '#sliders span.group'))
        check(separators == len(groups) - 1, f'the sliders stand in {separators + 1} groups')
        check(page.text('link-label') == link['label'], f'checkbox label {page.text("link-label")!r}')
        check(page.element('link').is_selected() == link['default'], 'checkbox default')

        # Keyboard and mouse move a slider; with the box ticked the module
        # moves the group.
        assert link['default'], 'the checks below start from a ticked box'
        done = page.moves_done()
        page.element('slider-0').send_keys(Keys.ARROW_RIGHT)
        page.wait_for_moves(done + 1, 'a keyboard move')
        check(page.sliders()[:3] == [sliders[0]['default'] + 1] * 3, f'ticked: R levels by keyboard moves G and B '
              f'({page.sliders()[:3]})')
        done = page.moves_done()
        range_element = page.element('slider-0')
        ActionChains(page.driver).move_to_element_with_offset(range_element, range_element.size['width'] // 4, 0) \
            .click().perform()
        page.wait_for_moves(done + 1, 'a mouse move')
        levels = page.sliders()[:3]
        check(levels[0] != sliders[0]['default'] + 1 and levels == [levels[0]] * 3,
              f'ticked: R levels by mouse moves G and B ({levels})')
        page.element('link').click()
        page.wait_for_moves(done + 2, 'the checkbox')
        done = page.moves_done()
        number = page.element('number-0')
        number.send_keys(Keys.CONTROL, 'a')
        number.send_keys('3', Keys.ENTER)
        page.wait_for_moves(done + 1, 'a number field move')
        check(page.sliders()[:3] == [3, levels[1], levels[2]], f'unticked: only R levels moves ({page.sliders()[:3]})')

        # Values outside the range are not sent.
        number.send_keys(Keys.CONTROL, 'a')
        number.send_keys(str(sliders[0]['max'] + 1), Keys.ENTER)
        page.wait(lambda: 'outside' in page.text('message'), 'the range message')
        check(page.value('slider-0') == 3 and page.value('number-0') == 3, 'an out-of-range value is not sent')

        # The picture on the page is the tool's output for the page's command.
        width, height = 67, 45
        small = test_picture(width, height)
        with open(os.path.join(work, 'small.png'), 'wb') as f:
            f.write(png_bytes(width, height, small))
        page.drop('small.png', png_bytes(width, height, small), 'image/png')
        check('opened small.png' in page.text('message'), f'a dropped PNG opens ({page.text("message")!r})')
        done = page.moves_done()
        page.set_range(4, 160)
        page.set_range(8, 70)
        page.wait_for_moves(done + 2, 'gamma moves')
        page.js("const s = document.getElementById('split'); s.value = 0; s.dispatchEvent(new Event('input'))")
        command = page.text('command')
        subprocess.run(shlex.split(command.replace('kestrune-preview', shlex.quote(tool), 1)), cwd=work, check=True)
        _, _, expected = read_png_rgb(open(os.path.join(work, 'small-posterized.png'), 'rb').read())
        got_width, got_height, shown = page.canvas_rgb()
        differing = sum(1 for i in range(0, len(expected), 3) if expected[i:i + 3] != shown[i:i + 3])
        check((got_width, got_height) == (width, height) and differing == 0 and expected != small,
              f'every pixel on the page equals `{command}` ({differing} differ)')
        status, disposition, body = page.fetch(page.element('download').get_attribute('href'))
        downloaded = read_png_rgb(base64.b64decode(body))
        check(status == 200 and downloaded == (width, height, expected) and 'small-posterized.png' in disposition,
              'the download is the filtered PNG')

        # A dropped non-picture gives a message; the server goes on.
        page.drop('notes.txt', b'not a picture at all\n', 'text/plain')
        check('not a PNG or JPEG file' in page.text('message') and
              'error' in page.element('message').get_attribute('class'),
              f'a non-picture gives a message ({page.text("message")!r})')
        done = page.moves_done()
        page.set_range(5, 90)
        page.wait_for_moves(done + 1, 'a move after the fault')
        check(page.value('slider-5') == 90, 'the server goes on after a non-picture')

        # A burst of moves is coalesced: the latest value wins.
        done = page.moves_done()
        page.js("""const r = document.getElementById('slider-6');
                   for (let v = 101; v <= 160; ++v) { r.value = v; r.dispatchEvent(new Event('input')); }""")
        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and page.moves_done() > done, 'the burst')
        state = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
        sent = page.moves_done() - done
        check(sent < 60 and state['sliders'][6] == 160 and page.value('slider-6') == 160,
              f'a burst of 60 moves sent {sent} requests, ending at the latest value')

        # Several sliders moved before an answer returns: one request in
        # flight, then each slider's latest value once, in the order of the
        # latest moves; a checkbox change in between is not jumped over.
        done, sent = page.moves_done(), len(page.js('return window.kestrunePage.sent'))
        page.js("""const move = (i, v) => { const r = document.getElementById('slider-' + i); r.value = v;
                                          r.dispatchEvent(new Event('input')); };
                   move(0, 10); move(3, 150); move(6, 90); move(3, 151); move(0, 12); move(6, 91);""")
        page.wait_for_moves(done + 4, 'the queued moves')
        order = page.js('return window.kestrunePage.sent')[sent:]
        state = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
        check(order == ['0=10', '3=151', '0=12', '6=91'] and
              [state['sliders'][i] for i in (0, 3, 6)] == [12, 151, 91] == [page.value(f'slider-{i}') for i in (0, 3, 6)],
              f'moves of three sliders while one is answered: sent {order}, each ending at its latest value')
        linked = page.element('link').is_selected()
        done, sent = page.moves_done(), len(page.js('return window.kestrunePage.sent'))
        page.js("""const move = (v) => { const r = document.getElementById('slider-0'); r.value = v;
                                       r.dispatchEvent(new Event('input')); };
                   move(20); document.getElementById('link').click(); move(21); move(22);""")
        page.wait_for_moves(done + 3, 'the moves around the checkbox')
        order = page.js('return window.kestrunePage.sent')[sent:]
        state = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
        check(order == ['0=20', f'link={str(not linked).lower()}', '0=22'] and state['link'] == (not linked) and
              state['sliders'][0] == 22, f'a move queued after a checkbox change stays after it: sent {order}')
        page.element('link').click()
        page.wait_for_moves(done + 4, 'the checkbox back')

        check_hostile_pages(page, server)

        # Latency on a 1920x1080 picture: gamma1 R moves at the default
        # levels, then at 200 levels per channel.
        big = test_picture(1920, 1080)
        page.drop('big.png', png_bytes(1920, 1080, big, 1), 'image/png')
        check('opened big.png' in page.text('message'), 'a 1920x1080 PNG opens')
        done = page.moves_done()
        page.element('link').click()
        page.set_range(0, sliders[0]['default'])
        page.wait_for_moves(done + 2, 'the levels back at their default')
        check(page.sliders()[:3] == [sliders[0]['default']] * 3, 'levels back at their default')
        medians = {}
        for label, levels in ((f'levels {sliders[0]["default"]}', None), ('levels 200', 200)):
            if levels is not None:
                done = page.moves_done()
                page.set_range(0, levels)
                page.wait_for_moves(done + 1, 'levels 200')
            first = page.js('return window.kestrunePage.latencies.length')
            first_stage = page.js('return window.kestrunePage.stages.length')
            for move in range(20):
                page.set_range(3, 120 + move + (1 if levels is None else 30))
                page.wait(lambda: page.js('return window.kestrunePage.latencies.length') > first + move,
                          f'move {move}')
                time.sleep(0.02)
            latencies = page.js('return window.kestrunePage.latencies')[first:]
            kind = {0: 'channel maps', 1: 'palette bytes', 2: 'palette words', 4: 'RGBA'}[
                page.js('return window.kestrunePage.lastFrameKind')]
            stages = page.js('return window.kestrunePage.stages')[first_stage:]
            parts = ', '.join(f'{part} {statistics.median(s[part] for s in stages):.1f}'
                              for part in ('answer', 'decode', 'draw'))
            medians[label] = statistics.median(latencies)
            print(f'slider move to picture on screen, 1920x1080, {label}: median {medians[label]:.1f} ms, '
                  f'min {min(latencies):.1f}, max {max(latencies):.1f} ({len(latencies)} moves; picture sent as {kind}; medians of the parts: {parts})')
        check(max(medians.values()) < 2000, 'latency within the sanity bound (2 s)')
        page.driver.save_screenshot(os.path.join(out, 'preview-page.png'))
        print('screenshot:', os.path.join(out, 'preview-page.png'))
        severe = [entry for entry in page.severe_logs() if '/api/' not in entry['message']]
        check(not severe, f'no script errors in the console {severe}')
    finally:
        page.quit()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def docs_screenshot(tool, path):
    """The README's picture of the page: the colour chart at a set of
    settings, half before and half after."""
    server = Server(tool, ['--levels', '4,4,4', '--gamma1', ',,160'])
    page = Page(server.url, 1280, 860)
    try:
        page.js('document.activeElement.blur()')
        page.driver.save_screenshot(path)
    finally:
        page.quit()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--out', default='.')
    parser.add_argument('--docs-screenshot', help='write the README screenshot to this file and stop')
    parser.add_argument('--docs', help="docs folder whose screenshot must match the page's size")
    args = parser.parse_args()
    for program in (CHROMIUM, DRIVER):
        if not os.access(program, os.X_OK):
            print(f'SKIPPED: {program} is missing (apt-get install chromium chromium-driver)')
            return SKIP
    tool = os.path.abspath(args.tool)
    os.makedirs(args.out, exist_ok=True)
    if args.docs_screenshot:
        docs_screenshot(tool, args.docs_screenshot)
        return 0
    run_tests(tool, args.out)
    if args.docs:
        # A screenshot is not byte-reproducible (fonts, antialiasing): it is
        # checked by size, against a fresh one taken the same way.
        fresh = os.path.join(args.out, 'docs-preview-page.png')
        docs_screenshot(tool, fresh)
        current = png_size(open(os.path.join(args.docs, 'preview-page.png'), 'rb').read())
        check(current == png_size(open(fresh, 'rb').read()),
              f'docs/preview-page.png is {current}, as the page shoots now (else run tools/docs-pictures.sh)')
    print('all page checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
