"""The standalone app's first seconds on the screen.

Usage (under a virtual display): first_frames.py <app executable> <scratch folder>

Starts the app and takes a picture of its window every 100 ms (straight from the X server), or as often
as a busy machine allows, from its start until the face has been drawn for 3 s, and for at least the
first 3 s. The page area is the web view helper's window in the last picture, which shows the drawn face.
Every earlier picture must show, in the page area, either the editor's background (#050506) or the drawn
face; one that shows the background may hold no light area. So there is no white flash, and never the
bare page before its scripts have run (which shows the browser-preview controls). The pictures are judged
by what they show and when they were taken, not by how many could be taken: at least one must show the
page area before the face was drawn. Every wait has a deadline.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

BACKGROUND = np.array([5, 5, 6])
FIRST_SECONDS = 3.0
PERIOD = 0.1
LOOK = 0.5  # how often the capture looks whether the face has been drawn, in seconds
SCALE = 4  # pictures are kept at a quarter of each side

# --- X11 through ctypes: XGetImage of the root window, fast enough for ten pictures a second.
x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]


class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.POINTER(ctypes.c_ubyte)),
                ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int),
                ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int),
                ('bits_per_pixel', ctypes.c_int), ('red_mask', ctypes.c_ulong), ('green_mask', ctypes.c_ulong),
                ('blue_mask', ctypes.c_ulong), ('obdata', ctypes.c_char_p),
                ('create_image', ctypes.c_void_p), ('destroy_image', ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


# Xlib's default error handler ends the program; a picture of a window that has just gone is no error here.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
x11.XSetErrorHandler(ctypes.cast(ERROR_HANDLER, ctypes.c_void_p))

display = x11.XOpenDisplay(None)
if not display:
    print('FAIL: no X display')
    sys.exit(1)
root = x11.XDefaultRootWindow(display)


def grab_raw(x, y, w, h):
    """The screen area as raw bytes (32-bit pixels) and its line length, or None; quick, for the capture."""
    ptr = x11.XGetImage(display, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not ptr:
        return None
    img = XImage.from_address(ptr)
    raw = (ctypes.string_at(img.data, img.height * img.bytes_per_line), img.bytes_per_line, w, h) \
        if img.bits_per_pixel == 32 else None
    img.destroy_image(ptr)
    return raw


def to_rgb(raw, step=1):
    """Raw bytes from grab_raw as an H x W x 3 array (RGB), every `step`-th pixel of each side."""
    data, line, w, h = raw
    pixels = np.frombuffer(data, dtype=np.uint8).reshape(h, line // 4, 4)[::step, :w:step, :3]
    return pixels[:, :, ::-1].astype(np.int16)  # BGRX to RGB


def grab(x, y, w, h):
    raw = grab_raw(x, y, w, h)
    return to_rgb(raw) if raw else None


class XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('c_class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_ulong)]
x11.XFree.argtypes = [ctypes.c_void_p]
NET_WM_PID = x11.XInternAtom(display, b'_NET_WM_PID', 0)


def children(window):
    r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
        return []
    out = [kids[i] for i in range(n.value)]
    if kids:
        x11.XFree(kids)
    return out


def pid_of(window):
    t, f, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if x11.XGetWindowProperty(display, window, NET_WM_PID, 0, 1, 0, 6, ctypes.byref(t), ctypes.byref(f),
                              ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
        return None
    value = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if n.value == 1 else None
    x11.XFree(data)
    return value


def screen_geometry(window):
    """(x, y, w, h) on the screen of a viewable window, or None."""
    a = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(a)) or a.map_state != 2:  # IsViewable
        return None
    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x11.XTranslateCoordinates(display, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
    return (x.value, y.value, a.width, a.height)


def windows_of(pid, top=None):
    """Viewable windows of a process, anywhere under `top` (the root by default), largest first."""
    found, stack = [], [top or root]
    while stack:
        w = stack.pop()
        for c in children(w):
            stack.append(c)
            if pid_of(c) == pid:
                g = screen_geometry(c)
                if g:
                    found.append(g)
    return sorted(found, key=lambda g: -g[2] * g[3])


def app_window(pid):
    for w in children(root):
        if pid_of(w) == pid:
            g = screen_geometry(w)
            if g and g[2] * g[3] > 10000:
                return g
    return None


def helper_window(helper):
    found = windows_of(helper)
    return found[0] if found and found[0][2] * found[0][3] > 10000 else None


def helper_of(pid):
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                stat = open(f'/proc/{entry}/stat').read()
            except OSError:
                continue
            name = stat[stat.index('(') + 1:stat.rindex(')')]
            if name == 'kestrow-webview' and int(stat[stat.rindex(')') + 2:].split()[1]) == pid:
                return int(entry)
    return None


def drawn(area):
    """The face shows: many colours, and much of the area off the background."""
    flat = area.reshape(-1, 3)
    colours = len(np.unique(flat, axis=0))
    off = np.mean(np.abs(flat - BACKGROUND).max(axis=1) > 12)
    return colours >= 100 and off >= 0.2


def light_blocks(area, size=16, limit=200):
    """Blocks of size x size pixels whose mean brightness is above `limit`: a light area."""
    lum = area @ np.array([0.299, 0.587, 0.114])
    h, w = lum.shape[0] // size * size, lum.shape[1] // size * size
    blocks = lum[:h, :w].reshape(h // size, size, w // size, size).mean(axis=(1, 3))
    return int(np.sum(blocks > limit))


def save_ppm(path, img):
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (img.shape[1], img.shape[0]))
        f.write(img.astype(np.uint8).tobytes())


def main(app, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, 'home'))
    env = dict(os.environ, HOME=os.path.join(work, 'home'), XDG_DATA_HOME=os.path.join(work, 'data'),
               XDG_CONFIG_HOME=os.path.join(work, 'config'))
    log = open(os.path.join(work, 'app.log'), 'w')
    proc = subprocess.Popen([app], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        return check(proc, work)
    finally:
        proc.kill()
        proc.wait()


def check(proc, work):
    """Pictures every 100 ms from the start until the face has been drawn for 3 s (at least the first 3 s);
    pictures that show only the background are counted, not kept."""
    start = time.monotonic()
    deadline = start + 120
    frames = []        # (ms since start, window geometry, picture at 1 / SCALE)
    drawn_at = None    # when the page area first showed a drawn face
    looked_at = None   # when the capture last looked for it
    slot = 0
    while True:
        now = time.monotonic()
        if now > deadline:
            print('FAIL: the face was not drawn')
            return 1
        if drawn_at is not None and now - drawn_at >= 3 and now - start >= FIRST_SECONDS:
            break
        if now - start < slot * PERIOD:
            time.sleep(min(0.005, slot * PERIOD - (now - start)))
            continue
        slot = int((now - start) / PERIOD) + 1
        at = int((now - start) * 1000)
        window = app_window(proc.pid)
        raw = grab_raw(*window) if window else None
        if raw is None:
            continue
        img = to_rgb(raw, SCALE)  # a quarter of each side is enough to judge
        frames.append((at, window, img))
        if drawn_at is None and (looked_at is None or now - looked_at >= LOOK):
            looked_at = now
            helper = helper_of(proc.pid)
            page = helper_window(helper) if helper else None
            if page is not None:
                x, y = (page[0] - window[0]) // SCALE, (page[1] - window[1]) // SCALE
                if drawn(img[y:y + page[3] // SCALE, x:x + page[2] // SCALE]):
                    drawn_at = now
        if len(frames) > 1500:
            print('FAIL: too many pictures')
            return 1

    window, final = frames[-1][1], frames[-1][2]
    page = helper_window(helper_of(proc.pid))
    if page is None:
        print('FAIL: no page window at the end')
        return 1
    rx, ry = (page[0] - window[0]) // SCALE, (page[1] - window[1]) // SCALE
    pw, ph = page[2] // SCALE, page[3] // SCALE
    face = final[ry:ry + ph, rx:rx + pw]
    save_ppm(os.path.join(work, 'face.ppm'), face)

    failures, kinds, order = [], [], []
    for at, g, img in frames[:-1]:
        area = img[ry:ry + ph, rx:rx + pw]
        if area.shape != face.shape:
            kinds.append(f'{at}:cut')
            continue
        near_bg = np.mean(np.abs(area.reshape(-1, 3) - BACKGROUND).max(axis=1) <= 8)
        differs = np.mean(np.abs(area - face).max(axis=2) > 40)
        light = light_blocks(area, 16 // SCALE)
        if near_bg >= 0.97:
            kind = 'background'
        elif differs <= 0.08:
            kind = 'face'
        else:
            kind = 'other'
            failures.append(f'{at} ms: neither the background nor the drawn face '
                            f'({near_bg:.3f} of it background, {differs:.3f} of it off the face)')
        if light > 0 and kind != 'face':  # the face itself has light parts (its brass plates)
            failures.append(f'{at} ms: a light page area ({light} blocks of 16 x 16)')
        order.append(kind)
        if kind != 'face':
            save_ppm(os.path.join(work, f'frame-{at:05d}.ppm'), area)
        if kinds and kinds[-1].split(':')[1] == kind:
            continue
        kinds.append(f'{at}:{kind}')
    print(f'{len(frames)} pictures up to {frames[-1][0]} ms; changes: ' + ' '.join(kinds))
    times = [f[0] for f in frames]
    print(f'first picture at {times[0]} ms; longest time between two pictures '
          f'{max(b - a for a, b in zip(times, times[1:]))} ms')
    for f in failures[:20]:
        print('FAIL: ' + f)
    if failures:
        return 1
    # The first seconds were seen: a picture of the background from before the face was drawn, whatever
    # the number of pictures.
    if 'background' not in order[:order.index('face') if 'face' in order else len(order)]:
        print('FAIL: no picture of the page area from before the face was drawn')
        return 1
    print(f'PASS: {len(frames)} pictures, each the background or the drawn face, none light')
    return 0


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main(sys.argv[1], sys.argv[2]))
