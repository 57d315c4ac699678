#!/usr/bin/env node
// Checks the protocol description against the bridge binary and the
// reference document:
//
//   check-protocol.js --schema-bin PATH [--doc docs/host-protocol.md] [--desc FILE]
//
// PATH is corvane-host-schema, which prints the binary's method table with
// the shapes of the records its handlers decode and answer. Fails when a
// method is missing on either side, or when a method the binary offers reads
// parameters (names, types, optional members) other than the description
// says, or answers results of another shape, or when an event's payload
// differs. Methods the binary does not offer yet are checked by name only. With
// --doc, the document's method sections and their parameter tables must
// match the description too.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');



function arg(name) {
  const i = process.argv.indexOf(name);
  return i === -1 ? undefined : process.argv[i + 1];
}

const desc = JSON.parse(fs.readFileSync(arg('--desc') || path.join(__dirname, '..', 'protocol', 'host-protocol.json'), 'utf8'));
const problems = [];

// The description's shape with records inlined, in the binary's form.
function resolve(type, seen) {
  if (typeof type === 'string') {
    if (['boolean', 'integer', 'unsigned', 'number', 'text', 'bytes', 'any', 'null'].includes(type)) return type;
    if (seen.includes(type)) return `<recursive ${type}>`;
    const rec = desc.records[type];
    return {
      object: rec.members.map((m) => ({ name: m.name, type: resolve(m.type, [...seen, type]), optional: !!m.optional })),
    };
  }
  if (type.list) return { list: resolve(type.list, seen) };
  if (type.map) return { map: resolve(type.map, seen) };
  if (type.nullable) return { nullable: resolve(type.nullable, seen) };
  if ('const' in type) return typeof type.const === 'boolean' ? 'boolean' : 'any';
  if (type.oneOf) return { oneOf: type.oneOf.map((t) => resolve(t, seen)) };
  return 'any';
}

// Compares two shapes; reports every difference with its path.
function compare(want, have, where) {
  const w = JSON.stringify(want);
  const h = JSON.stringify(have);
  if (w === h) return;
  if (typeof want === 'object' && typeof have === 'object' && want.object && have.object) {
    const wn = want.object.map((m) => m.name);
    const hn = have.object.map((m) => m.name);
    for (const n of wn) if (!hn.includes(n)) problems.push(`${where}: the binary has no member ${n}`);
    for (const n of hn) if (!wn.includes(n)) problems.push(`${where}: the binary has member ${n}, which the description lacks`);
    if (wn.join() === hn.join() || wn.every((n) => hn.includes(n))) {
      for (const m of want.object) {
        const hm = have.object.find((x) => x.name === m.name);
        if (!hm) continue;
        if (m.optional !== hm.optional) {
          problems.push(`${where}.${m.name}: optional is ${m.optional} in the description, ${hm.optional} in the binary`);
        }
        compare(m.type, hm.type, `${where}.${m.name}`);
      }
      if (wn.join() !== hn.join() && hn.every((n) => wn.includes(n))) {
        problems.push(`${where}: members in another order (description ${wn.join(',')}; binary ${hn.join(',')})`);
      }
    }
    return;
  }
  if (typeof want === 'object' && typeof have === 'object' && want && have && want.oneOf && have.oneOf) {
    if (want.oneOf.length !== have.oneOf.length) {
      problems.push(`${where}: ${want.oneOf.length} alternatives in the description, ${have.oneOf.length} in the binary`);
      return;
    }
    want.oneOf.forEach((w, i) => compare(w, have.oneOf[i], `${where}[${i}]`));
    return;
  }
  for (const k of ['list', 'map', 'nullable']) {
    if (typeof want === 'object' && typeof have === 'object' && k in want && k in have) {
      return compare(want[k], have[k], `${where}[${k}]`);
    }
  }
  problems.push(`${where}: ${w} in the description, ${h} in the binary`);
}

