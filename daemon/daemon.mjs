// Korvel reference session daemon.
//
// Listens on 127.0.0.1 at the port named by config.json in the data directory,
// proves its identity with the shared viewer token, hands out one-time login
// codes and serves the viewer page. Node.js built-ins only; runs on Node 18+.

import {createHash, createHmac, randomBytes, timingSafeEqual} from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const kDefaultPort = 7440;
const kLoginCodeLifetimeMs = 60_000;
const kMinTokenBytes = 32;
const kMaxRequestBodyBytes = 4096;
const kShutdownGraceMs = 1500;
// The viewer's session travels in this header, never in a cookie: a browser
// sends cookies for 127.0.0.1 to every port there, where another user's
// server could take the session; it sends this header only when the
// viewer's own script adds it (another origin would need a CORS grant, which
// the daemon never gives).
const kSessionHeader = 'x-korvel-session';
// Set by the benchmarks: a file to which the viewer page's timings are
// appended, one JSON line per page load. Unset, the page reports nothing
// and the daemon has no such endpoint.
const kViewerTimingsFile = process.env.KORVEL_VIEWER_TIMINGS || null;
const kViewerTimingNames = ['requested', 'script', 'redeemed', 'shown', 'painted'];

// ---------------------------------------------------------------------------
// Data directory and state files

function resolve_data_dir() {
  const explicit = process.env.LOOMSTEAD_HOME;
  if (explicit) return path.resolve(explicit);
  if (process.platform === 'win32' && process.env.LOCALAPPDATA) {
    return path.join(process.env.LOCALAPPDATA, 'Loomstead');
  }
  const xdg = process.env.XDG_DATA_HOME;
  if (xdg && path.isAbsolute(xdg)) return path.join(xdg, 'Loomstead');
  return path.join(os.homedir(), '.local', 'share', 'Loomstead');
}

const data_dir = resolve_data_dir();
const config_path = path.join(data_dir, 'config.json');
const token_path = path.join(data_dir, 'viewer-token');
const pid_path = path.join(data_dir, 'daemon.pid');

// Opening a FIFO for reading would wait for a writer; with this flag it does
// not, and the check below refuses it before any read.
const kOpenForReading = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0);

// Decodes strictly: a file that is not valid UTF-8, or that is not a regular
// file at all, is treated like a missing one, exactly as the desktop shell
// treats it.
function read_utf8_file(file) {
  let fd = null;
  try {
    fd = fs.openSync(file, kOpenForReading);
    if (!fs.fstatSync(fd).isFile()) return null;
    return new TextDecoder('utf-8', {fatal: true, ignoreBOM: true}).decode(fs.readFileSync(fd));
  } catch {
    return null;
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
}

// The shell's JSON reader refuses a document that holds a lone surrogate
// escape ("\ud800") or a number too large for a double, where JSON.parse
// accepts both; such a config.json must give the shell's default port here
// too, or the two would look for each other on different ports.
function parses_like_the_shell(document) {
  const pending = [document];
  while (pending.length > 0) {
    const value = pending.pop();
    if (typeof value === 'number' && !Number.isFinite(value)) return false;
    if (typeof value === 'string' && !is_well_formed(value)) return false;
    if (value !== null && typeof value === 'object') {
      for (const [key, member] of Object.entries(value)) {
        if (!is_well_formed(key)) return false;
        pending.push(member);
      }
    }
  }
  return true;
}

function is_well_formed(text) {
  if (typeof text.isWellFormed === 'function') return text.isWellFormed();
  return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);
}

// Skips one JSON value starting at `i` in text already known to be valid JSON,
// returning the index just past it.
function skip_json_value(text, i) {
  let depth = 0;
  for (; i < text.length; ++i) {
    const c = text[i];
    if (c === '"') {
      for (++i; text[i] !== '"'; ++i) {
        if (text[i] === '\\') ++i;
      }
      if (depth === 0) return i + 1;
    } else if (c === '{' || c === '[') {
      ++depth;
    } else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      if (--depth === 0) return i + 1;
    } else if (c === ',' && depth === 0) {
      return i;
    }
  }
  return i;
}

