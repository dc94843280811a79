// Contract of the reference daemon, checked from the outside: a real daemon
// process per test in its own data directory, spoken to with raw HTTP over
// TCP so the framing the desktop shell depends on is checked too.

import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {createHmac, randomBytes} from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import vm from 'node:vm';
import {afterEach, test} from 'node:test';

const kDaemonScript = fs.realpathSync(new URL('../../daemon/daemon.mjs', import.meta.url));
const kDefaultPort = 7440;
// How long the desktop shell waits for the port to close after a shutdown request.
const kPortCloseLimitMs = 5000;
const kStartLimitMs = 10000;

const cleanups = [];
afterEach(async () => {
  while (cleanups.length > 0) await cleanups.pop()();
});

function make_home() {
  const home = fs.mkdtempSync(`${os.tmpdir()}/korvel-daemon-test-`);
  cleanups.push(() => fs.rmSync(home, {recursive: true, force: true}));
  return home;
}

function unclaimed_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether this process could claim `port` under the name the other tests'
// picks respect; the claim goes with the process.
function claim_port(port) {
  return new Promise((resolve, reject) => {
    const claim = net.createServer();
    claim.on('error', (error) => (error.code === 'EADDRINUSE' ? resolve(false) : reject(error)));
    claim.listen(`\0korvel-test-port-${port}`, () => {
      claim.unref();
      resolve(true);
    });
  });
}

// The kernel may hand a just-closed port out again at once, so two tests run
// together could give one port to two daemons: each pick is claimed.
async function free_port() {
  for (;;) {
    const port = await unclaimed_port();
    if (await claim_port(port)) return port;
  }
}

// A FIFO at `file`, held open at both ends by the test with `content` waiting
// in it, as a program at the other end would leave it: a reader that took it
// for a file would take that content out. Returns a function that tells what
// is still waiting.
function fifo_holding(file, content) {
  execFileSync('mkfifo', [file]);
  const fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  cleanups.push(() => fs.closeSync(fd));
  fs.writeSync(fd, content);
  return () => {
    const chunks = [];
    const buffer = Buffer.alloc(4096);
    for (;;) {
      let n = 0;
      try {
        n = fs.readSync(fd, buffer);
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
      }
      if (n === 0) return Buffer.concat(chunks).toString('utf8');
      chunks.push(Buffer.from(buffer.subarray(0, n)));
    }
  };
}

// Tests that need root skip without it, but not under CI, which runs them as
// root: there the test runs, and fails, rather than drop out unseen.
const kNeedsRoot = process.platform === 'win32' ||
    (process.getuid() !== 0 && process.env.CI !== 'true' ? 'needs root' : false);

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts the daemon and resolves once it reports that it listens, or once it
// has exited (whichever comes first), with its output so far.
function start_daemon(home, env = {}) {
  const child = spawn(process.execPath, [kDaemonScript], {
    cwd: home,
    env: {...process.env, LOOMSTEAD_HOME: home, HOME: home, XDG_DATA_HOME: `${home}/xdg`, ...env},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const daemon = {child, stdout: '', stderr: '', exit_code: null, listening_port: null};
  daemon.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      daemon.exit_code = code ?? signal;
      resolve(daemon.exit_code);
    });
  });
  cleanups.push(async () => {
    if (daemon.exit_code === null) {
      child.kill('SIGKILL');
      await daemon.exited;
    }
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`daemon did not start:\n${daemon.stderr}`)),
                             kStartLimitMs);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      daemon.stdout += text;
      const match = /listening on 127\.0\.0\.1:(\d+) \(pid (\d+)\)/.exec(daemon.stdout);
      if (match && daemon.listening_port === null) {
        daemon.listening_port = Number(match[1]);
        assert.equal(Number(match[2]), child.pid);
        clearTimeout(timer);
        resolve(daemon);
      }
    });
    child.stderr.on('data', (text) => daemon.stderr += text);
    daemon.exited.then(async () => {
      clearTimeout(timer);
      resolve(daemon);
    });
  });
}

async function start_daemon_on_fresh_port(env = {}) {
  const home = make_home();
  const port = await free_port();
  fs.writeFileSync(`${home}/config.json`, JSON.stringify({port}));
  const daemon = await start_daemon(home, env);
  assert.equal(daemon.listening_port, port, daemon.stderr);
  return {home, port, daemon};
}

