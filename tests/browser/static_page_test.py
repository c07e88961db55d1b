#!/usr/bin/python3
"""kestrune-page.html, the settings page that runs the module's WebAssembly
in the browser, in headless Chromium (Selenium), opened from file:// with
the network off.

In English and Japanese, at 390, 1280 and 1920 px, it opens a PNG through
the file input, moves sliders (the link box ticked and not), and compares
every pixel on the canvas with kestrune-preview's output for the sliders the
page shows; checks the values the page gives for the editor, that no script
error appears and that the page makes no request beyond its own file and
the blob: and data: URLs it makes itself (the resource timings and
Chromium's own log of requests). Once: a translucent PNG with a gAMA chunk
reaches the filter exactly (no colour management, no premultiplied alpha),
equal to kestrune-preview's output in all four channels, and the PNG the
page saves holds those pixels; a JPEG with EXIF orientation 6 shows upright;
a clip opens for choosing a frame, with its export left to kestrune-preview.
Last, the time from a slider move to the new 1920x1080 picture on screen in
this page and in the server page (kestrune-preview --serve), one after the
other in this run: both medians printed, nothing asserted on them.

  static_page_test.py --page build-wasm/page/kestrune-page.html --tool build/kestrune-preview --out DIR

`--page` takes any copy of the page (the release zip's too). Exits 77
(skipped) when Chromium, its driver, Selenium or the page is missing.
"""
import argparse
import base64
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import preview_page_test as served  # noqa: E402  (exits 77 itself without Selenium)
from preview_page_test import CHROMIUM, DRIVER, SKIP, check, png_bytes, test_picture  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SIZES = ((390, 844), (1280, 800), (1920, 1080))
LANGUAGES = ('en', 'ja')
# Words of the page's header in each language (texts.js, inBrowser).
TAGLINES = {'en': 'runs in this browser', 'ja': 'このブラウザーの中で動作'}


# --- PNG and JPEG files -------------------------------------------------------

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def rgba_png(width, height, rgba, gamma=None):
    """An 8-bit RGBA PNG; with `gamma`, a gAMA chunk a colour-managed
    decoder would apply."""
    raw = b''.join(b'\0' + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    extra = chunk(b'gAMA', struct.pack('>I', gamma)) if gamma else b''
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)) + extra +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def read_png_rgba(data):
    """Pixels of an 8-bit RGB or RGBA PNG as RGBA bytes (RGB opaque)."""
    width, height, channels, pixels = served.read_png_pixels(data)
    if channels == 3:
        pixels = bytes(b for i in range(0, len(pixels), 3) for b in pixels[i:i + 3] + b'\xff')
    return width, height, pixels


def with_exif_orientation(jpeg, orientation):
    """The JPEG with an APP1 Exif segment whose one tag is Orientation."""
    tiff = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', 1) + struct.pack('<HHIHH', 0x0112, 3, 1, orientation, 0) \
        + struct.pack('<I', 0)
    body = b'Exif\0\0' + tiff
    return jpeg[:2] + b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body + jpeg[2:]


# --- the tool -----------------------------------------------------------------

def filtered_by_tool(tool, folder, png, sliders):
    """kestrune-preview's output for `png` at the nine slider values, as RGBA."""
    source, output = os.path.join(folder, 'in.png'), os.path.join(folder, 'out.png')
    with open(source, 'wb') as f:
        f.write(png)
    values = lambda part: ','.join(str(v) for v in sliders[part * 3:part * 3 + 3])  # noqa: E731
    subprocess.run([tool, '--levels', values(0), '--gamma1', values(1), '--gamma2', values(2), source, '-o', output],
                   check=True, capture_output=True)
    return read_png_rgba(open(output, 'rb').read())


# --- the page -----------------------------------------------------------------