const bin = arg('--schema-bin');
if (!bin) {
  process.stderr.write('usage: check-protocol.js --schema-bin PATH [--doc FILE]\n');
  process.exit(2);
}
const schema = JSON.parse(execFileSync(bin, { encoding: 'utf8' }));
const described = new Map(desc.methods.map((m) => [m.name, m]));
const inBinary = new Map(schema.methods.map((m) => [m.name, m]));
for (const name of described.keys()) if (!inBinary.has(name)) problems.push(`${name}: described but not in the binary's method table`);
for (const name of inBinary.keys()) if (!described.has(name)) problems.push(`${name}: in the binary but not described`);
let checked = 0;
const unavailable = [];
for (const [name, have] of inBinary) {
  const m = described.get(name);
  if (!m) continue;
  if (!have.available) {
    unavailable.push(name);
    continue;
  }
  checked++;
  const want = m.params === null ? null : resolve(m.params, []);
  if (want === null || have.params === null) {
    if (want !== have.params) problems.push(`${name}: params ${JSON.stringify(want)} in the description, ${JSON.stringify(have.params)} in the binary`);
  } else {
    compare(want, have.params, `${name}.params`);
  }
  compare(resolve(m.result, []), have.result, `${name}.result`);
}

// Events: the payload record each type carries, as the binary writes it.
const describedEvents = new Map(desc.events.map((e) => [e.type, e]));
const binaryEvents = new Map((schema.events || []).map((e) => [e.type, e]));
for (const type of describedEvents.keys()) if (!binaryEvents.has(type)) problems.push(`event ${type}: described but the binary has no such event`);
for (const type of binaryEvents.keys()) if (!describedEvents.has(type)) problems.push(`event ${type}: the binary writes it but it is not described`);
for (const [type, have] of binaryEvents) {
  const e = describedEvents.get(type);
  if (e) compare(e.data === 'null' ? null : resolve(e.data, []), have.data, `event ${type}`);
}

const docPath = arg('--doc');
if (docPath) {
  // Each method is a "### `name`" section whose parameter table lists
  // "| `member` | type | ..." rows until the next heading.
  const doc = fs.readFileSync(docPath, 'utf8');
  const sections = new Map();
  let cur = null;
  let inParams = false;
  for (const line of doc.split('\n')) {
    const h = /^### `(\w+)`/.exec(line);
    if (h) {
      cur = { params: [], paramsNone: false };
      sections.set(h[1], cur);
      inParams = false;
      continue;
    }
    if (/^#/.test(line)) {
      cur = null;
      continue;
    }
    if (!cur) continue;
    if (/^Parameters: none/.test(line)) cur.paramsNone = true;
    if (/^Parameters/.test(line)) inParams = true;
    else if (/^(Result|Success|Fails|Example)/.test(line)) inParams = false;
    const row = /^\| `(\w+)` \|/.exec(line);
    if (inParams && row) cur.params.push(row[1]);
  }
  for (const m of desc.methods) {
    const s = sections.get(m.name);
    if (!s) {
      problems.push(`${docPath}: no section for ${m.name}`);
      continue;
    }
    const want = m.params === null ? [] : desc.records[m.params].members.map((x) => x.name);
    if (s.params.join() !== want.join()) {
      problems.push(`${docPath}: ${m.name} lists parameters [${s.params.join(', ')}], the description [${want.join(', ')}]`);
    }
    const have = inBinary.get(m.name);
    if (have && have.available && have.params && have.params.object) {
      const hn = have.params.object.map((x) => x.name);
      if (hn.join() !== s.params.join()) {
        problems.push(`${docPath}: ${m.name} lists parameters [${s.params.join(', ')}], the binary reads [${hn.join(', ')}]`);
      }
    }
  }
  for (const name of sections.keys()) if (!described.has(name)) problems.push(`${docPath}: section for unknown method ${name}`);
}

if (problems.length) {
  for (const p of problems) process.stderr.write(`check-protocol: ${p}\n`);
  process.exit(1);
}
process.stdout.write(
  `check-protocol: ${described.size} methods match; parameters checked for ${checked}; ${binaryEvents.size} events match` +
    (unavailable.length ? `; not offered by this binary yet (names only): ${unavailable.join(', ')}` : '') +
    '\n',
);