// One raw exchange shaped like the desktop shell's: the client never closes its
// side, so the answer only completes if the daemon closes the connection.
function exchange(port, method, target,
                  {headers = '', body = '', host = `127.0.0.1:${port}`} = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(5000, () => {
      socket.destroy();
      reject(new Error(`${method} ${target}: connection not closed by the daemon`));
    });
    socket.on('error', reject);
    socket.on('connect', () => {
      const host_line = host === null ? '' : `Host: ${host}\r\n`;
      socket.write(`${method} ${target} HTTP/1.1\r\n${host_line}${headers}` +
                   `Content-Length: ${Buffer.byteLength(body)}\r\n` +
                   `Connection: close\r\n\r\n${body}`);
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => {
      socket.destroy();
      resolve(parse_answer(Buffer.concat(chunks), `${method} ${target}`));
    });
  });
}

function parse_answer(raw, what) {
  const separator = raw.indexOf('\r\n\r\n');
  assert.ok(separator > 0, `${what}: no header block in ${JSON.stringify(raw.toString())}`);
  const head = raw.subarray(0, separator).toString('latin1');
  const [status_line, ...header_lines] = head.split('\r\n');
  const status_match = /^HTTP\/1\.1 (\d{3}) /.exec(status_line);
  assert.ok(status_match, `${what}: bad status line ${status_line}`);
  const headers = {};
  for (const line of header_lines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  const body = raw.subarray(separator + 4);
  assert.equal(headers['transfer-encoding'], undefined, `${what}: chunked answer`);
  assert.equal(headers['connection'], 'close', what);
  assert.equal(Number(headers['content-length']), body.length, `${what}: Content-Length`);
  return {status: Number(status_match[1]), headers, text: body.toString('utf8')};
}

function read_token(home) {
  return fs.readFileSync(`${home}/viewer-token`, 'utf8').trim();
}

function bearer(token) {
  return `Authorization: Bearer ${token}\r\n`;
}

function proof_for(token, nonce) {
  return createHmac('sha256', token).update(nonce).digest('hex');
}

async function port_is_closed(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', () => resolve(true));
  });
}

test('creates its token, writes daemon.pid and proves itself for the nonce text', async () => {
  const {home, port, daemon} = await start_daemon_on_fresh_port();

  const token_stat = fs.statSync(`${home}/viewer-token`);
  assert.equal(token_stat.mode & 0o777, 0o600);
  const token = read_token(home);
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal(fs.readFileSync(`${home}/daemon.pid`, 'utf8'), `${daemon.child.pid}\n`);

  const nonce = randomBytes(16).toString('hex');
  const answer = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
  assert.equal(answer.status, 200);
  assert.match(answer.headers['content-type'], /^application\/json/);
  assert.equal(JSON.parse(answer.text).proof, proof_for(token, nonce));

  // A rewritten token keys the next proof; surrounding Unicode white space
  // (U+0085 included, which String.trim keeps) is not part of it.
  const new_token = 'k'.repeat(40);
  fs.writeFileSync(`${home}/viewer-token`, `\u3000 ${new_token}\u0085\r\n`);
  const second = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
  assert.equal(JSON.parse(second.text).proof, proof_for(new_token, nonce));

  const cases = [
    {method: 'GET', target: '/healthz', status: 400},
    {method: 'GET', target: '/healthz?other=1', status: 400},
    {method: 'POST', target: `/healthz?nonce=${nonce}`, status: 405},
    {method: 'GET', target: '/api/login-code', status: 405},
    {method: 'GET', target: '/no-such-page', status: 404},
  ];
  for (const {method, target, status} of cases) {
    assert.equal((await exchange(port, method, target)).status, status, `${method} ${target}`);
  }
});

test('keeps an existing token and replaces one that is too short', async () => {
  for (const {content, kept} of [
           {content: `  ${'a1'.repeat(20)}\n`, kept: true},
           {content: `${'b'.repeat(31)}\n`, kept: false},
       ]) {
    const home = make_home();
    const port = await free_port();
    fs.writeFileSync(`${home}/config.json`, JSON.stringify({port}));
    fs.writeFileSync(`${home}/viewer-token`, content);
    const daemon = await start_daemon(home);
    assert.equal(daemon.listening_port, port, daemon.stderr);
    const token = read_token(home);
    if (kept) {
      assert.equal(fs.readFileSync(`${home}/viewer-token`, 'utf8'), content);
    } else {
      assert.match(token, /^[0-9a-f]{64}$/);
    }
    const nonce = randomBytes(16).toString('hex');
    const answer = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
    assert.equal(JSON.parse(answer.text).proof, proof_for(token, nonce), content);
  }
});