class StaticPage:
    """The page opened from its file with the network off; every request
    Chromium makes is logged."""

    def __init__(self, path, width, height, language, webgl=True):
        options = webdriver.ChromeOptions()
        options.add_experimental_option('prefs', {'intl.accept_languages': f'{language},en'})
        options.add_argument(f'--lang={language}')
        options.binary_location = CHROMIUM
        # WebGL on the CPU (SwiftShader): the page reads translucent
        # pictures through it. Without: the flags the server page's test
        # runs with (no GPU: software compositing), to time the two alike,
        # and no WebGL at all.
        graphics = (['--enable-unsafe-swiftshader', '--use-angle=swiftshader'] if webgl
                    else ['--disable-gpu', '--disable-webgl'])
        for flag in ['--headless', '--no-sandbox', *graphics, '--disable-quic', '--no-first-run', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--no-proxy-server',
                     '--force-device-scale-factor=1', f'--window-size={width},{height}',
                     '--autoplay-policy=no-user-gesture-required']:
            options.add_argument(flag)
        self.profile = tempfile.mkdtemp(prefix='kestrune-chromium-')
        options.add_argument('--user-data-dir=' + self.profile)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.logs = []
        self.requests = []
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
        self.driver.execute_cdp_cmd('Network.enable', {})
        self.driver.execute_cdp_cmd('Network.emulateNetworkConditions', {
            'offline': True, 'latency': 0, 'downloadThroughput': -1, 'uploadThroughput': -1})
        self.url = 'file://' + os.path.abspath(path)
        # The browser's own start page (chrome://new-tab-page) is not this page's.
        self.driver.get_log('performance')
        self.driver.get(self.url)
        self.wait(lambda: self.js('return Boolean(window.kestrunePage && window.kestrunePage.ready)'), 'the page to start')

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=30):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.005).until(lambda _: condition())
        except Exception:
            message = self.driver.find_element(By.ID, 'message').text
            raise AssertionError(f'timed out waiting for {what}; message: {message!r}; logs: {self.severe_logs()}')

    def text(self, id_):
        return self.driver.find_element(By.ID, id_).text

    def open(self, folder, name, data):
        """Opens a file through the page's file input, as a user choosing it."""
        path = os.path.join(folder, name)
        with open(path, 'wb') as f:
            f.write(data)
        drawn = self.js('return window.kestrunePage.drawn')
        self.driver.find_element(By.ID, 'file').send_keys(path)
        self.wait(lambda: name in self.text('message') and self.js('return window.kestrunePage.drawn') > drawn and
                  self.js('return window.kestrunePage.pending') == 0, f'the page to open {name}')

    def set_range(self, index, value):
        done = self.js('return window.kestrunePage.completed')
        self.js("const p = window.kestrunePage.positionOf(arguments[0], arguments[1]);"
                "if (p < 0) throw new Error('no position for ' + arguments[1]);"
                "const r = document.getElementById('slider-' + arguments[0]); r.value = p;"
                "r.dispatchEvent(new Event('input', {bubbles: true}))", index, value)
        self.wait(lambda: self.js('return window.kestrunePage.completed') > done and
                  self.js('return window.kestrunePage.pending') == 0, f'slider {index} at {value}')

    def sliders(self):
        return [int(self.driver.find_element(By.ID, f'slider-{i}').get_attribute('aria-valuetext')) for i in range(9)]

    def canvas_rgba(self):
        width, height, data = self.js("""
            const c = document.getElementById('picture');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode(...d.subarray(i, i + 8192));
            return [c.width, c.height, btoa(s)];""")
        return width, height, base64.b64decode(data)

    def filtered_rgba(self):
        """The filtered picture as the page holds it (before the canvas,
        which keeps translucent pixels premultiplied)."""
        width, height, data = self.js("""
            const image = window.kestrunePage.filteredImage, d = image.data;
            let s = '';
            for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode(...d.subarray(i, i + 8192));
            return [image.width, image.height, btoa(s)];""")
        return width, height, base64.b64decode(data)

    def saved_png(self):
        """The file the page's "save filtered PNG" writes, read from its blob
        (FileReader: no request)."""
        self.js("window.kestrunePage.savedBlob = null; window.kestrunePage.downloaded = null;"
                "document.getElementById('download').click()")
        self.wait(lambda: self.js('return window.kestrunePage.savedBlob != null && '
                                  'window.kestrunePage.downloaded != null'), 'the saved PNG')
        data = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const reader = new FileReader();
            reader.onload = () => done(reader.result.split(',')[1]);
            reader.readAsDataURL(window.kestrunePage.savedBlob);""")
        return self.js('return window.kestrunePage.downloaded'), base64.b64decode(data)

    def severe_logs(self):
        self.logs += [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']
        return self.logs

    def requests_made(self):
        """URLs of every request Chromium logged and every resource timing,
        but the page's own file and the blob: and data: URLs."""
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] == 'Network.requestWillBeSent' and \
                    not message['params'].get('documentURL', '').startswith('chrome://'):
                self.requests.append(message['params']['request']['url'])
        timings = self.js("return performance.getEntriesByType('resource').map((e) => e.name)")
        return [url for url in self.requests + timings
                if url.split('#')[0] != self.url and not url.startswith(('blob:', 'data:'))]

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def check_clean(page, where):
    check(not page.severe_logs(), f'{where}: no script error or refused request in the console')
    made = page.requests_made()
    check(not made, f'{where}: no request beyond the page itself and its blob:/data: URLs ({made[:5]})')


