// The browser's side of the web backend: the DOM elements bound to the toolkit's views, the
// <canvas> painting, pointer and control input, fetch, the
// browser's storage and the page's lifecycle. The C++ side (Binder, WebPainter, RunLoop,
// URLConnection, UserDefaults, Application) calls these functions; input goes back through the
// exported kvweb_on_* functions. Views are named by the number the binder gives them.

mergeInto(LibraryManager.library, {
  // The numbers and characters that pass between this script and the web backend, named once:
  // platform/web/Bridge.h names every one of them with the same names and values (namespace
  // webui::bridge); a change here is made there too. The page's style sheet and the browser
  // tests pick elements by their kind's number (class kv-kind-N), so a kind keeps its number.
  $KVBridge: {
    ElementKind: {Plain: 0, Label: 1, Button: 2, Segmented: 3, Slider: 4, TextField: 5,
                  SearchBar: 6, Table: 7, Root: 8},
    PointerPhase: {Began: 0, Moved: 1, Ended: 2, Cancelled: 3},
    TextAlign: {Left: 0, Center: 1, Right: 2},
    RowSeparator: '\x1f',
    DetailSeparator: '\x1e',
    // The keys the window's commands name by a control character (ui::KeyCommand).
    Key: {Escape: '\x1b', Return: '\r'}
  },

  $KV__deps: ['$KVBridge'],
  $KV: {
    els: {},         // view number -> element
    canvases: {},    // view number -> {canvas, ctx, scratch}
    root: null,      // the window's element
    fit: 1,          // CSS pixels per point
    pointer: null,   // the one pointer that touches: {id, view, type, at: its last point}
    pinch: null,     // two fingers: {view, at: {pointer id: point}, span, over}
    pan: null,       // the middle button, or a button with Space held: {id, view, at}
    space: false,    // Space is held down outside a text field
    // The fingers of the touch sequence so far, for a tap of several: the most down at once,
    // where each came down, whether one strayed, when the first came (ms).
    tap: null,       // {down: {pointer id: point}, most, moved, began}
    tapSlop: 12,     // points a finger of a tap may stray
    tapMs: 400,      // how long a tap may last
    // The middle of a pinch's two fingers, in points.
    middle: function(pinch) {
      var ids = Object.keys(pinch.at);
      var a = pinch.at[ids[0]], b = pinch.at[ids[1]];
      return [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
    },
    // The distance between a pinch's two fingers, in points; 0 with fewer.
    span: function(pinch) {
      var ids = Object.keys(pinch.at);
      if (ids.length < 2) return 0;
      var a = pinch.at[ids[0]], b = pinch.at[ids[1]];
      return Math.hypot(a[0] - b[0], a[1] - b[1]);
    },
    fetches: {},     // request number -> AbortController
    // Bytes <-> a string with one character per byte, which the storage keeps exactly.
    bytesToLatin1: function(bytes) {
      var out = '';
      for (var i = 0; i < bytes.length; i += 8192)
        out += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
      return out;
    },
    latin1ToBytes: function(text) {
      var out = new Uint8Array(text.length);
      for (var i = 0; i < text.length; ++i) out[i] = text.charCodeAt(i) & 0xff;
      return out;
    },
    // A malloc'd block: four bytes of length (little-endian), then the bytes. The C++ side
    // frees it.
    block: function(bytes) {
      var p = _malloc(bytes.length + 4);
      HEAPU32[p >> 2] = bytes.length;
      HEAPU8.set(bytes, p + 4);
      return p;
    },
    css: function(rgba) {
      var r = (rgba >>> 24) & 255, g = (rgba >>> 16) & 255, b = (rgba >>> 8) & 255;
      return 'rgba(' + r + ',' + g + ',' + b + ',' + ((rgba & 255) / 255) + ')';
    },
    headers: function(text) {
      var h = {};
      text.split('\n').forEach(function(line) {
        var colon = line.indexOf(':');
        if (colon > 0) h[line.slice(0, colon)] = line.slice(colon + 1).trim();
      });
      return h;
    },
    // Points of the window from a pointer event's page position.
    rootPoint: function(e) {
      var r = KV.root.getBoundingClientRect();
      return [(e.clientX - r.left) / KV.fit, (e.clientY - r.top) / KV.fit];
    },
    // Scales the window to the viewport (as wide as it can be, whole in height) and gives the
    // canvases backing stores at the device's pixels.
    // The app hears the viewport's size first: it may lay the window out again for it, which
    // sets the window's size (kvweb_el_frame of the root) before the fit is taken.
    layOut: function() {
      var root = KV.root;
      if (!root) return;
      KV.send('kvweb_on_viewport', [window.innerWidth, window.innerHeight]);
      var w = parseFloat(root.style.width), h = parseFloat(root.style.height);
      var fit = Math.min(window.innerWidth / w, window.innerHeight / h);
      if (!(fit > 0)) fit = 1;
      KV.fit = fit;
      root.style.transform = 'scale(' + fit + ')';
      root.style.left = Math.max(0, (window.innerWidth - w * fit) / 2) + 'px';
      for (var id in KV.canvases) KV.sizeCanvas(id);
      KV.send('kvweb_on_resize', []);
    },
    // A rectangle in points as whole device pixels of the canvas: [x, y, width, height].
    device: function(c, x, y, w, h) {
      var x0 = Math.round(x * c.scale[0]), y0 = Math.round(y * c.scale[1]);
      var x1 = Math.round((x + w) * c.scale[0]), y1 = Math.round((y + h) * c.scale[1]);
      return [x0, y0, x1 - x0, y1 - y0];
    },
    ratio: function() {
      return (window.devicePixelRatio || 1) * KV.fit;
    },
    sizeCanvas: function(id) {
      var c = KV.canvases[id], el = KV.els[id];
      if (!c || !el) return;
      var w = parseFloat(el.style.width) || 0, h = parseFloat(el.style.height) || 0;
      var k = KV.ratio();
      var pw = Math.max(1, Math.round(w * k)), ph = Math.max(1, Math.round(h * k));
      if (c.canvas.width !== pw || c.canvas.height !== ph) {
        c.canvas.width = pw;
        c.canvas.height = ph;
        c.scale = [pw / Math.max(w, 1), ph / Math.max(h, 1)];
        c.ctx = c.canvas.getContext('2d');
        c.ctx.imageSmoothingEnabled = false;
        return true;
      }
      return false;
    },
    send: function(name, args) {
      // Input reaches the app only once it runs; nothing is queued for later.
      if (typeof Module['_' + name] === 'function') Module['_' + name].apply(null, args);
    },
    // A control acts when a press that began on it ends on it, as the toolkit's buttons do, for
    // touch, pen and mouse alike (the browser's own click after a touch may be held back or
    // dropped while it waits for a second tap); the keyboard's activation still comes as a click.
    onActivate: function(el, act) {
      el.addEventListener('pointerdown', function(e) {
        if (e.pointerType === 'mouse' && e.button !== 0) return;
        el.kvPress = e.pointerId;
      });
      el.addEventListener('pointercancel', function() { el.kvPress = undefined; });
      el.addEventListener('pointerup', function(e) {
        if (el.kvPress !== e.pointerId) return;
        el.kvPress = undefined;
        var r = el.getBoundingClientRect();
        if (e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom)
          act();
      });
      el.addEventListener('click', function(e) {
        if (e.detail === 0) act();
      });
    },
    sendText: function(name, id, text) {
      var p = allocateUTF8(text);
      KV.send(name, [id, p]);
      _free(p);
    },

    // The first pointer down on a view that takes touches owns the touch until it ends. A
    // second finger makes a pinch about the two fingers' middle: the first finger's touch is
    // cancelled as it comes, so that its stroke goes no further; once either finger lifts, the
    // other does nothing more until it lifts too.
    // A tap of several fingers is told when the last finger lifts: none strayed and it was short.
    watchPointers: function(root) {
      root.addEventListener('pointerdown', KV.pointerDown);
      root.addEventListener('pointermove', KV.pointerMove);
      root.addEventListener('pointerup', KV.pointerEnd(KVBridge.PointerPhase.Ended));
      root.addEventListener('pointercancel', KV.pointerEnd(KVBridge.PointerPhase.Cancelled));
    },
    followTap: function(e, phase) {
      if (e.pointerType !== 'touch') return;
      var tap = KV.tap, p = KV.rootPoint(e);
      if (phase === 'down') {
        if (tap === null) tap = KV.tap = {down: {}, most: 0, moved: false, began: e.timeStamp};
        tap.down[e.pointerId] = p;
        tap.most = Math.max(tap.most, Object.keys(tap.down).length);
        return;
      }
      if (tap === null || !(e.pointerId in tap.down)) return;
      var from = tap.down[e.pointerId];
      if (Math.hypot(p[0] - from[0], p[1] - from[1]) > KV.tapSlop) tap.moved = true;
      if (phase === 'move') return;
      delete tap.down[e.pointerId];
      if (Object.keys(tap.down).length > 0) return;
      KV.tap = null;
      if (phase === 'up' && tap.most >= 2 && !tap.moved && e.timeStamp - tap.began <= KV.tapMs)
        KV.send('kvweb_on_fingers', [tap.view || 0, tap.most]);
    },
    pointerDown: function(e) {
      // Controls handle their own input; plain views and labels take touches.
      var target = e.target.closest ? e.target.closest('[data-kv]') : null;
      var touchable = target && target.hasAttribute('data-kv-touch');
      if (touchable) {
        KV.followTap(e, 'down');
        if (KV.tap && !KV.tap.view) KV.tap.view = +target.getAttribute('data-kv-touch');
      }
      if (KV.pinch !== null || KV.pan !== null) return;
      if (KV.pointer !== null) {
        if (e.pointerType === 'touch' && KV.pointer.type === 'touch') KV.pinchBegin(e);
        return;
      }
      var panning = e.pointerType === 'mouse' && (e.button === 1 || (e.button === 0 && KV.space));
      if (e.pointerType === 'mouse' && e.button !== 0 && !panning) return;
      if (!touchable) return;
      e.preventDefault();
      if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
      var view = +target.getAttribute('data-kv-touch');
      var p = KV.rootPoint(e);
      if (panning) {
        KV.pan = {id: e.pointerId, view: view, at: p};
        try { KV.root.setPointerCapture(e.pointerId); } catch (err) {}
        return;
      }
      KV.pointer = {id: e.pointerId, view: view, type: e.pointerType, at: p};
      try { KV.root.setPointerCapture(e.pointerId); } catch (err) {}
      KV.send('kvweb_on_pointer', [view, KVBridge.PointerPhase.Began, p[0], p[1]]);
    },
    // The second finger: the first one's touch is cancelled and both make the pinch.
    pinchBegin: function(e) {
      e.preventDefault();
      var first = KV.pointer;
      KV.pointer = null;
      KV.send('kvweb_on_pointer', [first.view, KVBridge.PointerPhase.Cancelled, first.at[0],
                                   first.at[1]]);
      KV.pinch = {view: first.view, at: {}, span: 0, over: false};
      KV.pinch.at[first.id] = first.at;
      KV.pinch.at[e.pointerId] = KV.rootPoint(e);
      KV.pinch.span = KV.span(KV.pinch);
      KV.pinch.middle = KV.middle(KV.pinch);
      try { KV.root.setPointerCapture(e.pointerId); } catch (err) {}
    },
    pointerMove: function(e) {
      KV.followTap(e, 'move');
      if (KV.pan !== null) {
        if (KV.pan.id !== e.pointerId) return;
        e.preventDefault();
        var at = KV.rootPoint(e), from = KV.pan.at;
        KV.pan.at = at;
        KV.send('kvweb_on_pan', [KV.pan.view, at[0] - from[0], at[1] - from[1]]);
        return;
      }
      if (KV.pinch !== null) {
        KV.pinchMove(e);
        return;
      }
      if (KV.pointer === null || KV.pointer.id !== e.pointerId) return;
      e.preventDefault();
      var events = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
      if (events.length === 0) events = [e];
      for (var i = 0; i < events.length; ++i) {
        var p = KV.rootPoint(events[i]);
        KV.pointer.at = p;
        KV.send('kvweb_on_pointer', [KV.pointer.view, KVBridge.PointerPhase.Moved, p[0], p[1]]);
      }
    },
    // Magnifies by how much the fingers' span changed, about their middle, and moves the
    // picture as far as their middle moved.
    pinchMove: function(e) {
      var pinch = KV.pinch;
      if (pinch.over || !(e.pointerId in pinch.at)) return;
      e.preventDefault();
      pinch.at[e.pointerId] = KV.rootPoint(e);
      var span = KV.span(pinch), middle = KV.middle(pinch);
      if (span > 0 && pinch.span > 0 && span !== pinch.span)
        KV.send('kvweb_on_magnify', [pinch.view, span / pinch.span, middle[0], middle[1]]);
      if (middle[0] !== pinch.middle[0] || middle[1] !== pinch.middle[1])
        KV.send('kvweb_on_pan', [pinch.view, middle[0] - pinch.middle[0],
                                 middle[1] - pinch.middle[1]]);
      pinch.span = span;
      pinch.middle = middle;
    },
    // The handler of a touch's end in that phase (ended or cancelled).
    pointerEnd: function(phase) {
      return function(e) {
        KV.followTap(e, phase === KVBridge.PointerPhase.Ended ? 'up' : 'cancel');
        if (KV.pan !== null) {
          if (KV.pan.id === e.pointerId) KV.pan = null;
          return;
        }
        var pinch = KV.pinch;
        if (pinch !== null) {
          if (!(e.pointerId in pinch.at)) return;
          delete pinch.at[e.pointerId];
          pinch.over = true;
          if (Object.keys(pinch.at).length === 0) KV.pinch = null;
          return;
        }
        if (KV.pointer === null || KV.pointer.id !== e.pointerId) return;
        var view = KV.pointer.view;
        KV.pointer = null;
        var p = KV.rootPoint(e);
        KV.send('kvweb_on_pointer', [view, phase, p[0], p[1]]);
      };
    },

    // The wheel (and a touchpad's pinch, which comes as a wheel with Ctrl) zooms about the
    // pointer: one notch (100 pixels) a fifth larger or smaller, as natively.
    watchWheel: function(root) {
      root.addEventListener('wheel', function(e) {
        var target = e.target.closest ? e.target.closest('[data-kv]') : null;
        if (!target || !e.deltaY) return;
        e.preventDefault();
        var pixels = e.deltaY * (e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1);
        var p = KV.rootPoint(e);
        KV.send('kvweb_on_magnify', [+target.getAttribute('data-kv'),
                                     Math.pow(1.2, -pixels / 100), p[0], p[1]]);
      }, {passive: false});
    },

    // The window's keys, for those the focused control does not take: a text field keeps its
    // typing, undo and return key and passes Escape on; a focused button keeps Enter and Space.
    // Space is no command: while it is held a drag pans.
    watchKeys: function() {
      document.addEventListener('keydown', function(e) {
        if (e.isComposing || e.altKey || e.metaKey) return;
        if (KV.spaceKey(e)) {
          KV.space = true;
          e.preventDefault();
          return;
        }
        var command = e.ctrlKey, input = KV.keyInput(e, command);
        if (input === null) return;
        var p = allocateUTF8(input);
        var taken = typeof Module['_kvweb_on_key'] === 'function' &&
                    Module['_kvweb_on_key'](p, command ? 1 : 0, e.shiftKey ? 1 : 0);
        _free(p);
        if (taken) e.preventDefault();
      });
      document.addEventListener('keyup', function(e) {
        if (e.key === ' ') KV.space = false;
      });
      window.addEventListener('blur', function() { KV.space = false; });
    },
    // Space for panning: not typed into a field, not pressing a focused button.
    spaceKey: function(e) {
      var t = e.target, tag = t && t.tagName;
      return e.key === ' ' && !e.ctrlKey && tag !== 'INPUT' && tag !== 'BUTTON' &&
             tag !== 'TEXTAREA';
    },
    // The key as the window's commands name it, or null for one left to the focused control.
    keyInput: function(e, command) {
      var t = e.target, field = t && t.tagName === 'INPUT' && t.type !== 'range';
      if (e.key === 'Escape') return KVBridge.Key.Escape;
      if (field) return null;
      if (e.key === 'Enter') return t && t.tagName === 'BUTTON' ? null : KVBridge.Key.Return;
      if (command && /^[a-z]$/i.test(e.key)) return e.key.toLowerCase();
      if (!command && e.key.length === 1 && e.key !== ' ') return e.key;
      return null;
    },

    // The viewport's size, and the page's lifecycle and link.
    watchPage: function() {
      window.addEventListener('resize', KV.layOut);
      window.addEventListener('pagehide', function() { KV.send('kvweb_on_pagehide', []); });
      // A phone's browser may discard a page in the background without a pagehide.
      document.addEventListener('visibilitychange', function() {
        if (document.visibilityState === 'hidden') KV.send('kvweb_on_hidden', []);
      });
      window.addEventListener('hashchange', function() { KV.send('kvweb_on_hash', []); });
    }
  },

  kvweb_dom_init__deps: ['$KV'],
  kvweb_dom_init: function(width, height) {
    var host = document.getElementById('kelvaro') || document.body;
    var root = document.createElement('div');
    root.className = 'kv-window';
    root.style.width = width + 'px';
    root.style.height = height + 'px';
    host.appendChild(root);
    KV.root = root;
    KV.watchPointers(root);
    KV.watchWheel(root);
    KV.watchKeys();
    KV.watchPage();
    KV.layOut();
  },

  kvweb_lay_out__deps: ['$KV'],
  kvweb_lay_out: function() {
    KV.layOut();
  },

  // kind: a KVBridge.ElementKind.
  kvweb_el_create__deps: ['$KV'],
  kvweb_el_create: function(id, kind, parent) {
    var Kind = KVBridge.ElementKind;
    var el;
    if (kind === Kind.Root) {
      el = document.createElement('div');
      el.setAttribute('data-kv-touch', String(id));
      KV.root.appendChild(el);
    } else {
      if (kind === Kind.Button) {
        el = document.createElement('button');
        el.type = 'button';
        KV.onActivate(el, function() { KV.send('kvweb_on_tap', [id]); });
      } else if (kind === Kind.Segmented) {
        el = document.createElement('div');
        el.setAttribute('role', 'radiogroup');
      } else if (kind === Kind.Slider) {
        el = document.createElement('input');
        el.type = 'range';
        el.step = 'any';
        el.addEventListener('input', function() {
          KV.send('kvweb_on_slider', [id, parseFloat(el.value)]);
        });
      } else if (kind === Kind.TextField || kind === Kind.SearchBar) {
        el = document.createElement('input');
        el.type = kind === Kind.SearchBar ? 'search' : 'text';
        el.enterKeyHint = kind === Kind.SearchBar ? 'search' : 'done';
        el.autocomplete = 'off';
        el.setAttribute('autocapitalize', 'off');
        el.spellcheck = false;
        el.addEventListener('input', function() { KV.sendText('kvweb_on_text', id, el.value); });
        el.addEventListener('keydown', function(e) {
          if (e.key === 'Enter') {
            e.preventDefault();
            KV.send('kvweb_on_return', [id]);
          }
        });
        el.addEventListener('focus', function() { KV.send('kvweb_on_focus', [id, 1]); });
        el.addEventListener('blur', function() { KV.send('kvweb_on_focus', [id, 0]); });
      } else if (kind === Kind.Table) {
        el = document.createElement('ul');
        el.setAttribute('role', 'listbox');
      } else {
        el = document.createElement('div');
        if (kind === Kind.Plain || kind === Kind.Label)
          el.setAttribute('data-kv-touch', String(id));
      }
      var p = KV.els[parent];
      (p || KV.root).appendChild(el);
    }
    el.classList.add('kv', 'kv-kind-' + kind);
    el.setAttribute('data-kv', String(id));
    KV.els[id] = el;
  },

  kvweb_el_remove__deps: ['$KV'],
  kvweb_el_remove: function(id) {
    var el = KV.els[id];
    if (el && el.parentNode) el.parentNode.removeChild(el);
    delete KV.els[id];
    delete KV.canvases[id];
  },

  // Puts the element last among its siblings (on top), under the element of `parent`.
  kvweb_el_raise__deps: ['$KV'],
  kvweb_el_raise: function(id, parent) {
    var el = KV.els[id], p = KV.els[parent];
    if (el && p) p.appendChild(el);
  },

  kvweb_el_frame__deps: ['$KV'],
  kvweb_el_frame: function(id, x, y, w, h) {
    var el = KV.els[id];
    if (!el) return;
    // The window's size is the page's layout size.
    if (el.classList.contains('kv-kind-' + KVBridge.ElementKind.Root)) {
      KV.root.style.width = w + 'px';
      KV.root.style.height = h + 'px';
    }
    el.style.left = x + 'px';
    el.style.top = y + 'px';
    el.style.width = w + 'px';
    el.style.height = h + 'px';
    if (el.classList.contains('kv-kind-' + KVBridge.ElementKind.Label))
      el.style.lineHeight = h + 'px';
    if (KV.canvases[id] && KV.sizeCanvas(id)) KV.send('kvweb_on_canvas_resized', [id]);
  },

  kvweb_el_hidden__deps: ['$KV'],
  kvweb_el_hidden: function(id, hidden) {
    var el = KV.els[id];
    if (el) el.style.display = hidden ? 'none' : '';
  },

  kvweb_el_look__deps: ['$KV'],
  kvweb_el_look: function(id, background, radius, borderWidth, border) {
    var el = KV.els[id];
    if (!el) return;
    el.kvBackground = background;
    el.style.backgroundColor = (background & 255) ? KV.css(background) : '';
    el.style.borderRadius = radius > 0 ? radius + 'px' : '';
    el.style.border = borderWidth > 0 ? borderWidth + 'px solid ' + KV.css(border) : '';
  },

  // The view's transform about its centre, as the toolkit defines it.
  kvweb_el_transform__deps: ['$KV'],
  kvweb_el_transform: function(id, a, b, c, d, tx, ty) {
    var el = KV.els[id];
    if (!el) return;
    var identity = a === 1 && b === 0 && c === 0 && d === 1 && tx === 0 && ty === 0;
    el.style.transform = identity ? '' : 'matrix(' + [a, b, c, d, tx, ty].join(',') + ')';
  },

  kvweb_label__deps: ['$KV'],
  kvweb_label: function(id, text, size, bold, color, align) {
    var el = KV.els[id];
    if (!el) return;
    el.textContent = UTF8ToString(text);
    el.style.fontSize = size + 'px';
    el.style.fontWeight = bold ? '600' : '';
    el.style.color = KV.css(color);
    var Align = KVBridge.TextAlign;
    el.style.textAlign =
        align === Align.Center ? 'center' : align === Align.Right ? 'right' : 'left';
  },

  kvweb_button__deps: ['$KV'],
  kvweb_button: function(id, title, custom, prominent) {
    var el = KV.els[id];
    if (!el) return;
    el.textContent = UTF8ToString(title);
    el.classList.toggle('kv-custom', !!custom);
    el.classList.toggle('kv-prominent', !!prominent);
    // A colour swatch's title: dark on a light colour, white on a dark one.
    var bg = el.kvBackground || 0;
    var luminance = (0.2126 * ((bg >>> 24) & 255) + 0.7152 * ((bg >>> 16) & 255) +
                     0.0722 * ((bg >>> 8) & 255)) / 255;
    el.style.color = custom ? (luminance > 0.55 ? '#2b2a28' : '#ffffff') : '';
  },

  // Titles one per line; the selected segment is pressed.
  kvweb_segments__deps: ['$KV'],
  kvweb_segments: function(id, titles, selected) {
    var el = KV.els[id];
    if (!el) return;
    var names = UTF8ToString(titles).split('\n');
    if (el.children.length !== names.length) {
      el.textContent = '';
      names.forEach(function(name, i) {
        var b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'radio');
        KV.onActivate(b, function() { KV.send('kvweb_on_segment', [id, i]); });
        el.appendChild(b);
      });
    }
    names.forEach(function(name, i) {
      var b = el.children[i];
      b.textContent = name;
      b.setAttribute('aria-checked', i === selected ? 'true' : 'false');
    });
  },

  kvweb_slider__deps: ['$KV'],
  kvweb_slider: function(id, min, max, value) {
    var el = KV.els[id];
    if (!el) return;
    el.min = String(min);
    el.max = String(max);
    if (parseFloat(el.value) !== value) el.value = String(value);
  },

  // The text is set only when it differs, so that typing keeps its caret.
  kvweb_field__deps: ['$KV'],
  kvweb_field: function(id, text, placeholder) {
    var el = KV.els[id];
    if (!el) return;
    var t = UTF8ToString(text);
    if (el.value !== t) el.value = t;
    el.placeholder = UTF8ToString(placeholder);
  },

  kvweb_focus__deps: ['$KV'],
  kvweb_focus: function(id, focused) {
    var el = KV.els[id];
    if (!el) return;
    if (focused && document.activeElement !== el) el.focus();
    if (!focused && document.activeElement === el) el.blur();
  },

  kvweb_el_title__deps: ['$KV'],
  kvweb_el_title: function(id, text) {
    var el = KV.els[id];
    if (!el) return;
    var t = UTF8ToString(text);
    if (t) el.title = t; else el.removeAttribute('title');
  },

  // Rows separated by KVBridge.RowSeparator, each its text and its line of detail (split by
  // KVBridge.DetailSeparator), `rowHeight` points high; a picture comes after, through kvweb_table_image. The list
  // keeps its scroll position.
  kvweb_table__deps: ['$KV'],
  kvweb_table: function(id, rows, count, rowHeight) {
    var el = KV.els[id];
    if (!el) return;
    var texts = count > 0 ? UTF8ToString(rows).split(KVBridge.RowSeparator) : [];
    var scrolled = el.scrollTop;
    (el.kvPictures || []).forEach(function(url) { URL.revokeObjectURL(url); });
    el.kvPictures = [];
    el.textContent = '';
    texts.forEach(function(text, i) {
      var parts = text.split(KVBridge.DetailSeparator);
      var li = document.createElement('li');
      li.setAttribute('role', 'option');
      li.style.height = rowHeight + 'px';
      var name = document.createElement('span');
      name.className = 'kv-row-text';
      name.textContent = parts[0];
      li.appendChild(name);
      if (parts[1]) {
        var detail = document.createElement('span');
        detail.className = 'kv-row-detail';
        detail.textContent = parts[1];
        li.appendChild(detail);
      } else {
        li.style.lineHeight = rowHeight + 'px';
      }
      KV.onActivate(li, function() { KV.send('kvweb_on_row', [id, i]); });
      el.appendChild(li);
    });
    el.scrollTop = scrolled;
  },

  // A row's picture (PNG bytes) at its left, as high as the row leaves, in the canvas's
  // proportions (2 : 3); bytes the browser cannot decode show nothing.
  kvweb_table_image__deps: ['$KV'],
  kvweb_table_image: function(id, row, png, length) {
    var el = KV.els[id], li = el && el.children[row];
    if (!li) return;
    var url = URL.createObjectURL(new Blob([HEAPU8.slice(png, png + length)], {type: 'image/png'}));
    el.kvPictures.push(url);
    var img = document.createElement('img');
    img.className = 'kv-row-picture';
    img.alt = '';
    var h = parseFloat(li.style.height) - 8;
    img.style.height = h + 'px';
    img.style.width = (h * 2 / 3) + 'px';
    li.style.paddingLeft = (h * 2 / 3 + 20) + 'px';
    img.onerror = function() { img.style.visibility = 'hidden'; };
    img.src = url;
    li.classList.add('kv-row-with-picture');
    li.insertBefore(img, li.firstChild);
  },

  // A <canvas> filling the view's element, its backing store at the device's pixels.
  kvweb_canvas_make__deps: ['$KV'],
  kvweb_canvas_make: function(id) {
    var el = KV.els[id];
    if (!el || KV.canvases[id]) return;
    var canvas = document.createElement('canvas');
    canvas.className = 'kv-canvas';
    el.insertBefore(canvas, el.firstChild);
    KV.canvases[id] = {canvas: canvas, ctx: null, scale: [1, 1], scratch: null, exact: null};
    KV.sizeCanvas(id);
  },

  // Starts a drawing pass over the rectangle (points): cleared, then clipped to it. Every
  // edge lands on the device pixel its point rounds to, so that rectangles drawn one by one
  // tile the canvas without a seam, and the picture's pixels stay sharp.
  kvweb_canvas_begin__deps: ['$KV'],
  kvweb_canvas_begin: function(id, x, y, w, h) {
    var c = KV.canvases[id];
    if (!c) return;
    var ctx = c.ctx, r = KV.device(c, x, y, w, h);
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(r[0], r[1], r[2], r[3]);
    ctx.clip();
    ctx.clearRect(r[0], r[1], r[2], r[3]);
  },

  kvweb_canvas_end__deps: ['$KV'],
  kvweb_canvas_end: function(id) {
    var c = KV.canvases[id];
    if (c) c.ctx.restore();
    // When the page first showed a picture, in milliseconds since its navigation began.
    if (Module['kelvaroFirstFrame'] === undefined) Module['kelvaroFirstFrame'] = performance.now();
  },

  kvweb_canvas_fill__deps: ['$KV'],
  kvweb_canvas_fill: function(id, color, x, y, w, h) {
    var c = KV.canvases[id];
    if (!c) return;
    var r = KV.device(c, x, y, w, h);
    c.ctx.fillStyle = KV.css(color);
    c.ctx.fillRect(r[0], r[1], r[2], r[3]);
  },

  // An image of iw x ih pixels (RGBA, not premultiplied, at `pixels`) into the rectangle
  // (points). Only this rectangle of the canvas is touched.
  kvweb_canvas_image__deps: ['$KV'],
  kvweb_canvas_image: function(id, pixels, iw, ih, x, y, w, h) {
    var c = KV.canvases[id];
    if (!c || iw <= 0 || ih <= 0) return;
    var r = KV.device(c, x, y, w, h);
    // Crisp at whole multiples, each pixel a block; filtered at any other scale, where blocks
    // of unequal sizes would show. A filtered image comes from a canvas of exactly its size, so
    // that the filter finds no stale pixels beyond its edges.
    var whole = r[2] % iw === 0 && r[3] % ih === 0;
    var source;
    if (whole) {
      if (!c.scratch || c.scratch.width < iw || c.scratch.height < ih) {
        c.scratch = document.createElement('canvas');
        c.scratch.width = Math.max(iw, c.scratch ? c.scratch.width : 0);
        c.scratch.height = Math.max(ih, c.scratch ? c.scratch.height : 0);
      }
      source = c.scratch;
    } else {
      if (!c.exact) c.exact = document.createElement('canvas');
      if (c.exact.width !== iw || c.exact.height !== ih) {
        c.exact.width = iw;
        c.exact.height = ih;
      }
      source = c.exact;
    }
    var data = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, pixels, iw * ih * 4), iw, ih);
    source.getContext('2d').putImageData(data, 0, 0);
    c.ctx.imageSmoothingEnabled = !whole;
    c.ctx.drawImage(source, 0, 0, iw, ih, r[0], r[1], r[2], r[3]);
  },

  // A screen slides up from the foot of the window.
  kvweb_el_slide_in__deps: ['$KV'],
  kvweb_el_slide_in: function(id) {
    var el = KV.els[id];
    if (!el || !el.animate) return;
    el.animate([{transform: 'translateY(100%)'}, {transform: 'translateY(0)'}],
               {duration: 250, easing: 'cubic-bezier(0.33, 1, 0.68, 1)'});
  },

  kvweb_page_origin: function() {
    return allocateUTF8(window.location.origin + '/');
  },

  // The canvas id of the page's link (/#<canvas id>), or an empty string.
  kvweb_page_hash: function() {
    var h = window.location.hash.replace(/^#/, '');
    var id = '';
    try { id = decodeURIComponent(h); } catch (e) { id = h; }
    return allocateUTF8(id);
  },

  kvweb_page_set_hash: function(text) {
    var id = UTF8ToString(text);
    var h = id ? '#' + encodeURIComponent(id).replace(/%40/g, '@') : '';
    if (window.location.hash !== h)
      history.replaceState(null, '', window.location.pathname + window.location.search + h);
  },

  // The clipboard API where the page may use it (a secure origin: localhost, https), else the
  // older copy command, which a page on a plain http address of the network still has while a
  // tap is being handled.
  kvweb_copy_text: function(text) {
    var t = UTF8ToString(text);
    var fallback = function() {
      var area = document.createElement('textarea');
      area.value = t;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try { document.execCommand('copy'); } catch (e) {}
      area.remove();
    };
    if (navigator.clipboard && window.isSecureContext)
      navigator.clipboard.writeText(t).catch(fallback);
    else
      fallback();
  },

  kvweb_screen_ratio__deps: ['$KV'],
  kvweb_screen_ratio: function() {
    return KV.ratio();
  },

  // The sizes as a row of buttons over the window ("2×"), with Cancel; a tap on one closes the
  // menu and answers with its size (0 for Cancel) while the tap is still being handled.
  kvweb_choose_size__deps: ['$KV'],
  kvweb_choose_size: function(scales, count) {
    var old = KV.root && KV.root.querySelector('.kv-size-menu');
    if (old) old.remove();
    if (!KV.root) return;
    var menu = document.createElement('div');
    menu.className = 'kv-size-menu';
    var answer = function(scale) {
      menu.remove();
      KV.send('kvweb_on_size_chosen', [scale]);
    };
    var add = function(title, scale) {
      var b = document.createElement('button');
      b.textContent = title;
      KV.onActivate(b, function() { answer(scale); });
      menu.appendChild(b);
    };
    for (var i = 0; i < count; ++i) {
      var k = HEAP32[(scales >> 2) + i];
      add(k + '\u00d7', k);
    }
    add('Cancel', 0);
    KV.root.appendChild(menu);
  },

  kvweb_download_png: function(pixels, width, height, name) {
    try {
      var canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      var bytes = new Uint8ClampedArray(HEAPU8.slice(pixels, pixels + width * height * 4).buffer);
      canvas.getContext('2d').putImageData(new ImageData(bytes, width, height), 0, 0);
      var a = document.createElement('a');
      a.href = canvas.toDataURL('image/png');
      a.download = UTF8ToString(name);
      document.body.appendChild(a);
      a.click();
      a.remove();
      return 1;
    } catch (e) {
      return 0;
    }
  },

  // A PNG file's bytes decoded by the browser in the background; its straight RGBA pixels (a
  // malloc'd block of width * height * 4 bytes, or 0 when the bytes are no picture) come back
  // through kvweb_on_png_decoded.
  kvweb_decode_png__deps: ['$KV'],
  kvweb_decode_png: function(id, png, length) {
    var blob = new Blob([HEAPU8.slice(png, png + length)], {type: 'image/png'});
    createImageBitmap(blob).then(function(bitmap) {
      var canvas = document.createElement('canvas');
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      var context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      var rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
      var p = _malloc(rgba.length);
      HEAPU8.set(rgba, p);
      KV.send('kvweb_on_png_decoded', [id, p, bitmap.width, bitmap.height]);
    }, function() {
      KV.send('kvweb_on_png_decoded', [id, 0, 0, 0]);
    });
  },

  // HTTP. The asynchronous request over fetch, its body read as it arrives: the reply's header,
  // then each piece of the body, then its end (or the failure) come back through
  // kvweb_on_fetch_*, never from inside this call. An exchange that brings no byte for
  // idleMs fails, as one that takes longer than timeoutMs does (0: no such limit).
  kvweb_fetch_start__deps: ['$KV'],
  kvweb_fetch_start: function(id, url, method, body, bodyLength, headers, timeoutMs, idleMs) {
    var controller = new AbortController();
    KV.fetches[id] = controller;
    var m = UTF8ToString(method);
    var init = {method: m, headers: KV.headers(UTF8ToString(headers)), signal: controller.signal,
                cache: 'no-store'};
    if (m !== 'GET' && m !== 'HEAD') init.body = HEAPU8.slice(body, body + bodyLength);
    var why = null;
    var stop = function(reason) {
      why = reason;
      controller.abort();
    };
    var timer = timeoutMs > 0 ? setTimeout(function() { stop('timed out'); }, timeoutMs) : 0;
    var idle = 0;
    var heard = function() {
      if (!(idleMs > 0)) return;
      clearTimeout(idle);
      idle = setTimeout(function() { stop('no byte for ' + idleMs + ' ms'); }, idleMs);
    };
    var live = function() { return KV.fetches[id] === controller; };
    var end = function() {
      delete KV.fetches[id];
      clearTimeout(timer);
      clearTimeout(idle);
    };
    heard();
    fetch(UTF8ToString(url), init).then(function(response) {
      if (!live()) return;
      heard();
      var fields = '';
      response.headers.forEach(function(value, name) { fields += name + ': ' + value + '\n'; });
      var f = allocateUTF8(fields);
      KV.send('kvweb_on_fetch_response', [id, response.status, f]);
      _free(f);
      var reader = response.body ? response.body.getReader() : null;
      var pump = function() {
        if (!reader) return Promise.resolve();
        return reader.read().then(function(piece) {
          if (!live()) {
            reader.cancel();
            return;
          }
          if (piece.done) return;
          heard();
          KV.send('kvweb_on_fetch_data', [id, KV.block(piece.value)]);
          return pump();
        });
      };
      return pump().then(function() {
        if (!live()) return;
        end();
        KV.send('kvweb_on_fetch_done', [id]);
      });
    }).catch(function(error) {
      if (!live()) return;
      end();
      KV.sendText('kvweb_on_fetch_failed', id, why || String(error && error.message || error));
    });
  },

  kvweb_fetch_cancel__deps: ['$KV'],
  kvweb_fetch_cancel: function(id) {
    var controller = KV.fetches[id];
    delete KV.fetches[id];
    if (controller) controller.abort();
  },

  // The browser's storage, each value one item under the prefix. Load gives every item of
  // the prefix as a block of (u32 length, key, u32 length, value) records.
  kvweb_storage_load__deps: ['$KV'],
  kvweb_storage_load: function(prefix) {
    var p = UTF8ToString(prefix), parts = [], total = 0;
    try {
      for (var i = 0; i < localStorage.length; ++i) {
        var key = localStorage.key(i);
        if (key === null || key.indexOf(p) !== 0) continue;
        var k = new TextEncoder().encode(key.slice(p.length));
        var v = KV.latin1ToBytes(localStorage.getItem(key) || '');
        parts.push(k, v);
        total += 8 + k.length + v.length;
      }
    } catch (e) {
      return 0;
    }
    var out = new Uint8Array(total), view = new DataView(out.buffer), at = 0;
    parts.forEach(function(part) {
      view.setUint32(at, part.length, true);
      out.set(part, at + 4);
      at += 4 + part.length;
    });
    return KV.block(out);
  },

  // Writes the records (as load gives them) all or nothing: on a failure (the quota, storage
  // switched off) every item written in this call gets its old value back. Returns 1 on
  // success, else 0.
  kvweb_storage_write__deps: ['$KV'],
  kvweb_storage_write: function(prefix, records, length) {
    var p = UTF8ToString(prefix), bytes = HEAPU8.subarray(records, records + length);
    var view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength), at = 0;
    var done = [];
    try {
      while (at + 4 <= length) {
        var kl = view.getUint32(at, true);
        var key = p + new TextDecoder().decode(bytes.subarray(at + 4, at + 4 + kl));
        at += 4 + kl;
        var vl = view.getUint32(at, true);
        var value = KV.bytesToLatin1(bytes.subarray(at + 4, at + 4 + vl));
        at += 4 + vl;
        done.push([key, localStorage.getItem(key)]);
        localStorage.setItem(key, value);
      }
    } catch (e) {
      try {
        done.forEach(function(old) {
          if (old[1] === null) localStorage.removeItem(old[0]);
          else localStorage.setItem(old[0], old[1]);
        });
      } catch (ignored) {}
      return 0;
    }
    return 1;
  },

  // A line of a scripted run's output: on the console, and kept for whoever drives the page.
  kvweb_print: function(text, error) {
    var line = UTF8ToString(text);
    (Module['kelvaroOutput'] = Module['kelvaroOutput'] || []).push(line);
    if (error) console.error(line); else console.log(line);
  },

  kvweb_script_ended: function(status) {
    var waiting = Module['kelvaroScriptEnded'];
    Module['kelvaroScriptEnded'] = null;
    if (waiting) waiting(status);
  }
});
