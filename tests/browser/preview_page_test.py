#!/usr/bin/python3
"""The settings page of kestrune-preview in headless Chromium (Selenium).

Checks that the page's controls are the module's declaration as the tool's
--help states it, that slider moves group as the module links them, that
the picture on the page equals the tool's output for the page's own command
line (and ffmpeg's through the ffmpeg line the page gives, pasted into a
shell, where ffmpeg and the plugin are there), for Japanese and spaced file
names too, that
messages say what is wrong and clear when it is fixed, that undo and redo,
the defaults and presets restore settings, the levels scale, the split
dragged on the picture, fit and 100 %, upload progress, keyboard reach,
both languages (the English page saying what each declared slider does),
the layout at phone and desktop sizes (at 1280 px every slider value
reachable by dragging, Shift-drags exact, commands wrapped between words,
the tags clear of the picture; on a phone the picture in view), that a lost
server shows as lost, that a restarted server's old tab and plain address
say where the new address is in the browser's language, that --serve opens
the browser on a desktop, that bursts of moves are coalesced to the latest and queued
moves keep their order, that pages of other local origins and rebound names
neither change nor read anything, and
measures the time from a slider move to the new 1920x1080 picture on screen
(median printed). Saves screenshots.

  preview_page_test.py --tool build/kestrune-preview --out DIR [--docs-screenshots DIR] [--docs DIR]

Exits 77 (reported by CTest as skipped) when Chromium, its driver or
Selenium is missing.
"""
import argparse
import atexit
import base64
import json
import math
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
import urllib.parse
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


def read_png_pixels(data):
    """Pixels of an 8-bit RGB or RGBA, non-interlaced PNG as stored: width,
    height, channels (3 or 4) and the unfiltered bytes."""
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
    return width, height, channels, bytes(out)


