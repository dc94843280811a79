// The boot page's own script, taken from frontend/index.html and run under
// Node.js with a stand-in document and bridge: on its way to the viewer, a
// navigation the window refuses leaves "Connecting…" for the failed state
// with Retry; the same event at any other moment changes nothing.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

const page = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');
const script = page.slice(page.lastIndexOf('<script>') + 8, page.lastIndexOf('</script>'));

function element(focus) {
  const listeners = {};
  return {
    textContent: '',
    style: {display: ''},
    addEventListener: (type, listener) => { listeners[type] = listener; },
    click: () => listeners.click(),
    focus,
  };
}

// The page after its load event, with the bridge answering `answer` and
// carrying `hint`.
function load_page(answer, hint) {
  const shown = {focused: []};
  const elements = {};
  for (const id of ['status', 'spinner', 'retry', 'hint']) {
    elements[id] = element(() => shown.focused.push(id));
  }
  const listeners = {};
  const visits = [];
  const global = {
    document: {getElementById: (id) => elements[id]},
    korvel: {invoke: () => answer(), hint},
    // Only a replacing step counts: one that stays in the history would let
    // the viewer walk back to the boot page.
    location: {replace: (url) => { visits.push(url); }, set href(url) { visits.push(`kept ${url}`); }},
    addEventListener: (type, listener) => { (listeners[type] ??= []).push(listener); },
    Promise,
  };
  global.window = global;
  vm.runInContext(script, vm.createContext(global));
  for (const listener of listeners.load) listener();
  return Object.assign(shown, {
    elements,
    visits,
    refuse: () => (listeners['korvel-navigation-refused'] ?? []).forEach((l) => l()),
  });
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a refused step to the viewer shows the failed state with Retry', async () => {
  const url = 'http://127.0.0.1:7440/#code=abc';
  const shown = load_page(() => Promise.resolve(url));
  await settle();
  assert.equal(shown.elements.status.textContent, 'Connecting…');
  assert.deepEqual(shown.visits, [url]);
  shown.refuse();
  assert.equal(shown.elements.status.textContent, "Couldn't reach the Korvel daemon.");
  assert.equal(shown.elements.retry.style.display, 'inline-block');
  assert.equal(shown.elements.hint.style.display, 'block');
  assert.equal(shown.elements.spinner.style.display, 'none');

  // Retry starts again and goes on to the viewer.
  shown.elements.retry.click();
  await settle();
  assert.equal(shown.elements.status.textContent, 'Connecting…');
  assert.deepEqual(shown.visits, [url, url]);
});

test('the event changes nothing while the page is starting', async () => {
  let answer;
  const shown = load_page(() => new Promise((resolve) => { answer = resolve; }));
  shown.refuse();
  assert.equal(shown.elements.status.textContent, 'Starting Korvel…');
  assert.equal(shown.elements.retry.style.display, 'none');
  answer('http://127.0.0.1:7440/');
  await settle();
  assert.equal(shown.elements.status.textContent, 'Connecting…');
});

test('the failed state moves the focus to Retry and shows the host\'s hint as text', async () => {
  const hint = "The Korvel daemon didn't start. Check ~/<b>odd</b> home/Loomstead/daemon.log.";
  const shown = load_page(() => Promise.reject(new Error('The Korvel daemon did not start.')),
                          hint);
  assert.deepEqual(shown.focused, []);
  await settle();
  assert.equal(shown.elements.status.textContent, "Couldn't reach the Korvel daemon.");
  assert.deepEqual(shown.focused, ['retry']);
  assert.equal(shown.elements.hint.textContent, hint);
  assert.equal(shown.elements.hint.innerHTML, undefined);
});

test('without a hint from the host the page keeps its own', async () => {
  for (const hint of [undefined, '', 42]) {
    const shown = load_page(() => Promise.reject(new Error('no')), hint);
    await settle();
    assert.equal(shown.elements.hint.textContent, '', String(hint));
  }
});