def compare(page, tool, folder, png, where):
    """Every canvas pixel (the split at 0: all filtered) against the tool's
    output at the sliders the page shows."""
    page.js('window.kestrunePage.setSplit(0)')
    sliders = page.sliders()
    width, height, expected = filtered_by_tool(tool, folder, png, sliders)
    shown_width, shown_height, shown = page.canvas_rgba()
    check((shown_width, shown_height) == (width, height) and shown == expected,
          f'{where}: every pixel on the canvas equals kestrune-preview {sliders} ({width} x {height})')


def check_sizes_and_languages(path, tool, folder, out):
    width, height = 101, 37
    rgb = test_picture(width, height)
    png = png_bytes(width, height, rgb)
    for size in SIZES:
        for language in LANGUAGES:
            where = f'{size[0]} px, {language}'
            page = StaticPage(path, *size, language)
            try:
                check(page.js('return document.documentElement.lang') == language and
                      TAGLINES[language] in page.text('tagline'), f'{where}: the page speaks {language}')
                page.open(folder, 'in put 写真.png', png)
                sliders = page.sliders()
                check(sliders == [5, 5, 5, 100, 100, 100, 100, 100, 100] and
                      page.js("return document.getElementById('link').checked"),
                      f'{where}: the sliders and the box start at the declared defaults ({sliders})')
                compare(page, tool, folder, png, f'{where}, defaults')
                # The box ticked: the module spreads one levels slider over its group.
                page.set_range(0, 7)
                check(page.sliders()[:3] == [7, 7, 7], f'{where}: levels R 7 with the box ticked moves G and B')
                page.set_range(3, 160)
                compare(page, tool, folder, png, f'{where}, linked moves')
                page.driver.find_element(By.ID, 'link').click()
                page.wait(lambda: page.js('return window.kestrunePage.pending') == 0, 'the box cleared')
                page.set_range(1, 3)
                page.set_range(8, 40)
                check(page.sliders()[:3] == [7, 3, 7], f'{where}: with the box clear, levels G moves alone')
                compare(page, tool, folder, png, f'{where}, channels apart')
                # Undo and redo give the module the settings of each step again.
                page.driver.find_element(By.ID, 'undo').click()
                page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and page.sliders()[8] == 100, 'undo')
                compare(page, tool, folder, png, f'{where}, undone')
                page.driver.find_element(By.ID, 'redo').click()
                page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and page.sliders()[8] == 40, 'redo')
                page.driver.save_screenshot(os.path.join(out, f'static-page-{size[0]}-{language}.png'))
                # The values for the editor: each declared name with its value, the box last.
                rows = page.js("return [...document.querySelectorAll('#editor tr')]"
                               ".map((r) => [r.cells[0] ? r.querySelector('th').textContent : '',"
                               " r.querySelector('td').textContent])")
                check(page.driver.find_element(By.ID, 'editor-values').is_displayed() and len(rows) == 10 and
                      rows[0][0].startswith('R(') and [int(v) for _, v in rows[:9]] == page.sliders() and
                      'RGB' in rows[9][0] and rows[9][1] == {'en': 'not ticked', 'ja': 'オフ'}[language],
                      f'{where}: the editor values are the nine sliders by their declared names, the box last ({rows})')
                # The copied lines and the palette, from the module's own words
                # (describe()): the command line names the picture as opened.
                command = page.text('command')
                check(re.search(r"kestrune-preview --levels 7,3,7 --gamma1 160,160,160 --gamma2 100,100,40 "
                                r"'in put 写真\.png' -o 'in put 写真-posterized\.png'", command.replace('\n', ' '))
                      and 'frei0r=kestrune:' in page.text('ffmpeg').replace('\n', '') and
                      page.driver.find_element(By.ID, 'palette-section').is_displayed(),
                      f'{where}: the copied lines and the palette are shown ({command!r})')
                check_clean(page, where)
            finally:
                page.quit()