def read_png_rgb(data):
    """Pixels of an 8-bit RGB or RGBA, non-interlaced PNG, as RGB bytes."""
    width, height, channels, pixels = read_png_pixels(data)
    if channels == 4:
        pixels = bytes(b for i in range(0, len(pixels), 4) for b in pixels[i:i + 3])
    return width, height, pixels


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
    def __init__(self, tool, args=(), cwd=None, port=0, env=None):
        self.process = subprocess.Popen([tool, '--serve', '--port', str(port), '--no-open', *args],
                                        stdout=subprocess.PIPE, text=True, cwd=cwd, env=env)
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
    def __init__(self, url, width=1400, height=1000, language='en'):
        options = webdriver.ChromeOptions()
        options.add_experimental_option('prefs', {'intl.accept_languages': f'{language},en'})
        options.add_argument(f'--lang={language}')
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
        # The page's viewport exactly width x height, whatever the window's frame.
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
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
        """A slider move to `value` as the input event of the range control."""
        self.js("const p = window.kestrunePage.positionOf(arguments[0], arguments[1]);"
                "if (p < 0) throw new Error('no position for ' + arguments[1]);"
                "const r = document.getElementById('slider-' + arguments[0]); r.value = p;"
                "r.dispatchEvent(new Event('input', {bubbles: true}))", index, value)

    def slider_value(self, index):
        """The value slider `index` stands at (its position's value)."""
        return int(self.element(f'slider-{index}').get_attribute('aria-valuetext'))

    def sliders(self):
        return [self.slider_value(i) for i in range(9)]

    def fields(self):
        return [self.value(f'number-{i}') for i in range(9)]

    def state(self):
        return json.loads(base64.b64decode(self.fetch('/api/state')[2]))

    def rect(self, id_):
        return self.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                       "return {left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom};", id_)

    def drop(self, name, data, kind, target='panel'):
        """Drops a file on element `target` (beside the picture by default)."""
        errors = self.js('return window.kestrunePage.errors')
        self.js("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], arguments[1], {type: arguments[2]}));
            const target = document.getElementById(arguments[3]);
            for (const kind of ['dragenter', 'dragover', 'drop'])
              target.dispatchEvent(new DragEvent(kind, {dataTransfer: transfer, bubbles: true, cancelable: true}));
            """, base64.b64encode(data).decode(), name, kind, target)
        self.wait(lambda: (name in self.text('message') and not self.element('progress').is_displayed()) or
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
    process = subprocess.Popen([tool, '--serve', '--port', '0', '--no-open', '--listen', '0.0.0.0'],
                               stdout=subprocess.PIPE,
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
    seek: fetch(target + '/api/seek?frame=5', quiet),
    exportStart: fetch(target + '/api/export', quiet),
    clipSent: fetch(target + '/api/clip?name=sent.mp4', {...quiet, body: 'not a clip'}),
    readFrame: fetch(target + '/api/clip/frame?frame=1&width=16&height=16', {credentials: 'include'}).then((r) => r.text()),
    readClipOriginal: fetch(target + '/api/clip/original.rgba?frame=1', {credentials: 'include'}).then((r) => r.text()),
    readExport: fetch(target + '/api/export', {credentials: 'include'}).then((r) => r.text()),
  };
  for (const [name, promise] of Object.entries(tries)) {
    try { const value = await promise; results[name] = typeof value === 'string' ? 'read: ' + value : 'sent'; }
    catch (error) { results[name] = 'failed'; }
  }
  for (const path of ['/api/curves.png', '/api/filtered.png', '/api/original.rgba', '/api/export/file',
                      '/api/clip/frame?frame=1&width=16&height=16', '/api/clip/original.rgba?frame=1']) {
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
    tries other names for the server: nothing changes (no move, no seek, no
    export started, no clip sent), nothing is read (state, pictures, clip
    frames, the export). A name pointed at this machine (DNS rebinding) gets
    nothing either; the page's own requests keep working."""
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
    export_before = json.loads(base64.b64decode(page.fetch('/api/export')[2]))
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
    export_after = json.loads(base64.b64decode(page.fetch('/api/export')[2]))
    check(not any(str(value).startswith(('read', 'loaded')) for value in results.values()),
          f'another local origin reads nothing: {results}')
    check(after == before and export_after == export_before,
          'another local origin changes nothing (form POST, no-cors fetches, text/plain, images; '
          f'{"a clip at frame " + str(after["clip"]["frame"]) if after["clip"] else "a picture"}, export '
          f'{export_after["status"]})')
    check('"sliders"' not in rebound and 'answers to the address' in rebound_with_secret,
          f'a rebound name gets nothing, even with the secret ({rebound_with_secret!r})')
    done = page.moves_done()
    page.set_range(7, 130)
    page.wait_for_moves(done + 1, 'a move after the attacks')
    check(page.slider_value(7) == 130, "the page's own requests keep working")


def slider_from_double(d, low, high):
    """The frei0r plugin's mapping (docs/frei0r-plugin.md)."""
    return low if not d > 0 else high if d >= 1 else low + math.floor(d * (high - low) + 0.5)


def run_command(command, tool, cwd):
    """Runs a command line the page gives, with its kestrune-preview the tool."""
    words = shlex.split(command)
    program = tool if words[0] == 'kestrune-preview' else words[0]
    subprocess.run([program, *words[1:]], cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def check_picture_matches_command(page, tool, work, name, width, height, pixels):
    """Opens `name` on the page and checks that the picture shown (split at
    0) is what the page's command line writes, and the download too."""
    with open(os.path.join(work, name), 'wb') as f:
        f.write(png_bytes(width, height, pixels))
    page.drop(name, png_bytes(width, height, pixels), 'image/png')
    check(page.text('message') == f'opened {name} ({width} × {height})', f'a dropped PNG opens ({page.text("message")!r})')
    command = page.text('command')
    run_command(command, tool, work)
    output = os.path.splitext(name)[0] + '-posterized.png'
    check(shlex.split(command)[-1] == output and shlex.split(command)[-3] == name,
          f'the command line names {name!r} and {output!r}, quoted for the shell: {command}')
    _, _, expected = read_png_rgb(open(os.path.join(work, output), 'rb').read())
    got_width, got_height, shown = page.canvas_rgb()
    differing = sum(1 for i in range(0, len(expected), 3) if expected[i:i + 3] != shown[i:i + 3])
    check((got_width, got_height) == (width, height) and differing == 0 and expected != pixels,
          f'every pixel on the page equals the command line\'s output ({differing} differ)')
    status, disposition, body = page.fetch(page.element('download').get_attribute('href'))
    downloaded = read_png_rgb(base64.b64decode(body))
    encoded = urllib.parse.quote(output, safe='')
    ascii_name = ''.join(c if 32 <= ord(c) < 127 and c not in '"\\' else '_' for c in output.encode().decode('latin-1'))
    wanted = f'attachment; filename="{ascii_name}"' + ('' if ascii_name == output else f"; filename*=UTF-8''{encoded}")
    check(status == 200 and downloaded == (width, height, expected) and disposition == wanted,
          f'the download is the filtered PNG, named {disposition!r}')
    page.element('download').click()
    page.wait(lambda: page.js('return window.kestrunePage.downloaded') == output, 'the download')
    check(True, f'the download button saves it as {output!r}')
    return expected


def check_controls(page, sliders, link):
    """The controls are the module's declaration."""
    for i, slider in enumerate(sliders):
        label = page.driver.find_element(By.CSS_SELECTOR, f'label[for="slider-{i}"]').text
        number = page.element(f'number-{i}')
        got = (int(number.get_attribute('min')), int(number.get_attribute('max')), page.value(f'number-{i}'),
               page.slider_value(i))
        check(got == (slider['min'], slider['max'], slider['default'], slider['default']),
              f'slider {i} ({slider["option"]}) range and default {got}')
        # In English the declared (Japanese) name, then what the slider does.
        group, channel = slider['option'][2:].split()
        meaning = {'R': 'red', 'G': 'green', 'B': 'blue'}[channel] + ' ' + \
            {'levels': 'levels', 'gamma1': 'gamma before the levels', 'gamma2': 'gamma after the levels'}[group]
        check(label == f'{slider["name"]} — {meaning}', f'slider {i} is named {label!r}')
        key = page.element(f'slider-{i}').get_attribute('data-key')
        check(key == slider['option'][2:], f'slider {i} has the key {key!r} from the declaration route')
    groups = {slider['option'].split()[0] for slider in sliders}
    separators = len(page.driver.find_elements(By.CSS_SELECTOR, '#sliders span.group'))
    check(separators == len(groups) - 1, f'the sliders stand in {separators + 1} groups')
    # In English the declared name, then what the box does.
    check(page.text('link-label') == link['label'] and
          page.text('link-meaning') == '— one slider moves R, G and B of its group together',
          f'checkbox label {page.text("link-label")!r}, then what it does {page.text("link-meaning")!r}')
    check(page.element('link').is_selected() == link['default'], 'checkbox default')


def run_tests(tool, out, host_plugin=True):
    sliders, link = declared_controls(tool)
    check_listen_warning(tool)
    work = tempfile.mkdtemp(prefix='kestrune-page-')
    server = Server(tool)
    page = Page(server.url)
    try:
        check_controls(page, sliders, link)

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

        # The number field: typing, arrows (Shift: ten).
        done = page.moves_done()
        number = page.element('number-0')
        number.send_keys(Keys.CONTROL, 'a')
        number.send_keys('3', Keys.ENTER)
        page.wait_for_moves(done + 1, 'a number field move')
        check(page.sliders()[:3] == [3, levels[1], levels[2]], f'unticked: only R levels moves ({page.sliders()[:3]})')
        number.send_keys(Keys.ARROW_UP)
        number.send_keys(Keys.SHIFT, Keys.ARROW_UP)
        page.wait_for_moves(done + 2, 'number field arrows')
        page.wait(lambda: page.state()['sliders'][0] == 14, 'arrows in the number field')
        check(page.value('number-0') == 14 and page.slider_value(0) == 14, 'up arrow adds 1, shift+up 10 (3 -> 14)')

        # Messages say what is wrong, keep the value, clear when fixed.
        wrong = f'{sliders[0]["name"]}: must be a whole number from {sliders[0]["min"]} to {sliders[0]["max"]}'
        for typed in ('5.5', '', str(sliders[0]['max'] + 1), str(sliders[0]['min'] - 1)):
            number.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
            if typed:
                number.send_keys(typed)
            number.send_keys(Keys.ENTER)
            page.wait(lambda: page.text('message') == wrong, f'the message for {typed!r}')
            check(page.slider_value(0) == 14 and page.state()['sliders'][0] == 14 and
                  number.get_attribute('aria-invalid') == 'true', f'{typed!r} is not sent: {page.text("message")!r}')
        done = page.moves_done()
        number.send_keys(Keys.CONTROL, 'a', Keys.NULL, Keys.BACKSPACE, '16')
        check(page.text('message') == '', 'the message clears once the field holds a good value')
        number.send_keys(Keys.ENTER)
        page.wait_for_moves(done + 1, 'the fixed value')
        check(page.state()['sliders'][0] == 16, 'the fixed value is sent')

        # The levels scale: each value up to 31 has a position, shift+arrow
        # moves by exactly one level anywhere.
        positions = page.js('return [...Array(40).keys()].map((v) => window.kestrunePage.positionOf(0, v))')
        low = positions[sliders[0]['min']:32]
        check(all(p >= 0 for p in low) and low == list(range(low[0], low[0] + len(low))),
              f'each of {sliders[0]["min"]}..31 has a position of its own on the levels slider')
        track = page.element('slider-0').size['width']
        check(track / page.js("return Number(document.getElementById('slider-0').max)") * (16 - 2) >= 30,
              f'levels 2..16 span at least 30 px of the {track} px track')
        done = page.moves_done()
        page.set_range(0, 40)
        page.wait_for_moves(done + 1, 'levels 40')
        page.element('slider-0').send_keys(Keys.ARROW_RIGHT)
        page.wait_for_moves(done + 2, 'an arrow on the levels slider')
        coarse = page.slider_value(0)
        page.element('slider-0').send_keys(Keys.SHIFT, Keys.ARROW_RIGHT)
        page.wait_for_moves(done + 3, 'shift+arrow on the levels slider')
        check(coarse == 44 and page.slider_value(0) == 45 and page.state()['sliders'][0] == 45,
              f'from 40 an arrow steps to {coarse}, shift+arrow then to {page.slider_value(0)}')

        # Undo and redo act on the settings, also from a number field with
        # text not yet sent; field, slider and filter stay together.
        before = page.state()['sliders']
        page.element('number-0').send_keys(Keys.CONTROL, 'a', Keys.NULL, '9')
        page.element('number-0').send_keys(Keys.CONTROL, 'z')
        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and page.state()['sliders'] != before,
                  'undo')
        undone = page.state()['sliders']
        check(undone[0] == 44 and page.sliders() == undone and page.fields() == undone,
              f'Ctrl+Z in a number field undoes the last setting (45 -> {undone[0]}), field, slider and filter agree')
        page.element('number-0').send_keys(Keys.CONTROL, 'y')
        page.wait(lambda: page.state()['sliders'] == before, 'redo by Ctrl+Y')
        page.element('slider-0').send_keys(Keys.CONTROL, 'z')
        page.wait(lambda: page.state()['sliders'] == undone, 'undo by Ctrl+Z on a slider')
        page.element('slider-0').send_keys(Keys.CONTROL, Keys.SHIFT, 'z')
        page.wait(lambda: page.state()['sliders'] == before and page.fields() == before, 'redo by Ctrl+Shift+Z')
        check(True, 'Ctrl+Y and Ctrl+Shift+Z redo, Ctrl+Z undoes again')
        # A new move after an undo starts a new branch: nothing is left to redo.
        page.element('undo').click()
        page.wait(lambda: page.state()['sliders'] == undone, 'undo before a new move')
        done = page.moves_done()
        page.element('slider-0').send_keys(Keys.ARROW_RIGHT)
        page.wait_for_moves(done + 1, 'a new move after an undo')
        moved = page.state()['sliders']
        check(not page.element('redo').is_enabled(), 'after an undo a new move leaves Redo disabled')
        page.element('slider-0').send_keys(Keys.CONTROL, 'y')
        page.wait(lambda: page.text('message') == 'nothing to redo', 'Ctrl+Y after a new move')
        check(page.state()['sliders'] == moved and moved != before,
              f'Ctrl+Y after a new move changes nothing ({page.state()["sliders"]})')
        before = moved

        # Presets and the defaults.
        page.element('preset-name').send_keys('soft 柔らか', Keys.ENTER)
        page.wait(lambda: 'saved' in page.text('message'), 'the preset saved')
        page.element('reset').click()
        defaults = [s['default'] for s in sliders]
        page.wait(lambda: page.state()['sliders'] == defaults and page.state()['link'] == link['default'],
                  'the defaults')
        check(page.sliders() == defaults and page.element('link').is_selected() == link['default'],
              'Reset to defaults restores every slider and the box')
        check(page.text('message') == 'settings back at their defaults', f'the reset says so ({page.text("message")!r})')
        # Undoing the reset: the message about the defaults goes with it.
        page.element('undo').click()
        page.wait(lambda: page.state()['sliders'] == before, 'the reset undone')
        check(page.text('message') == '', f'after undoing the reset no message claims the defaults '
              f'({page.text("message")!r})')
        page.element('redo').click()
        page.wait(lambda: page.state()['sliders'] == defaults, 'the reset redone')
        page.driver.refresh()
        page.wait(lambda: page.js('return window.kestrunePage && window.kestrunePage.ready'), 'the page again')
        check(page.element('preset-list').get_attribute('value') == 'soft 柔らか', 'the preset is kept over a reload')
        page.element('preset-load').click()
        page.wait(lambda: page.state()['sliders'] == before and not page.state()['link'], 'the preset loaded')
        check(page.sliders() == before, f'loading the preset restores {before}')

        # The exports: the frei0r string and the melt line give back every
        # value through the plugin's mapping; copy buttons copy them.
        ffmpeg_words = shlex.split(page.text('ffmpeg'))
        ffmpeg = [w for w in ffmpeg_words[ffmpeg_words.index('-vf') + 1].split(',') if w.startswith('frei0r=')][0]
        doubles = [float(d) for d in ffmpeg.split(':', 1)[1].split('|')[:9]]
        mapped = [slider_from_double(d, s['min'], s['max']) for d, s in zip(doubles, sliders)]
        check(ffmpeg.startswith('frei0r=kestrune:') and ffmpeg.endswith('|n') and mapped == before,
              f'the ffmpeg string gives {mapped}: {ffmpeg}')
        melt = shlex.split(page.text('melt'))
        melt = melt[melt.index('-filter'):melt.index('-consumer')]
        melt_values = dict(word.split('=') for word in melt[2:])
        check(melt[:2] == ['-filter', 'frei0r.kestrune'] and melt_values.pop('link') == '0' and
              [slider_from_double(float(melt_values[f'{s["option"][2:]}']), s['min'], s['max']) for s in sliders] == before,
              f'the melt line gives the same values: {page.text("melt")}')
        for id_ in ('command', 'ffmpeg', 'melt', 'gstreamer'):
            page.driver.find_element(By.CSS_SELECTOR, f'button[data-copy="{id_}"]').click()
            page.wait(lambda: page.js('return window.kestrunePage.copied') == page.text(id_), f'copying {id_}')
        check(True, 'the copy buttons copy the four lines')

        # Pictures whose names need quoting, dropped beside the picture: the
        # page, the command line and the download keep the name.
        small = test_picture(67, 45)
        page.set_range(4, 160)
        page.set_range(8, 70)
        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and
                  [page.state()['sliders'][i] for i in (4, 8)] == [160, 70], 'gamma moves')
        for name in ('写真 テスト.png', "it's small.png"):
            page.drop(name, png_bytes(67, 45, small), 'image/png')
            # The split from the middle, so the wait below sees this drag's end.
            page.js('window.kestrunePage.setSplit(0.5)')
            check(page.element('split-handle').get_attribute('aria-valuenow') == '50', 'the split in the middle')
            viewport = page.element('viewport')
            ActionChains(page.driver).move_to_element(page.element('split-handle')).click_and_hold() \
                .move_to_element_with_offset(viewport, -viewport.size['width'] // 2 - 20, 0).release().perform()
            page.wait(lambda: page.element('split-handle').get_attribute('aria-valuenow') == '0', 'the split at 0')
            check_picture_matches_command(page, tool, work, name, 67, 45, small)
            line = page.rect('split-line')
            check(page.element('split-line').is_displayed() and
                  page.js("return getComputedStyle(document.getElementById('split-line')).borderLeftWidth") == '2px',
                  f'the split line shows on the picture at x {line["left"]:.0f}')

        # ffmpeg through the page's frei0r string gives the same picture.
        plugin = os.path.join(os.path.dirname(tool), 'frei0r')
        if host_plugin and shutil.which('ffmpeg') and os.path.exists(os.path.join(plugin, 'kestrune.so')):
            wide = test_picture(64, 48)
            name = 'ffmpeg.png'
            expected = check_picture_matches_command(page, tool, work, name, 64, 48, wide)
            # The whole line as pasted (it writes the command line's output
            # name, so that goes first).
            os.remove(os.path.join(work, 'ffmpeg-posterized.png'))
            subprocess.run(['sh', '-c', page.text('ffmpeg')], cwd=work, stderr=subprocess.DEVNULL,
                           check=True, stdin=subprocess.DEVNULL)
            got = read_png_rgb(open(os.path.join(work, 'ffmpeg-posterized.png'), 'rb').read())
            check(got == (64, 48, expected), 'ffmpeg with the page\'s line writes the picture the page shows')
        else:
            print('skip  ffmpeg, or a plugin it can load, is missing: the ffmpeg string is checked by its values only')

        # A dropped non-picture gives a message; the server goes on.
        page.drop('notes.txt', b'not a picture at all\n', 'text/plain', target='viewport')
        check('not a PNG or JPEG file' in page.text('message') and
              'error' in page.element('message').get_attribute('class'),
              f'a non-picture gives a message ({page.text("message")!r})')
        done = page.moves_done()
        page.set_range(5, 90)
        page.wait_for_moves(done + 1, 'a move after the fault')
        check(page.slider_value(5) == 90, 'the server goes on after a non-picture')

        # A burst of moves is coalesced: the latest value wins.
        done = page.moves_done()
        page.js("""const r = document.getElementById('slider-6');
                   for (let v = 101; v <= 160; ++v) { r.value = v - 1; r.dispatchEvent(new Event('input')); }""")
        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and page.moves_done() > done, 'the burst')
        sent = page.moves_done() - done
        check(sent < 60 and page.state()['sliders'][6] == 160 and page.slider_value(6) == 160,
              f'a burst of 60 moves sent {sent} requests, ending at the latest value')

        # Several sliders moved before an answer returns: one request in
        # flight, then each slider's latest value once, in the order of the
        # latest moves; a checkbox change in between is not jumped over.
        done, sent = page.moves_done(), len(page.js('return window.kestrunePage.sent'))
        page.js("""const move = (i, v) => { const r = document.getElementById('slider-' + i);
                                          r.value = window.kestrunePage.positionOf(i, v);
                                          r.dispatchEvent(new Event('input')); };
                   move(0, 10); move(3, 150); move(6, 90); move(3, 151); move(0, 12); move(6, 91);""")
        page.wait_for_moves(done + 4, 'the queued moves')
        order = page.js('return window.kestrunePage.sent')[sent:]
        state = json.loads(base64.b64decode(page.fetch('/api/state')[2]))
        check(order == ['0=10', '3=151', '0=12', '6=91'] and
              [state['sliders'][i] for i in (0, 3, 6)] == [12, 151, 91] == [page.slider_value(i) for i in (0, 3, 6)],
              f'moves of three sliders while one is answered: sent {order}, each ending at its latest value')
        linked = page.element('link').is_selected()
        done, sent = page.moves_done(), len(page.js('return window.kestrunePage.sent'))
        page.js("""const move = (v) => { const r = document.getElementById('slider-0');
                                       r.value = window.kestrunePage.positionOf(0, v);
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

        # Latency on a 1920x1080 picture, with its upload's progress:
        # gamma1 R moves at the default levels, then at 200 levels per channel.
        big = test_picture(1920, 1080)
        page.js('window.kestrunePage.uploadPhases = []')
        page.drop('big.png', png_bytes(1920, 1080, big, 1), 'image/png')
        check('opened big.png' in page.text('message'), 'a 1920x1080 PNG opens')
        phases = page.js('return window.kestrunePage.uploadPhases')
        check(phases[:1] == ['upload'] and 'decoding' in phases, f'the upload shows its progress, then decoding ({phases})')
        done = page.moves_done()
        page.element('link').click()
        page.set_range(0, sliders[0]['default'])
        page.wait_for_moves(done + 2, 'the levels back at their default')
        check(page.sliders()[:3] == [sliders[0]['default']] * 3, 'levels back at their default')
        medians = {}
        for label, levels in ((f'levels {sliders[0]["default"]}', None), ('levels 192', 192)):
            if levels is not None:
                done = page.moves_done()
                page.set_range(0, levels)
                page.wait_for_moves(done + 1, 'levels 192')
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

        # Fit and 100 %: fit shows the whole picture in the box; 100 % one
        # picture pixel per pixel, panned by dragging.
        box = page.rect('viewport')
        shown = page.rect('picture')
        check(shown['width'] <= box['width'] + 0.5 and shown['height'] <= box['height'] + 0.5 and shown['width'] > 0,
              f'fit: the picture ({shown["width"]:.0f} x {shown["height"]:.0f}) fits its box')
        page.element('actual').click()
        left = page.rect('picture')['left']
        viewport = page.element('viewport')
        ActionChains(page.driver).move_to_element_with_offset(viewport, viewport.size['width'] // 2 - 30, 0) \
            .click_and_hold().move_by_offset(-200, -50).release().perform()
        actual = page.rect('picture')
        check(actual['width'] == 1920 and actual['height'] == 1080 and actual['left'] == left - 200,
              f'100%: 1920 x 1080 shown at 1:1, dragged 200 px to the left ({left:.0f} -> {actual["left"]:.0f})')
        page.element('fit').click()
        page.driver.save_screenshot(os.path.join(out, 'preview-page.png'))
        print('screenshot:', os.path.join(out, 'preview-page.png'))

        # The whole page by keyboard: Tab reaches the open button, with a
        # visible focus.
        page.js('window.scrollTo(0, 0)')
        ActionChains(page.driver).move_to_element(page.driver.find_element(By.TAG_NAME, 'h1')).click().perform()
        for presses in range(1, 30):
            ActionChains(page.driver).send_keys(Keys.TAB).perform()
            if page.js('return document.activeElement.id') == 'open':
                break
        outline = page.js("const e = document.activeElement; return [e.matches(':focus-visible'), "
                          "getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineWidth]")
        check(page.js('return document.activeElement.id') == 'open' and outline[0] and outline[1] != 'none',
              f'Tab reaches "Open picture or video…" after {presses} presses, focus shown ({outline})')

        severe = [entry for entry in page.severe_logs() if '/api/' not in entry['message']]
        check(not severe, f'no script errors in the console {severe}')

        # A server that ends shows as lost.
        server.stop()
        page.wait(lambda: 'lost' in page.element('status').get_attribute('class'), 'the lost server', timeout=10)
        check(page.text('status') != 'ready' and 'kestrune-preview' in page.text('message'),
              f'a lost server shows as lost ({page.text("status")!r}: {page.text("message")!r})')
    finally:
        page.quit()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


FINE_PIXELS = 4  # page/app.js: pixels per value of a Shift-drag


def words_broken_inside(page):
    """The words of the command boxes that wrap inside themselves: runs of
    characters between spaces and the '|', ',' and '/' where a break may
    fall, each of whose client rectangles must stand on one line."""
    return page.js("""
        const broken = [];
        for (const code of document.querySelectorAll('.export code')) {
          const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (const m of node.data.matchAll(/[^\\s|,\\/]+/g)) {
              const range = document.createRange();
              range.setStart(node, m.index);
              range.setEnd(node, m.index + m[0].length);
              const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (tops.size > 1) broken.push(m[0]);
            }
          }
        }
        return broken;""")


def shift_drag(page, index, pixels):
    """A drag of slider `index` by `pixels` across, begun with Shift held."""
    ActionChains(page.driver).key_down(Keys.SHIFT).click_and_hold(page.element(f'slider-{index}')) \
        .move_by_offset(pixels, 0).release().key_up(Keys.SHIFT).perform()


def check_1280(tool, out):
    """At 1280 x 800, in both languages: every slider's every value can be
    dragged to (a track of a pixel or more per position, and the fine
    Shift-drag reaching values between positions and the gamma values 150
    and 160); the commands wrap only between words; the before/after tags
    stand clear of the picture; the preset buttons stay on one line."""
    server = Server(tool)
    try:
        for language in ('en', 'ja'):
            page = Page(server.url, 1280, 800, language=language)
            try:
                for i in range(9):
                    track = page.rect(f'slider-{i}')['width']
                    positions = int(page.element(f'slider-{i}').get_attribute('max')) + 1
                    # The thumb's own width (at most 20 px) is not travel.
                    check(track - 20 >= positions - 1,
                          f'{language}: slider {i} is {track:.0f} px for its {positions} positions')
                for index, targets in ((3, (150, 160)), (0, (33, 31))):
                    for target in targets:
                        start = page.state()['sliders'][index]
                        shift_drag(page, index, (target - start) * FINE_PIXELS)
                        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and
                                  page.state()['sliders'][index] == target, f'a Shift-drag to {target}')
                        check(page.slider_value(index) == target and page.value(f'number-{index}') == target,
                              f'{language}: a Shift-drag of slider {index} from {start} reaches {target}')
                broken = words_broken_inside(page)
                lines = page.js("const r = document.createRange();"
                                "r.selectNodeContents(document.getElementById('ffmpeg'));"
                                "return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size")
                check(not broken and lines > 1,
                      f'{language}: the commands wrap ({lines} lines of ffmpeg) between words only: {broken}')
                picture = page.rect('picture')
                for tag in page.driver.find_elements(By.CSS_SELECTOR, '.tag'):
                    box = page.js('const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, '
                                  'r.bottom];', tag)
                    check(box[3] <= picture['top'] or box[1] >= picture['bottom'] or
                          box[2] <= picture['left'] or box[0] >= picture['left'] + picture['width'],
                          f'{language}: the tag {tag.text!r} stands clear of the picture')
                check(page.rect('preset-delete')['top'] == page.rect('preset-load')['top'],
                      f'{language}: the preset buttons stand on one line ({page.text("preset-delete")!r})')
                page.driver.save_screenshot(os.path.join(out, f'preview-page-1280-{language}.png'))
            finally:
                page.quit()
    finally:
        server.stop()


def check_languages_and_sizes(tool):
    """The page in Japanese where the browser prefers it, a remembered
    choice of language, and the layout from a phone to a desktop."""
    server = Server(tool)
    try:
        # A regional tag (ja-JP) picks its language (ja).
        page = Page(server.url, 390, 844, language='ja-JP')
        try:
            check(page.text('open') == '画像・動画を開く…' and page.js('return document.documentElement.lang') == 'ja',
                  f'a browser preferring Japanese (ja-JP) gets the page in Japanese ({page.text("open")!r})')
            check(page.driver.find_element(By.CSS_SELECTOR, 'label[for="slider-0"]').text == 'R(階調)' and
                  page.text('link-meaning') == '', 'the declared names stay as declared, with nothing beside them')
            check(page.driver.find_element(By.CSS_SELECTOR, 'h2[data-text="curves"]').text == 'トーンカーブ',
                  'the curves are トーンカーブ')
            # On a phone the picture stays on screen while the last slider
            # is adjusted, above it, not over it.
            page.js("document.getElementById('number-8').scrollIntoView({block: 'end'})")
            viewport, last = page.rect('viewport'), page.rect('slider-8')
            check(viewport['top'] >= 0 and viewport['height'] > 100 and viewport['bottom'] <= last['top'] and
                  last['bottom'] <= 844, f'at 390 px the picture ({viewport["top"]:.0f}..{viewport["bottom"]:.0f}) '
                  f'stays in view above the last slider ({last["top"]:.0f})')
            page.js('window.scrollTo(0, 0)')
            number = page.element('number-3')
            number.send_keys(Keys.CONTROL, 'a', Keys.NULL, '1.5', Keys.ENTER)
            page.wait(lambda: 'までの整数を入力してください' in page.text('message'), 'the Japanese message')
            check(True, f'messages in Japanese: {page.text("message")!r}')
            # The server's refusals come as codes with parameters, which the
            # page words in its language: none of the server's English shows.
            page.drop('メモ.txt', b'not a picture at all\n', 'text/plain', target='viewport')
            check(page.text('message') == 'メモ.txt: PNG でも JPEG でもありません' and
                  'error' in page.element('message').get_attribute('class'),
                  f'a refused file gives a Japanese sentence ({page.text("message")!r})')
            refusal = page.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                fetch('/api/slider?index=0&value=300', {method: 'POST'}).then((r) => r.json()).then(done);""")
            check(refusal['error'] == 'slider_out_of_range' and refusal['value'] == 300 and
                  page.js('return window.kestrunePage.wordRefusal(arguments[0])', refusal) == 'R(階調): 300 は 2〜256 の範囲外です',
                  f'a slider out of range is worded from its code: {refusal}')
            page.element('language').send_keys('English')
            page.wait(lambda: page.text('message') == 'メモ.txt: not a PNG or JPEG file',
                      'the refusal worded again in the language chosen')
            check(True, f'the refusal follows the language: {page.text("message")!r}')
            page.element('language').send_keys('日本語')
            for id_ in ('picture', 'curves'):
                box = page.rect(id_)
                check(box['width'] > 200 and box['height'] > 100, f'at 390 px wide, {id_} is {box["width"]:.0f} x {box["height"]:.0f}')
            check(page.js('return document.documentElement.scrollWidth') <= 390, 'at 390 px nothing is wider than the screen')
            check(len(page.driver.find_elements(By.CSS_SELECTOR, '#curves path[style*="screen"]')) == 3 and
                  len(page.driver.find_elements(By.CSS_SELECTOR, '#curves-legend li')) == 7,
                  'the curves are drawn by the page, three strokes that add where they meet, with a legend')
            swatches = len(page.driver.find_elements(By.CSS_SELECTOR, '#palette .swatch'))
            check(swatches == 125, f'the palette shows its {swatches} colours as swatches')
            select = page.element('language')
            select.send_keys('English')
            page.driver.refresh()
            page.wait(lambda: page.js('return window.kestrunePage && window.kestrunePage.ready'), 'the page again')
            check(page.text('open') == 'Open picture or video…', 'the language chosen is kept over a reload')
        finally:
            page.quit()
        # A tall photo at 1920 x 1080: the whole picture and the curves in view.
        tall = os.path.join(tempfile.mkdtemp(prefix='kestrune-tall-'), 'tall.png')
        with open(tall, 'wb') as f:
            f.write(png_bytes(300, 800, test_picture(300, 800)))
        server.stop()
        server = Server(tool, [tall])
        page = Page(server.url, 1920, 1080)
        try:
            picture, curves = page.rect('picture'), page.rect('curves')
            check(picture['bottom'] <= 1080 and picture['height'] > 600 and curves['bottom'] <= 1080,
                  f'at 1920 x 1080 a tall picture ({picture["height"]:.0f} px high) and the curves are in view')
        finally:
            page.quit()
            shutil.rmtree(os.path.dirname(tall), ignore_errors=True)
    finally:
        server.stop()