// The raw source text of each top-level member of a JSON object, keyed by the
// unescaped member name (a later duplicate wins, as in JSON.parse).
function raw_top_level_members(text) {
  const members = new Map();
  const kBlank = /[ \t\n\r]/;
  let i = text.indexOf('{') + 1;
  for (;;) {
    while (kBlank.test(text[i]) || text[i] === ',') ++i;
    if (text[i] !== '"') break;
    const key_end = skip_json_value(text, i);
    const key = JSON.parse(text.slice(i, key_end));
    i = text.indexOf(':', key_end) + 1;
    while (kBlank.test(text[i])) ++i;
    const value_end = skip_json_value(text, i);
    members.set(key, text.slice(i, value_end).trim());
    i = value_end;
  }
  return members;
}

// Must derive the very port the desktop shell derives, or the shell would probe
// an empty port: only a plain unsigned integer literal in range counts.
function read_daemon_port() {
  const text = read_utf8_file(config_path);
  if (text === null) return kDefaultPort;
  const json = text.replace(/^\uFEFF+/, '');
  let parsed;
  try {
    parsed = JSON.parse(json);
  } catch {
    return kDefaultPort;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed) ||
      !parses_like_the_shell(parsed)) {
    return kDefaultPort;
  }
  if (typeof parsed.port !== 'number') return kDefaultPort;
  const raw = raw_top_level_members(json).get('port');
  if (raw === undefined || !/^[0-9]+$/.test(raw)) return kDefaultPort;
  const port = Number(raw);
  return port >= 1 && port <= 65535 ? port : kDefaultPort;
}

// Unicode White_Space, which is what the desktop shell trims; String.trim()
// differs (it strips U+FEFF and keeps U+0085).
const kWhiteSpace =
    '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const kTrimPattern = new RegExp(`^[${kWhiteSpace}]+|[${kWhiteSpace}]+$`, 'g');

function read_viewer_token() {
  const text = read_utf8_file(token_path);
  if (text === null) return null;
  const token = text.replace(kTrimPattern, '');
  return Buffer.byteLength(token, 'utf8') >= kMinTokenBytes ? token : null;
}