def check_exact_reading(path, tool, folder):
    page = StaticPage(path, 1280, 800, 'en')
    try:
        # Translucent, every alpha from 0 up and every colour channel apart,
        # with a gAMA chunk a colour-managed decoder would apply.
        width, height = 64, 48
        rgba = bytearray()
        for y in range(height):
            for x in range(width):
                rgba += bytes([(x * 4 + y) & 255, (y * 5 + x * 3) & 255, (x * y) & 255, (x + y * width) & 255])
        png = rgba_png(width, height, bytes(rgba), gamma=80000)
        page.open(folder, 'translucent.png', png)
        check(page.text('picture-name') == 'translucent.png, 64 × 48',
              f'a PNG is named with its size alone: {page.text("picture-name")!r}')
        page.set_range(0, 4)
        page.set_range(6, 180)
        sliders = page.sliders()
        expected = filtered_by_tool(tool, folder, png, sliders)
        shown = page.filtered_rgba()
        check(shown == expected, f'a translucent PNG with gAMA reaches the filter exactly: all four channels equal '
              f'kestrune-preview {sliders} (read through {page.js("return window.kestrunePage.engine.lastRead")})')
        name, saved = page.saved_png()
        check(name == 'translucent-posterized.png' and read_png_rgba(saved) == expected,
              f'the saved PNG ({name}) holds exactly those pixels')
        # EXIF orientation 6 (turn 90° clockwise to show): the stored left
        # half, red, shows at the top.
        half = bytes([230, 20, 20]) * 20 + bytes([20, 20, 230]) * 20
        stored = os.path.join(folder, 'stored.png')
        with open(stored, 'wb') as f:
            f.write(png_bytes(40, 24, half * 24))
        jpeg = os.path.join(folder, 'stored.jpg')
        subprocess.run([tool, '--levels', '256', stored, '-o', jpeg], check=True, capture_output=True)
        page.open(folder, 'upright.jpg', with_exif_orientation(open(jpeg, 'rb').read(), 6))
        check('libjpeg-turbo' in page.text('picture-name'),
              f'a JPEG is named as the browser\'s decoding: {page.text("picture-name")!r}')
        page.js('window.kestrunePage.setSplit(1)')
        w, h, pixels = page.canvas_rgba()
        top, bottom = pixels[(2 * w + w // 2) * 4:(2 * w + w // 2) * 4 + 3], pixels[((h - 3) * w + w // 2) * 4:][:3]
        check((w, h) == (24, 40) and top[0] > 150 > top[2] and bottom[2] > 150 > bottom[0],
              f'a JPEG of orientation 6 shows upright: {w} x {h}, top {tuple(top)}, bottom {tuple(bottom)}')
        check_clean(page, 'exact reading')
    finally:
        page.quit()


def check_clip(path, folder):
    ffmpeg = shutil.which('ffmpeg')
    if not ffmpeg:
        print('SKIP clip: ffmpeg is missing')
        return
    clip = os.path.join(folder, 'clip.webm')
    subprocess.run([ffmpeg, '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25', '-t', '2',
                    '-c:v', 'libvpx-vp9', '-b:v', '400k', clip], check=True)
    page = StaticPage(path, 1280, 800, 'en')
    try:
        page.open(folder, 'clip.webm', open(clip, 'rb').read())
        check(page.driver.find_element(By.ID, 'clip').is_displayed() and
              not page.driver.find_element(By.ID, 'export').is_displayed() and
              'command line' in page.text('clip-note'),
              f'a clip opens with its timeline; its export is left to kestrune-preview ({page.text("clip-note")!r})')
        first = page.canvas_rgba()[2]
        page.js('window.kestrunePage.seek(30)')
        page.wait(lambda: page.js('return window.kestrunePage.pending') == 0 and 'frame 30 /' in page.text('clip-position'),
                  'frame 30')
        w, h, later = page.canvas_rgba()
        check((w, h) == (160, 90) and later != first and re.search(r'frame 30 / 49', page.text('clip-position')),
              f'seeking shows frame 30 of 50 at the clip\'s size ({page.text("clip-position")!r})')
        page.driver.find_element(By.ID, 'play').click()
        page.wait(lambda: page.js('return window.kestrunePage.playback.shown') > 0, 'playback')
        page.wait(lambda: 'frame 49 /' in page.text('clip-position') and
                  page.js('return window.kestrunePage.pending') == 0 and page.text('play') == 'Play', 'the end of playback')
        check(page.canvas_rgba()[:2] == (160, 90),
              f'the clip plays to its last frame, and the frame comes back at full size ({page.js("return window.kestrunePage.playback")})')
        check_clean(page, 'clip')
    finally:
        page.quit()


def latency(page, moves=20):
    """Median ms from a gamma1 R move to the new picture on screen."""
    first = page.js('return window.kestrunePage.latencies.length')
    for move in range(moves):
        page.set_range(3, 121 + move)
    return statistics.median(page.js('return window.kestrunePage.latencies')[first:])


def check_latencies(path, tool, folder):
    png = png_bytes(1920, 1080, test_picture(1920, 1080), 1)
    page = StaticPage(path, 1920, 1080, 'en', webgl=False)
    try:
        # Without WebGL a translucent picture is read through a 2D canvas,
        # and its name line says what that costs.
        page.open(folder, 'translucent.png', rgba_png(2, 1, bytes([200, 100, 50, 3, 10, 20, 30, 255])))
        read = page.js('return window.kestrunePage.engine.lastRead')
        check(read == 'premultiplied' and 'WebGL' in page.text('picture-name'),
              f'without WebGL a translucent picture is read through a 2D canvas, and says so: {page.text("picture-name")!r}')
        page.open(folder, 'big.png', png)
        static = latency(page)
    finally:
        page.quit()
    picture = os.path.join(folder, 'big.png')
    server = served.Server(tool, [picture])
    try:
        page = served.Page(server.url, 1920, 1080)
        try:
            page.wait(lambda: 'big.png' in page.text('picture-name'), 'the server page with big.png')
            server_median = latency(StaticLike(page))
        finally:
            page.quit()
    finally:
        server.stop()
    print(f'slider move to picture on screen, 1920x1080: in-browser page median {static:.1f} ms, '
          f'server page median {server_median:.1f} ms (20 moves each, this run)')


class StaticLike:
    """The server page's Page driven by latency()'s steps."""

    def __init__(self, page):
        self.page = page

    def js(self, *args):
        return self.page.js(*args)

    def set_range(self, index, value):
        done = self.page.moves_done()
        self.page.set_range(index, value)
        self.page.wait_for_moves(done + 1, f'slider {index} at {value}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--page', required=True, help='kestrune-page.html to check (the built one or the zip\'s)')
    parser.add_argument('--tool', required=True, help='kestrune-preview, whose output the page must equal')
    parser.add_argument('--out', default='.')
    args = parser.parse_args()
    for program in (CHROMIUM, DRIVER):
        if not os.access(program, os.X_OK):
            print(f'SKIPPED: {program} is missing (apt-get install chromium chromium-driver)')
            return SKIP
    if not os.path.exists(args.page):
        print(f'SKIPPED: {args.page} is not built (tools/lib/configure.sh: configure_wasm)')
        return SKIP
    tool = os.path.abspath(args.tool)
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix='kestrune-static-page-')
    try:
        check_exact_reading(args.page, tool, folder)
        check_sizes_and_languages(args.page, tool, folder, args.out)
        check_clip(args.page, folder)
        check_latencies(args.page, tool, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print('all checks of the in-browser page passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