# --- clips ------------------------------------------------------------------

CLIP_FRAMES = 48
CLIP_SIZE = (96, 64)


def make_clip(path):
    """testsrc2, H.264 with a key frame every 12 frames and 2 B-frames (so
    presentation order differs from decoding order)."""
    subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
                    f'testsrc2=size={CLIP_SIZE[0]}x{CLIP_SIZE[1]}:rate=24', '-frames:v', str(CLIP_FRAMES),
                    '-c:v', 'libx264', '-g', '12', '-bf', '2', '-pix_fmt', 'yuv420p', path], check=True)


def video_frames(path, frame=None):
    """Frame `frame` (counted from 0 in presentation order), or all of them,
    as rgb24 bytes through ffmpeg; with the number of frames."""
    select = ['-vf', f'select=eq(n\\,{frame})', '-frames:v', '1'] if frame is not None else []
    data = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-i', path, *select,
                           '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], check=True, capture_output=True).stdout
    return data


def frame_count(path):
    return len(video_frames(path)) // (CLIP_SIZE[0] * CLIP_SIZE[1] * 3)


def wait_for_export(page, started, what):
    """Waits for the export the page started as its `started`-th to end
    done: the page counts the exports it starts, so the state of an earlier
    export, done too, never passes for it."""
    page.wait(lambda: page.js('const p = window.kestrunePage; return p.exportsStarted === arguments[0] && '
                              '(p.exportState || {}).status', started) == 'done', what, timeout=120)