test('issues login codes only for the token and redeems each code once', async () => {
  const {home, port, daemon} = await start_daemon_on_fresh_port();
  const token = read_token(home);

  const refused = [
    '', bearer('0'.repeat(64)), bearer(`${token}x`), `Authorization: ${token}\r\n`,
  ];
  for (const headers of refused) {
    const answer = await exchange(port, 'POST', '/api/login-code', {headers});
    assert.equal(answer.status, 401, headers);
  }

  const issued = await exchange(port, 'POST', '/api/login-code', {headers: bearer(token)});
  assert.equal(issued.status, 200);
  const {code} = JSON.parse(issued.text);
  assert.equal(typeof code, 'string');
  assert.match(code, /^[A-Za-z0-9_-]{16,}$/);
  const again = await exchange(port, 'POST', '/api/login-code', {headers: bearer(token)});
  const other = JSON.parse(again.text);
  assert.notEqual(other.code, code);

  const redeem = (value) => exchange(port, 'POST', '/api/redeem', {
    headers: 'Content-Type: application/json\r\n',
    body: JSON.stringify({code: value}),
  });
  const first = await redeem(code);
  assert.equal(first.status, 200);
  // The session is the page's to send: nothing a browser would keep and send
  // by itself to other ports of 127.0.0.1.
  assert.equal(first.headers['set-cookie'], undefined);
  const {session} = JSON.parse(first.text);
  assert.match(session, /^[0-9a-f]{64}$/);
  assert.equal((await redeem(code)).status, 401);
  assert.equal((await redeem('not-a-code')).status, 401);

  const signed_in = async (headers) =>
    JSON.parse((await exchange(port, 'GET', '/api/session', {headers})).text).signed_in;
  assert.equal(await signed_in(`X-Korvel-Session: ${session}\r\n`), true);
  for (const headers of ['', `Cookie: korvel_session=${session}\r\n`,
                         `X-Korvel-Session: ${session}x\r\n`, bearer(session)]) {
    assert.equal(await signed_in(headers), false, headers);
  }

  const page = await exchange(port, 'GET', '/');
  assert.equal(page.status, 200);
  assert.match(page.text, /<title>Korvel viewer<\/title>/);

  // All of the output is in once the daemon has ended and its pipes closed.
  const closed = new Promise((resolve) => daemon.child.once('close', resolve));
  daemon.child.kill('SIGTERM');
  await closed;
  const sign_ins =
      daemon.stdout.split('\n').filter((line) => line === 'viewer signed in with login code');
  assert.equal(sign_ins.length, 1);
  const output = daemon.stdout + daemon.stderr;
  assert.ok(!output.includes(code) && !output.includes(token), 'a secret reached the output');
});

// The viewer page's own script, run under Node.js against the daemon: the
// page's fetches are the only ones that carry the session, so a tab that did
// not redeem the code is not signed in, while a reload of the same tab is.
test('the viewer page signs in with the code and keeps the session for its tab', async () => {
  const {home, port} = await start_daemon_on_fresh_port();
  const page = (await exchange(port, 'GET', '/')).text;
  const script = page.slice(page.lastIndexOf('<script>') + 8, page.lastIndexOf('</script>'));
  const open_tab = async (hash, storage) => {
    const status = {textContent: ''};
    const sent = [];
    const context = vm.createContext({
      document: {getElementById: () => status},
      location: {hash, pathname: '/', search: ''},
      history: {replaceState: () => {}},
      URLSearchParams,
      sessionStorage: {getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v)},
      fetch: (path, options = {}) => {
        sent.push({path, credentials: options.credentials});
        return fetch(`http://127.0.0.1:${port}${path}`, options);
      },
    });
    vm.runInContext(script, context);
    for (let i = 0; i < 100 && !/signed in/i.test(status.textContent); ++i) await sleep(20);
    // No request of the page lets the engine add credentials of its own.
    for (const request of sent) assert.equal(request.credentials, 'omit', request.path);
    return status.textContent;
  };

  const issued = await exchange(port, 'POST', '/api/login-code', {headers: bearer(read_token(home))});
  const tab = new Map();
  assert.equal(await open_tab(`#code=${JSON.parse(issued.text).code}`, tab), 'Signed in');
  assert.equal(await open_tab('', tab), 'Signed in');
  assert.equal(await open_tab('', new Map()), 'Not signed in');
});

