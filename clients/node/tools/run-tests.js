#!/usr/bin/env node
// Runs the compiled tests (dist/test/*.test.js) with Node's test runner, one
// file after another, and exits with its status.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

// ctest compiles into the build tree and says where.
const dir = path.join(process.env.CORVANE_NODE_DIST || path.join(__dirname, '..', 'dist'), 'test');
const only = process.argv.slice(2);
const files = fs
  .readdirSync(dir)
  .filter((f) => f.endsWith('.test.js'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => path.join(dir, f));
if (files.length === 0) {
  process.stderr.write('run-tests: no compiled tests; run npm run build first\n');
  process.exit(1);
}
const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