def check_clip(tool, out):
    """A clip on the page: scrubbed on its timeline and stepped by keys,
    the frame shown filtered as the command line filters that frame of the
    clip, played at its rate and back at full size on pause, exported with
    the settings of the moment beside the clip (a slider moved during the
    export changes nothing), downloaded under its Japanese name; a clip
    dropped on the page exports to the working folder under the next free
    name; other origins can neither seek, export nor read frames."""
    if not shutil.which('ffmpeg'):
        print('skip  clips: ffmpeg is missing')
        return
    work = tempfile.mkdtemp(prefix='kestrune-clip-')
    name = '夕焼け clip.mp4'
    clip = os.path.join(work, name)
    make_clip(clip)
    server = Server(tool, [clip], cwd=work)
    page = Page(server.url)
    try:
        check(page.element('clip').is_displayed() and page.element('timeline').get_attribute('max') ==
              str(CLIP_FRAMES - 1), f'a clip shows its timeline ({page.text("clip-position")!r})')
        # Scrub to frame 20, then the keys: three frames on, one back.
        done = page.moves_done()
        page.js("const r = document.getElementById('timeline'); r.value = 20;"
                "r.dispatchEvent(new Event('input', {bubbles: true}))")
        page.wait_for_moves(done + 1, 'the seek')
        timeline = page.element('timeline')
        for key in (Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_LEFT):
            timeline.send_keys(key)
        page.wait(lambda: page.state()['clip']['frame'] == 22 and page.js('return window.kestrunePage.pending') == 0,
                  'the steps')
        position = page.text('clip-position')
        check(position.startswith('frame 22 / 47 · 0:00.917'),
              f'scrubbed to 20, → → → ←: frame 22, its number and time shown ({position!r})')
        # A slider move follows on the frame.
        done = page.moves_done()
        page.set_range(0, 3)
        page.set_range(3, 150)
        page.wait_for_moves(done + 2, 'the moves on the clip')
        state = page.state()
        check(state['clip']['frame'] == 22 and state['sliders'][0] == 3 and state['sliders'][3] == 150,
              f'moves apply to the frame shown (sliders {state["sliders"]})')
        page.js('window.kestrunePage.setSplit(0)')
        width, height, shown = page.canvas_rgb()
        # The same frame through the command line: the page's own command,
        # written losslessly, frame 22 taken by ffmpeg.
        command = shlex.split(page.text('command'))
        check(command[-1] == '夕焼け clip-kestrune.mp4' and command[-3] == clip,
              f'the command line names the clip by the path it was served from, and its export '
              f'({page.text("command")})')
        reference = os.path.join(work, 'reference.mkv')
        subprocess.run([tool, *command[1:-1], reference, '--codec', 'ffv1', '--pix-fmt', 'bgr0'], cwd=work,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        expected = video_frames(reference, 22)
        unfiltered = video_frames(clip, 22)
        differing = sum(1 for i in range(0, len(expected), 3) if expected[i:i + 3] != shown[i:i + 3])
        check((width, height) == CLIP_SIZE and differing == 0 and expected != unfiltered,
              f'every pixel of frame 22 on the page equals frame 22 of the command line\'s lossless output '
              f'({differing} differ)')
        # A step to a frame the page fetched ahead (the last step went
        # back, so frame 21): the picture is that frame's own, unfiltered
        # left of the split and filtered right of it.
        clip_id = page.state()['clip']['id']
        page.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'const ahead = window.kestrunePage.engine.clipOriginals.get(arguments[0]);'
            'if (ahead) ahead.then(() => done()); else done();', f'{clip_id}:21')
        done = page.moves_done()
        timeline.send_keys(Keys.ARROW_LEFT)
        page.wait_for_moves(done + 1, 'the step to 21')
        stage = page.js('const s = window.kestrunePage.stages; return s[s.length - 1]')
        page.js('window.kestrunePage.setSplit(0.5)')
        width, height, shown = page.canvas_rgb()
        split = round(CLIP_SIZE[0] * 0.5)
        wanted = bytearray(video_frames(reference, 21))
        left = video_frames(clip, 21)
        for y in range(CLIP_SIZE[1]):
            row = y * CLIP_SIZE[0] * 3
            wanted[row:row + split * 3] = left[row:row + split * 3]
        differing = sum(1 for i in range(0, len(wanted), 3) if wanted[i:i + 3] != shown[i:i + 3])
        check(page.state()['clip']['frame'] == 21 and stage['original'] == 'ahead' and stage.get('ahead') and
              differing == 0,
              f'← to frame 21, fetched ahead and drawn before the answer ({stage}): unfiltered left of the split '
              f'and the command line\'s frame 21 right of it ({differing} pixels differ)')
        os.remove(reference)

        # Playback from frame 40 to the end, then back at full size.
        page.js('window.kestrunePage.seek(40)')
        page.wait(lambda: page.state()['clip']['frame'] == 40 and page.js('return window.kestrunePage.pending') == 0,
                  'the seek to 40')
        page.element('play').click()
        page.wait(lambda: page.js('return window.kestrunePage.playback.shown') > 0, 'playback')
        page.wait(lambda: page.text('play') == 'Play' and page.state()['clip']['frame'] == 47 and
                  page.js('return window.kestrunePage.pending') == 0, 'the end of playback', timeout=30)
        played = page.js('return window.kestrunePage.playback')
        width, height, _ = page.canvas_rgb()
        frames = played['frames']
        check(frames and frames[0] == 40 and frames[-1] == 47 and frames == sorted(set(frames)) and
              len(frames) + played['skipped'] == 8 and (width, height) == CLIP_SIZE,
              f'played 40 to the last frame in order, each frame shown or counted skipped, then the full-size '
              f'frame 47 shown')
        print(f'playback: frames shown {frames}, {played["skipped"]} skipped')

        # Export with the settings of the moment; a move right after it
        # starts changes nothing in the file.
        settings = page.state()['sliders']
        started = page.js('return window.kestrunePage.exportsStarted')
        page.element('export').click()
        page.wait(lambda: page.js('return window.kestrunePage.exportsStarted') == started + 1, 'the export started')
        page.set_range(0, 7)
        wait_for_export(page, started + 1, 'the export')
        exported = os.path.join(work, '夕焼け clip-kestrune.mp4')
        check(os.path.exists(exported) and frame_count(exported) == CLIP_FRAMES,
              f'the export is beside the clip with its {CLIP_FRAMES} frames ({page.text("export-text")!r})')
        again = os.path.join(work, 'again.mp4')
        flags = [f'--levels={",".join(map(str, settings[0:3]))}', f'--gamma1={",".join(map(str, settings[3:6]))}',
                 f'--gamma2={",".join(map(str, settings[6:9]))}']
        subprocess.run([tool, *flags, clip, '-o', again], cwd=work, check=True, stderr=subprocess.DEVNULL)
        check(video_frames(exported) == video_frames(again),
              'its frames are those of the command line with the settings when it started, not the move after')
        os.remove(again)
        status, disposition, body = page.fetch('/api/export/file')
        check(status == 200 and base64.b64decode(body) == open(exported, 'rb').read() and
              disposition.endswith("filename*=UTF-8''" + urllib.parse.quote('夕焼け clip-kestrune.mp4', safe='')),
              f'the download is the file, named {disposition!r}')
        link = page.element('export-download')
        check(link.is_displayed() and link.get_attribute('download') == '夕焼け clip-kestrune.mp4',
              f'the page offers it: {link.text!r}')

        check_hostile_pages(page, server)

        # A clip dropped on the page: exported to the working folder (here
        # the clip's, where the name is taken: the next free one).
        with open(clip, 'rb') as f:
            page.drop(name, f.read(), 'video/mp4')
        check(page.text('message') == f'opened {name} (96 × 64, 48 frames)', f'a dropped clip opens ({page.text("message")!r})')
        started = page.js('return window.kestrunePage.exportsStarted')
        page.element('export').click()
        wait_for_export(page, started + 1, 'the export of the dropped clip')
        check(page.js('return window.kestrunePage.exportState.name') == '夕焼け clip-kestrune-2.mp4' and
              frame_count(os.path.join(work, '夕焼け clip-kestrune-2.mp4')) == CLIP_FRAMES,
              'the dropped clip is exported under the next free name, the first export left as it was')
        page.driver.save_screenshot(os.path.join(out, 'preview-page-clip.png'))
        severe = [entry for entry in page.severe_logs() if '/api/' not in entry['message']]
        check(not severe, f'no script errors in the console {severe}')
    finally:
        page.quit()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


