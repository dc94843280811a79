// The page script the WebView2 window adds to every document, as Korvel
// handed it to the recording stand-in, run in a document of its own with a
// stand-in `window` and `chrome.webview`: each answer settles its own call
// of its own document, a refusal rejects, the host's word on a refused
// navigation reaches the page, and frames and other origins get no bridge.
//   node --test bridge_script.test.mjs   (KORVEL_BRIDGE_SCRIPT: the script)
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';
import {webcrypto} from 'node:crypto';

const kAppOrigin = 'https://app.korvel.desktop';
const script = readFileSync(process.env.KORVEL_BRIDGE_SCRIPT, 'utf8');

// One document: the script runs in it at creation, as WebView2 runs it.
function open_document({origin = kAppOrigin, frame = false} = {}) {
  const listeners = [];
  const posted = [];
  const events = [];
  // Every map the script keeps, to see what it still holds on to.
  const maps = [];
  const global = {
    Map: class extends Map {
      constructor(...args) {
        super(...args);
        maps.push(this);
      }
    },
    location: {origin},
    crypto: webcrypto,
    chrome: {
      webview: {
        addEventListener: (type, listener) => listeners.push({type, listener}),
        postMessage: (message) => posted.push(structuredClone(message)),
      },
    },
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    dispatchEvent: (event) => events.push(event.type),
  };
  global.window = global;
  global.top = frame ? {} : global;
  vm.runInContext(script, vm.createContext(global));
  return {
    window: global,
    posted,
    events,
    listeners,
    maps,
    // The host's message, as the channel delivers it.
    deliver(data) {
      for (const {type, listener} of listeners) if (type === 'message') listener({data});
    },
  };
}

// The state of a promise once everything queued has run.
async function settled(promise) {
  const pending = Symbol('pending');
  const result = await Promise.race([
    promise.then((value) => ({value}), (error) => ({error: error.message})),
    new Promise((resolve) => setImmediate(() => resolve(pending))),
  ]);
  return result === pending ? 'pending' : result;
}

test('each answer settles the call of its own id and document', async () => {
  const page = open_document();
  const first = page.window.korvel.invoke('ensure_daemon_and_url');
  const second = page.window.korvel.invoke('other', {x: 1});
  assert.equal(page.posted.length, 2);
  const [a, b] = page.posted;
  assert.deepEqual([a.id, a.name, a.args], [1, 'ensure_daemon_and_url', null]);
  assert.deepEqual([b.id, b.name, b.args], [2, 'other', {x: 1}]);
  assert.match(a.doc, /^[0-9a-f]{32}$/);
  assert.equal(b.doc, a.doc);

  const cases = [
    // [reply, which call it may settle]
    [{id: 1, doc: 'f'.repeat(32), ok: true, value: 'another document'}, null],
    [{id: 1, ok: true, value: 'no document'}, null],
    [{id: 3, doc: a.doc, ok: true, value: 'no such call'}, null],
    [{id: 2, doc: a.doc, ok: false, value: 'unknown command: other'}, 'second'],
    [{id: 1, doc: a.doc, ok: true, value: 'http://127.0.0.1:7440/#code=x'}, 'first'],
  ];
  const calls = {first, second};
  const seen = {first: 'pending', second: 'pending'};
  for (const [reply, settles] of cases) {
    page.deliver(reply);
    for (const name of Object.keys(calls)) {
      const now = await settled(calls[name]);
      if (name === settles) {
        assert.notEqual(now, 'pending', JSON.stringify(reply));
      } else {
        assert.deepEqual(now, seen[name], `${name} after ${JSON.stringify(reply)}`);
      }
      seen[name] = now;
    }
  }
  assert.deepEqual(seen.first, {value: 'http://127.0.0.1:7440/#code=x'});
  assert.deepEqual(seen.second, {error: 'unknown command: other'});

  // An answer comes once: a settled call is forgotten, so that a second
  // answer for it finds nothing to settle (and a long-lived page keeps no
  // record of every call it made), and it changes nothing.
  assert.ok(page.maps.length > 0 && page.maps.every((map) => map.size === 0),
            `still held: ${page.maps.map((map) => [...map.keys()])}`);
  page.deliver({id: 1, doc: a.doc, ok: false, value: 'late'});
  assert.deepEqual(await settled(first), {value: 'http://127.0.0.1:7440/#code=x'});
});

test('an answer meant for an earlier document is dropped by the next one', async () => {
  const earlier = open_document();
  earlier.window.korvel.invoke('ensure_daemon_and_url');
  const now = open_document();
  const call = now.window.korvel.invoke('ensure_daemon_and_url');
  // Both documents' first call has id 1; only the value tells them apart.
  assert.equal(now.posted[0].id, earlier.posted[0].id);
  assert.notEqual(now.posted[0].doc, earlier.posted[0].doc);
  now.deliver({id: 1, doc: earlier.posted[0].doc, ok: false, value: 'failed'});
  assert.equal(await settled(call), 'pending');
  now.deliver({id: 1, doc: now.posted[0].doc, ok: true, value: 'http://127.0.0.1:7440/'});
  assert.deepEqual(await settled(call), {value: 'http://127.0.0.1:7440/'});
});

test("the host's refusal of a navigation becomes the page's event", () => {
  const page = open_document();
  page.deliver({event: 'navigation-refused'});
  assert.deepEqual(page.events, ['korvel-navigation-refused']);
});

test('frames and other origins get no bridge', () => {
  const cases = [
    {origin: kAppOrigin, frame: true},
    {origin: 'http://127.0.0.1:7440'},
    {origin: 'https://app.korvel.desktop.example.com'},
    {origin: 'https://example.com'},
    {origin: 'null'},
  ];
  for (const c of cases) {
    const page = open_document(c);
    assert.equal(page.window.korvel, undefined, JSON.stringify(c));
    assert.equal(page.listeners.length, 0, JSON.stringify(c));
  }
  // The app's own top-level document does get it, and cannot have it replaced.
  const page = open_document();
  const bridge = page.window.korvel;
  assert.equal(typeof bridge.invoke, 'function');
  assert.equal(Reflect.set(page.window, 'korvel', {invoke: () => 'replaced'}), false);
  assert.equal(page.window.korvel, bridge);
});