// The benchmarks' timings: only a daemon asked for them serves a page that
// reports and takes the report, and the file gets the page's numbers only.
test('the viewer page reports its timings only to a daemon asked for them', async () => {
  const plain = await start_daemon_on_fresh_port();
  const report = JSON.stringify({painted: 1});
  const refused = await exchange(plain.port, 'POST', '/api/viewer-timings', {body: report});
  assert.equal(refused.status, 404);
  assert.match((await exchange(plain.port, 'GET', '/')).text, /kReportTimings = false;/);

  const timings_file = `${make_home()}/timings.jsonl`;
  const {home, port} = await start_daemon_on_fresh_port({KORVEL_VIEWER_TIMINGS: timings_file});
  const page = (await exchange(port, 'GET', '/')).text;
  const script = page.slice(page.lastIndexOf('<script>') + 8, page.lastIndexOf('</script>'));
  const issued = await exchange(port, 'POST', '/api/login-code', {headers: bearer(read_token(home))});
  const storage = new Map();
  let clock = 1_000;
  const context = vm.createContext({
    document: {getElementById: () => ({textContent: ''})},
    location: {hash: `#code=${JSON.parse(issued.text).code}`, pathname: '/', search: ''},
    history: {replaceState: () => {}},
    URLSearchParams,
    sessionStorage: {getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v)},
    fetch: (target, options) => fetch(`http://127.0.0.1:${port}${target}`, options),
    performance: {
      timeOrigin: 1_700_000_000_000,
      now: () => (clock += 10),
      getEntriesByType: () => [{requestStart: 5}],
    },
    requestAnimationFrame: (callback) => setTimeout(callback, 1),
  });
  vm.runInContext(script, context);
  for (let i = 0; i < 100 && !fs.existsSync(timings_file); ++i) await sleep(20);
  const lines = fs.readFileSync(timings_file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines.length, 1);
  const [line] = lines;
  assert.equal(line.signed_in, true);
  assert.equal(line.requested, 1_700_000_000_005);
  assert.ok(line.requested < line.script && line.script < line.redeemed &&
            line.redeemed < line.shown && line.shown < line.painted, JSON.stringify(line));

  // Whatever else a page sends stays out of the file.
  const sent = await exchange(port, 'POST', '/api/viewer-timings',
                              {body: JSON.stringify({painted: 7, script: 'x', code: 'secret'})});
  assert.equal(sent.status, 200);
  assert.equal((await exchange(port, 'POST', '/api/viewer-timings', {body: 'no json'})).status, 400);
  const last = fs.readFileSync(timings_file, 'utf8').trim().split('\n').at(-1);
  assert.deepEqual(JSON.parse(last), {signed_in: false, painted: 7});
});

test('shutdown request and SIGTERM close the port and end the daemon', async () => {
  for (const how of ['request', 'SIGTERM']) {
    const {home, port, daemon} = await start_daemon_on_fresh_port();
    const token = read_token(home);

    if (how === 'request') {
      const refused =
          await exchange(port, 'POST', '/api/shutdown', {headers: bearer('f'.repeat(64))});
      assert.equal(refused.status, 401);
      assert.equal(await port_is_closed(port), false);
      const answer = await exchange(port, 'POST', '/api/shutdown', {headers: bearer(token)});
      assert.equal(answer.status, 200);
      assert.deepEqual(JSON.parse(answer.text), {ok: true});
    } else {
      daemon.child.kill('SIGTERM');
    }

    const deadline = Date.now() + kPortCloseLimitMs;
    while (!(await port_is_closed(port))) {
      assert.ok(Date.now() < deadline, `${how}: port still open after ${kPortCloseLimitMs} ms`);
      await sleep(50);
    }
    assert.equal(await daemon.exited, 0, how);
    assert.equal(fs.existsSync(`${home}/daemon.pid`), false, how);
    assert.equal(read_token(home), token, how);
  }
});