# The pictures of the page in docs/settings-page.md: widths and window heights, in both languages.
DOCS_SIZES = ((390, 844), (1280, 800), (1920, 1080))
DOCS_LANGUAGES = ('en', 'ja')


def docs_name(width, language):
    return f'preview-page-{width}-{language}.png'


def docs_screenshots(tool, folder):
    """The colour chart at a set of settings, half before and half after, at
    each size in each language."""
    # The tool found on PATH, as an installed one is: its copied lines name
    # it bare, never by a path of the machine that took the pictures.
    env = dict(os.environ, PATH=os.path.dirname(os.path.realpath(tool)) + os.pathsep + os.environ.get('PATH', ''))
    server = Server(tool, ['--levels', '4,4,4', '--gamma1', ',,160'], env=env)
    try:
        for width, height in DOCS_SIZES:
            for language in DOCS_LANGUAGES:
                page = Page(server.url, width, height, language=language)
                try:
                    page.js('document.activeElement.blur()')
                    page.driver.save_screenshot(os.path.join(folder, docs_name(width, language)))
                finally:
                    page.quit()
    finally:
        server.stop()


def check_opens_browser(tool):
    """Where a desktop is, --serve opens the printed address (secret
    included) with xdg-open; here a stand-in xdg-open writes down what it was
    given."""
    folder = tempfile.mkdtemp(prefix='kestrune-open-')
    opened = os.path.join(folder, 'opened')
    with open(os.path.join(folder, 'xdg-open'), 'w') as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > {shlex.quote(opened)}.part && mv {shlex.quote(opened)}.part '
                f'{shlex.quote(opened)}\n')
    os.chmod(os.path.join(folder, 'xdg-open'), 0o755)
    env = dict(os.environ, DISPLAY=':99', PATH=folder + os.pathsep + os.environ.get('PATH', ''))
    env.pop('WAYLAND_DISPLAY', None)
    process = subprocess.Popen([tool, '--serve', '--port', '0'], stdout=subprocess.PIPE, text=True, env=env)
    try:
        url = re.search(r'http://\S+', process.stdout.readline())[0]
        deadline = time.monotonic() + 20
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.01)
        given = open(opened).read().strip() if os.path.exists(opened) else None
        check(given == url, f'--serve on a desktop opens the printed address ({given!r}, printed {url!r})')
    finally:
        process.terminate()
        process.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