// Written whole or not at all, so a reader never sees half a file.
function write_file_atomically(file, content, mode) {
  const temp = `${file}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.writeFileSync(temp, content, {mode, flag: 'wx'});
    fs.renameSync(temp, file);
  } catch (error) {
    fs.rmSync(temp, {force: true});
    throw error;
  }
}

// Only the user may read the token: a file that other users can read (made by
// hand, or copied in) is narrowed to 0600 before the daemon relies on it.
function keep_token_private() {
  if (process.platform === 'win32') return;
  try {
    const {mode} = fs.statSync(token_path);
    if ((mode & 0o077) === 0) return;
    fs.chmodSync(token_path, 0o600);
    console.log(`korvel daemon: viewer-token was readable by other users; now 0600`);
  } catch {
    // Gone meanwhile: the next read replaces it.
  }
}

// The token the daemon keys proofs with; a missing or unusable file is
// replaced so the shell and the daemon always agree on one.
function ensure_viewer_token() {
  const existing = read_viewer_token();
  if (existing !== null) {
    keep_token_private();
    return existing;
  }
  write_file_atomically(token_path, randomBytes(32).toString('hex') + '\n', 0o600);
  return read_viewer_token();
}

function remove_pid_file_if_ours() {
  const text = read_utf8_file(pid_path);
  if (text !== null && text.trim() === String(process.pid)) {
    fs.rmSync(pid_path, {force: true});
  }
}

// ---------------------------------------------------------------------------
// Login codes and viewer sessions

// code -> expiry on the monotonic clock
const login_codes = new Map();
const viewer_sessions = new Set();

function monotonic_ms() {
  return performance.now();
}

function issue_login_code() {
  const now = monotonic_ms();
  for (const [code, expiry] of login_codes) {
    if (expiry <= now) login_codes.delete(code);
  }
  const code = randomBytes(16).toString('hex');
  login_codes.set(code, now + kLoginCodeLifetimeMs);
  return code;
}

function redeem_login_code(code) {
  if (typeof code !== 'string' || !login_codes.has(code)) return false;
  const expiry = login_codes.get(code);
  login_codes.delete(code);
  return monotonic_ms() < expiry;
}

// Hashing first keeps the comparison constant-time even when lengths differ.
function same_secret(a, b) {
  const digest = (bytes) => createHash('sha256').update(bytes).digest();
  return timingSafeEqual(digest(a), digest(b));
}

// Node hands header values over decoded as Latin-1, one character per byte;
// encoding back the same way gives the bytes the shell sent, which are the
// token's UTF-8 bytes, so a token with non-ASCII characters matches too.
function has_bearer_token(req) {
  const token = ensure_viewer_token();
  const header = req.headers.authorization;
  if (token === null || typeof header !== 'string') return false;
  const match = /^Bearer (.+)$/s.exec(header);
  return match !== null &&
         same_secret(Buffer.from(match[1], 'latin1'), Buffer.from(token, 'utf8'));
}

function session_of(req) {
  const session = req.headers[kSessionHeader];
  return typeof session === 'string' && viewer_sessions.has(session) ? session : null;
}

// ---------------------------------------------------------------------------
// HTTP

// The desktop shell reads each answer until the connection closes and ignores
// headers, so every answer carries a length and closes its connection.
function send(res, status, body, content_type, extra_headers = {}) {
  const payload = Buffer.from(body, 'utf8');
  res.writeHead(status, {
    'Content-Type': content_type,
    'Content-Length': payload.length,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Connection': 'close',
    ...extra_headers,
  });
  res.end(payload);
}

function send_json(res, status, value, extra_headers) {
  send(res, status, JSON.stringify(value), 'application/json', extra_headers);
}

function read_body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= kMaxRequestBodyBytes) chunks.push(chunk);
    });
    req.on('end', () => resolve(size <= kMaxRequestBodyBytes ? Buffer.concat(chunks) : null));
    req.on('error', () => resolve(null));
  });
}

// The proof is computed over the nonce exactly as it appears in the request
// target, since that is the text the prober signs on its side.
function raw_query_param(target, name) {
  const query_start = target.indexOf('?');
  if (query_start < 0) return null;
  for (const pair of target.slice(query_start + 1).split('&')) {
    const eq = pair.indexOf('=');
    if (eq >= 0 && pair.slice(0, eq) === name) return pair.slice(eq + 1);
  }
  return null;
}

function handle_healthz(req, res) {
  const nonce = raw_query_param(req.url, 'nonce');
  if (!nonce) return send_json(res, 400, {error: 'missing nonce'});
  const token = ensure_viewer_token();
  const proof = createHmac('sha256', Buffer.from(token, 'utf8'))
                    .update(Buffer.from(nonce, 'utf8'))
                    .digest('hex');
  send_json(res, 200, {proof, pid: process.pid});
}

function handle_login_code(req, res) {
  if (!has_bearer_token(req)) return send_json(res, 401, {error: 'unauthorized'});
  send_json(res, 200, {code: issue_login_code()});
}

async function handle_redeem(req, res) {
  const body = await read_body(req);
  let code = null;
  try {
    code = JSON.parse(body.toString('utf8')).code;
  } catch {
    // An unreadable body is simply not a valid code.
  }
  if (!redeem_login_code(code)) {
    return send_json(res, 401, {error: 'invalid or expired login code'});
  }
  const session = randomBytes(32).toString('hex');
  viewer_sessions.add(session);
  console.log('viewer signed in with login code');
  send_json(res, 200, {ok: true, session});
}

function handle_session(req, res) {
  send_json(res, 200, {signed_in: session_of(req) !== null});
}

function handle_shutdown(req, res) {
  if (!has_bearer_token(req)) return send_json(res, 401, {error: 'unauthorized'});
  send_json(res, 200, {ok: true});
  res.on('finish', () => shut_down('shutdown requested'));
}

function handle_viewer_page(req, res) {
  send(res, 200, kViewerPage, 'text/html; charset=utf-8', {
    'Content-Security-Policy':
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    'Referrer-Policy': 'no-referrer',
  });
}

// Keeps only the page's numbers (wall-clock milliseconds) and whether it
// signed in, so the file holds nothing else a page could send.
async function handle_viewer_timings(req, res) {
  const body = await read_body(req);
  let report = null;
  try {
    report = JSON.parse(body.toString('utf8'));
  } catch {
    // Not a report.
  }
  if (report === null || typeof report !== 'object') {
    return send_json(res, 400, {error: 'not a timing report'});
  }
  const line = {signed_in: report.signed_in === true};
  for (const name of kViewerTimingNames) {
    if (Number.isFinite(report[name])) line[name] = report[name];
  }
  fs.appendFileSync(kViewerTimingsFile, JSON.stringify(line) + '\n');
  send_json(res, 200, {ok: true});
}

const routes = new Map([
  ['/', {GET: handle_viewer_page}],
  ['/healthz', {GET: handle_healthz}],
  ['/api/login-code', {POST: handle_login_code}],
  ['/api/shutdown', {POST: handle_shutdown}],
  ['/api/redeem', {POST: handle_redeem}],
  ['/api/session', {GET: handle_session}],
]);
if (kViewerTimingsFile) routes.set('/api/viewer-timings', {POST: handle_viewer_timings});

// Only the names the shell and the viewer use for this very port. A web page
// that has rebound its own host name to 127.0.0.1 sends that name, so its
// requests never reach the API.
function is_own_host(host) {
  if (typeof host !== 'string') return false;
  const name = host.toLowerCase();
  return name === `127.0.0.1:${listening_port}` || name === `localhost:${listening_port}`;
}

async function handle_request(req, res) {
  if (!is_own_host(req.headers.host)) return send_json(res, 421, {error: 'unknown host'});
  const query_start = req.url.indexOf('?');
  const pathname = query_start < 0 ? req.url : req.url.slice(0, query_start);
  const route = routes.get(pathname);
  if (!route) return send_json(res, 404, {error: 'not found'});
  const handler = route[req.method];
  if (!handler) {
    return send_json(res, 405, {error: 'method not allowed'},
                     {Allow: Object.keys(route).join(', ')});
  }
  await handler(req, res);
}

const kViewerPage = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvel viewer</title>
<style>
  body { margin: 0; padding: 2rem; background: #10161b; color: #d6e1e8;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  h1 { font-size: 1.4rem; margin: 0 0 0.5rem; }
  #status { opacity: 0.8; }
  section { margin-top: 2rem; padding: 1rem; border: 1px solid #2a3640; border-radius: 6px; }
  h2 { font-size: 1rem; margin: 0 0 0.5rem; }
</style>
</head>
<body>
<h1>Korvel viewer</h1>
<p id="status">Signing in…</p>
<section id="sessions">
  <h2>Sessions</h2>
  <p>No sessions yet.</p>
</section>
<script>
(async () => {
  // When the daemon asks for them: wall-clock milliseconds of the page's
  // steps, the last one two frames after the sign-in state was shown (the
  // first frame paints it, the second begins once that one is on screen).
  const kReportTimings = ${kViewerTimingsFile !== null};
  const wall_ms = () => performance.timeOrigin + performance.now();
  const timings = kReportTimings ? {script: wall_ms()} : null;
  const status = document.getElementById('status');
  const code = new URLSearchParams(location.hash.slice(1)).get('code');
  // The code is single-use; keep it out of the address bar and the history.
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  // The session is this tab's: kept for a reload, sent only by this script.
  const kSessionKey = 'korvel-session';
  let signed_in = false;
  try {
    if (code) {
      const answer = await fetch('/api/redeem', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({code}),
        credentials: 'omit',
      });
      if (answer.ok) sessionStorage.setItem(kSessionKey, (await answer.json()).session);
      if (timings) timings.redeemed = wall_ms();
    }
    const session = sessionStorage.getItem(kSessionKey);
    if (session) {
      const answer = await fetch('/api/session', {
        headers: {'X-Korvel-Session': session},
        credentials: 'omit',
      });
      signed_in = answer.ok && (await answer.json()).signed_in === true;
    }
  } catch {
    signed_in = false;
  }
  status.textContent = signed_in ? 'Signed in' : 'Not signed in';
  if (timings) {
    timings.shown = wall_ms();
    timings.signed_in = signed_in;
    const navigation = performance.getEntriesByType('navigation')[0];
    if (navigation) timings.requested = performance.timeOrigin + navigation.requestStart;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      timings.painted = wall_ms();
      fetch('/api/viewer-timings', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(timings),
        credentials: 'omit',
      });
    }));
  }
})();
</script>
</body>
</html>
`;

// ---------------------------------------------------------------------------
// Lifecycle

const sockets = new Set();
let server = null;
let listening_port = null;
let stopping = false;

// The data directory holds the viewer token, so it is the user's alone: one
// of another user's is not used at all, and one of ours that others can
// enter is narrowed to 0700.
function check_data_dir() {
  if (process.platform === 'win32') return;
  const info = fs.statSync(data_dir);
  if (!info.isDirectory()) {
    console.error(`korvel daemon: ${data_dir} is not a directory`);
    process.exit(1);
  }
  if (info.uid !== process.getuid()) {
    console.error(`korvel daemon: not using data directory ${data_dir}: ` +
                  `it belongs to another user (uid ${info.uid})`);
    process.exit(1);
  }
  if ((info.mode & 0o077) !== 0) {
    fs.chmodSync(data_dir, 0o700);
    console.log(`korvel daemon: data directory ${data_dir} was open to other users; now 0700`);
  }
}

function shut_down(reason) {
  if (stopping) return;
  stopping = true;
  console.log(`korvel daemon stopping (${reason})`);
  remove_pid_file_if_ours();
  // Stop accepting at once so the port is free for the next daemon; the
  // remaining connections get a short grace before they are cut.
  server.close(() => process.exit(0));
  if (typeof server.closeIdleConnections === 'function') server.closeIdleConnections();
  setTimeout(() => {
    for (const socket of sockets) socket.destroy();
    process.exit(0);
  }, kShutdownGraceMs).unref();
}

function start() {
  try {
    fs.mkdirSync(data_dir, {recursive: true, mode: 0o700});
  } catch (error) {
    console.error(`korvel daemon: cannot create data directory ${data_dir}: ${error.message}`);
    process.exit(1);
  }
  try {
    check_data_dir();
  } catch (error) {
    console.error(`korvel daemon: cannot inspect data directory ${data_dir}: ${error.message}`);
    process.exit(1);
  }
  const port = read_daemon_port();
  listening_port = port;

  // A request without a Host line is refused by our own check below, with an
  // answer framed like every other.
  server = http.createServer({requireHostHeader: false}, (req, res) => {
    handle_request(req, res).catch((error) => {
      console.error(`korvel daemon: request failed: ${error.message}`);
      if (!res.headersSent) send_json(res, 500, {error: 'internal error'});
      else res.destroy();
    });
  });
  server.requestTimeout = 10_000;
  server.headersTimeout = 10_000;
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  // Node's own answer to a malformed request has no Content-Length.
  server.on('clientError', (error, socket) => {
    if (error.code === 'ECONNRESET' || !socket.writable) return socket.destroy();
    const status = error.code === 'HPE_HEADER_OVERFLOW' ? '431 Request Header Fields Too Large'
                                                         : '400 Bad Request';
    socket.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  });

  server.on('error', (error) => {
    if (error.code === 'EADDRINUSE') {
      console.error(
          `korvel daemon: port ${port} is already in use; another daemon may be running`);
    } else {
      console.error(`korvel daemon: cannot listen on 127.0.0.1:${port}: ${error.message}`);
    }
    process.exit(1);
  });

  // The state files are written only once the port is ours, so a daemon that
  // loses the race for the port leaves the running one's files alone.
  server.listen({port, host: '127.0.0.1', exclusive: true}, () => {
    try {
      ensure_viewer_token();
      write_file_atomically(pid_path, `${process.pid}\n`, 0o644);
    } catch (error) {
      console.error(`korvel daemon: cannot write state files in ${data_dir}: ${error.message}`);
      process.exit(1);
    }
    process.on('exit', remove_pid_file_if_ours);
    process.on('SIGTERM', () => shut_down('SIGTERM'));
    process.on('SIGINT', () => shut_down('SIGINT'));
    console.log(`korvel daemon listening on 127.0.0.1:${port} (pid ${process.pid})`);
  });
}

start();