test('a second daemon on a taken port exits and leaves the files alone', async () => {
  const {home, port, daemon} = await start_daemon_on_fresh_port();
  const token_before = fs.readFileSync(`${home}/viewer-token`, 'utf8');
  const pid_before = fs.readFileSync(`${home}/daemon.pid`, 'utf8');

  // Same data directory, and a fresh one that merely names the same port.
  const other_home = make_home();
  fs.writeFileSync(`${other_home}/config.json`, JSON.stringify({port}));
  for (const second_home of [home, other_home]) {
    const second = await start_daemon(second_home);
    assert.equal(await second.exited, 1);
    assert.ok(second.stderr.includes(
                  `korvel daemon: port ${port} is already in use; another daemon may be running`),
              second.stderr);
  }
  assert.equal(fs.readFileSync(`${home}/viewer-token`, 'utf8'), token_before);
  assert.equal(fs.readFileSync(`${home}/daemon.pid`, 'utf8'), pid_before);
  assert.deepEqual(fs.readdirSync(other_home), ['config.json']);

  const nonce = randomBytes(16).toString('hex');
  const answer = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
  assert.equal(JSON.parse(answer.text).proof, proof_for(token_before.trim(), nonce));
  assert.equal(daemon.exit_code, null);
});

test('derives its port from config.json like the desktop shell', async () => {
  // Hold the default port (or find it held) so a daemon that falls back to it
  // reports the port and exits instead of taking a port the test did not pick.
  const blocker = net.createServer();
  await new Promise((resolve) => {
    blocker.once('error', resolve);
    blocker.listen(kDefaultPort, '127.0.0.1', resolve);
  });
  cleanups.push(() => new Promise((resolve) => blocker.close(() => resolve())));

  const port = await free_port();
  const cases = [
    {config: `{"port": ${port}}`, expected: port},
    {config: `\uFEFF\uFEFF{"port": ${port}}`, expected: port},
    {config: `{"name": "x", "nested": {"port": 1}, "port": ${port}}`, expected: port},
    {config: `{"\\u0070ort": ${port}}`, expected: port},
    {config: `{"port": "${port}"}`, expected: kDefaultPort},
    {config: `{"port": ${port}.0}`, expected: kDefaultPort},
    {config: `{"port": ${port}e0}`, expected: kDefaultPort},
    {config: `{"port": 1e3}`, expected: kDefaultPort},
    {config: `{"port": -${port}}`, expected: kDefaultPort},
    {config: `{"port": 0}`, expected: kDefaultPort},
    {config: `{"port": 70000}`, expected: kDefaultPort},
    {config: `[{"port": ${port}}]`, expected: kDefaultPort},
    {config: `{"port": ${port}} x`, expected: kDefaultPort},
    {config: `{"Port": ${port}}`, expected: kDefaultPort},
    // What the shell's reader refuses must give the default port here too.
    {config: `{"port": ${port}, "x": "\\ud83d\\ude00"}`, expected: port},
    {config: `{"port": ${port}, "x": "\\ud800"}`, expected: kDefaultPort},
    {config: `{"port": ${port}, "x": ["\\udc00"]}`, expected: kDefaultPort},
    {config: `{"port": ${port}, "\\ud800": 1}`, expected: kDefaultPort},
    {config: `{"port": ${port}, "x": 1e400}`, expected: kDefaultPort},
    // A FIFO is not read at all, not even what waits in it (a read could
    // wait for a writer for ever).
    {config: `{"port": ${port}}`, fifo: true, expected: kDefaultPort},
  ];
  for (const {config, expected, fifo = false} of cases) {
    const home = make_home();
    let waiting = null;
    if (fifo) {
      waiting = fifo_holding(`${home}/config.json`, config);
    } else {
      fs.writeFileSync(`${home}/config.json`, config);
    }
    const daemon = await start_daemon(home);
    let used = daemon.listening_port;
    if (used === null) {
      used = Number(/port (\d+) is already in use/.exec(daemon.stderr)?.[1]);
    } else {
      daemon.child.kill('SIGTERM');
      await daemon.exited;
    }
    assert.equal(used, expected, JSON.stringify(config));
    const left = fifo ? waiting() : fs.readFileSync(`${home}/config.json`, 'utf8');
    assert.equal(left, config, JSON.stringify(config));
  }
});

