// Preloaded into the reference daemon by the benchmark (node -r): appends one
// line per request, "<wall-clock seconds> <method> <path>", to the file named
// by KORVEL_BENCH_REQUEST_LOG, so a start can be broken down by what reached
// the daemon when. The daemon itself is not changed.
'use strict';
const fs = require('fs');
const http = require('http');

const out = process.env.KORVEL_BENCH_REQUEST_LOG;
if (out) {
  const emit = http.Server.prototype.emit;
  http.Server.prototype.emit = function (event, request, ...rest) {
    if (event === 'request') {
      const seconds = (performance.timeOrigin + performance.now()) / 1000;
      const path = request.url.split('?')[0];
      fs.appendFileSync(out, `${seconds.toFixed(4)} ${request.method} ${path}\n`);
    }
    return emit.call(this, event, request, ...rest);
  };
}