RESTART_WORDS = {
    # The old tab's message and status, and the page a browser opening the
    # plain address gets.
    'en': ('kestrune-preview was started again', 'started again', 'terminal where it runs'),
    'ja': ('kestrune-preview が起動し直されました', '再起動されました', '実行している端末'),
}


def check_restart(tool, out):
    """kestrune-preview started again on the same port: a tab of the earlier
    run says so in its language, and opening the plain address (whose cookie
    holds the earlier secret) shows an HTML page, in the browser's language
    alone, saying where the new address is."""
    for language, (tab_words, status_words, page_words) in RESTART_WORDS.items():
        first = Server(tool)
        page = Page(first.url, language=language)
        try:
            first.stop()
            page.wait(lambda: page.element('status').get_attribute('class') == 'lost', 'the server lost')
            second = Server(tool, port=first.port)
            try:
                page.wait(lambda: tab_words in page.text('message'), f'the old tab explaining the restart ({language})')
                other = [w for lang, words in RESTART_WORDS.items() if lang != language for w in words]
                check(status_words in page.text('status') and
                      not any(w in page.text('message') + page.text('status') for w in other),
                      f'the old tab says it in {language} alone: {page.text("status")!r}, {page.text("message")!r}')
                page.driver.get(f'http://127.0.0.1:{first.port}/')
                body = page.driver.find_element(By.TAG_NAME, 'body').text
                check(page.js('return document.documentElement.lang') == language and page_words in body and
                      f'http://127.0.0.1:{first.port}/?token=' in body and not any(w in body for w in other),
                      f'opening the plain address after a restart shows where the address is, in {language}: {body!r}')
                page.driver.save_screenshot(os.path.join(out, f'restart-page-{language}.png'))
                # The address the new run printed opens the page again.
                page.driver.get(second.url)
                page.wait(lambda: page.js('return window.kestrunePage && window.kestrunePage.ready'),
                          'the page at the new address')
            finally:
                second.stop()
        finally:
            page.quit()
            first.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--out', default='.')
    parser.add_argument('--no-host-plugin', action='store_true',
                        help='the built frei0r plugin is instrumented, so an uninstrumented ffmpeg cannot load it')
    parser.add_argument('--docs-screenshots', help="write the docs' screenshots into this folder and stop")
    parser.add_argument('--docs', help="docs folder whose screenshot must match the page's size")
    parser.add_argument('--only-clip', action='store_true', help='run the checks of clips alone')
    args = parser.parse_args()
    for program in (CHROMIUM, DRIVER):
        if not os.access(program, os.X_OK):
            print(f'SKIPPED: {program} is missing (apt-get install chromium chromium-driver)')
            return SKIP
    tool = os.path.abspath(args.tool)
    os.makedirs(args.out, exist_ok=True)
    if args.docs_screenshots:
        docs_screenshots(tool, args.docs_screenshots)
        return 0
    if args.only_clip:
        check_clip(tool, args.out)
        return 0
    check_opens_browser(tool)
    run_tests(tool, args.out, host_plugin=not args.no_host_plugin)
    check_clip(tool, args.out)
    check_restart(tool, args.out)
    check_1280(tool, args.out)
    check_languages_and_sizes(tool)
    if args.docs:
        # A screenshot is not byte-reproducible (fonts, antialiasing): each
        # is checked by size, against a fresh one taken the same way.
        fresh = os.path.join(args.out, 'docs')
        os.makedirs(fresh, exist_ok=True)
        docs_screenshots(tool, fresh)
        for width, _ in DOCS_SIZES:
            for language in DOCS_LANGUAGES:
                name = docs_name(width, language)
                current = png_size(open(os.path.join(args.docs, name), 'rb').read())
                check(current == png_size(open(os.path.join(fresh, name), 'rb').read()),
                      f'docs/{name} is {current}, as the page shoots now (else run tools/docs-pictures.sh)')
    print('all page checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