test('accepts a bearer token with non-ASCII characters byte for byte', async () => {
  const home = make_home();
  const port = await free_port();
  fs.writeFileSync(`${home}/config.json`, JSON.stringify({port}));
  const token = `schlüssel-ключ-鍵-${'7'.repeat(24)}`;
  fs.writeFileSync(`${home}/viewer-token`, `${token}\n`, {mode: 0o600});
  const daemon = await start_daemon(home);
  assert.equal(daemon.listening_port, port, daemon.stderr);

  const nonce = randomBytes(16).toString('hex');
  const probe = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
  assert.equal(JSON.parse(probe.text).proof, proof_for(token, nonce));
  // The same characters sent as Latin-1 bytes are another token.
  const latin1 = Buffer.from(token, 'utf8').toString('latin1');
  const cases = [
    {path: '/api/login-code', token: latin1, status: 401},
    {path: '/api/login-code', token, status: 200},
    {path: '/api/shutdown', token, status: 200},
  ];
  for (const c of cases) {
    const answer = await exchange(port, 'POST', c.path, {headers: bearer(c.token)});
    assert.equal(answer.status, c.status, `${c.path} ${c.token}`);
  }
  assert.equal(await daemon.exited, 0);
});

test('answers only requests addressed to its own host and port', async () => {
  const {home, port} = await start_daemon_on_fresh_port();
  const token = read_token(home);
  const nonce = randomBytes(16).toString('hex');
  const cases = [
    {host: `127.0.0.1:${port}`, status: 200},
    {host: `localhost:${port}`, status: 200},
    {host: `LOCALHOST:${port}`, status: 200},
    {host: 'rebound.example', status: 421},
    {host: `rebound.example:${port}`, status: 421},
    {host: `127.0.0.1:${port + 1}`, status: 421},
    {host: '127.0.0.1', status: 421},
    {host: null, status: 421},
  ];
  for (const {host, status} of cases) {
    for (const [method, target] of [['GET', `/healthz?nonce=${nonce}`], ['GET', '/'],
                                    ['POST', '/api/login-code']]) {
      const answer = await exchange(port, method, target, {host, headers: bearer(token)});
      assert.equal(answer.status, status, `${host} ${method} ${target}`);
      if (status !== 200) assert.ok(!answer.text.includes('proof'), answer.text);
    }
  }
});

test('keeps its data directory and token private', {skip: process.platform === 'win32'},
     async () => {
  // A data directory and a token that other users can read are narrowed.
  const home = make_home();
  fs.chmodSync(home, 0o755);
  const port = await free_port();
  fs.writeFileSync(`${home}/config.json`, JSON.stringify({port}));
  fs.writeFileSync(`${home}/viewer-token`, `${'e'.repeat(64)}\n`, {mode: 0o644});
  fs.chmodSync(`${home}/viewer-token`, 0o644);
  const daemon = await start_daemon(home);
  assert.equal(daemon.listening_port, port, daemon.stderr);
  const nonce = randomBytes(16).toString('hex');
  const answer = await exchange(port, 'GET', `/healthz?nonce=${nonce}`);
  assert.equal(JSON.parse(answer.text).proof, proof_for('e'.repeat(64), nonce));
  assert.equal(fs.statSync(home).mode & 0o777, 0o700);
  assert.equal(fs.statSync(`${home}/viewer-token`).mode & 0o777, 0o600);

  // A FIFO in place of the token is replaced, not read: the token waiting in
  // it is neither taken out nor used.
  const fifo_home = make_home();
  const fifo_port = await free_port();
  fs.writeFileSync(`${fifo_home}/config.json`, JSON.stringify({port: fifo_port}));
  const fifo_token = `${'f'.repeat(64)}\n`;
  const waiting = fifo_holding(`${fifo_home}/viewer-token`, fifo_token);
  const fifo_daemon = await start_daemon(fifo_home);
  assert.equal(fifo_daemon.listening_port, fifo_port, fifo_daemon.stderr);
  assert.equal(waiting(), fifo_token);
  assert.ok(fs.statSync(`${fifo_home}/viewer-token`).isFile());
  assert.match(read_token(fifo_home), /^[0-9a-f]{64}$/);
  assert.notEqual(read_token(fifo_home), fifo_token.trim());
});

test('refuses a data directory that belongs to another user',
     {skip: kNeedsRoot}, async () => {
  assert.equal(process.getuid(), 0, 'needs root, and CI runs as root');
  const home = make_home();
  const port = await free_port();
  fs.writeFileSync(`${home}/config.json`, JSON.stringify({port}));
  fs.chownSync(home, 65534, 65534);
  const daemon = await start_daemon(home);
  assert.equal(daemon.listening_port, null);
  assert.equal(await daemon.exited, 1);
  assert.match(daemon.stderr, /belongs to another user \(uid 65534\)/);
  assert.deepEqual(fs.readdirSync(home), ['config.json']);
});
