// The client's parts on their own: JSON with 64-bit integers, bounded
// lines, the file store, parameter shapes, and event back pressure.
import { strict as assert } from 'assert';
import * as fs from 'fs';
import * as path from 'path';
import { test } from 'node:test';
import { BridgeClient, FileDeviceStore, parseJson, parseLogLine } from '../src';
import { LineSplitter } from '../src/lines';
import { decodeShaped, encodeShaped } from '../src/shapes';
import { KIT, tempDir, within } from './support';

test('integers beyond 2^53 come back exact', () => {
  const v = parseJson('{"a":9007199254740993,"b":-9223372036854775808,"c":12,"d":1.5e300,"e":"12345678901234567890"}') as Record<string, unknown>;
  assert.equal(v.a, 9007199254740993n);
  assert.equal(v.b, -9223372036854775808n);
  assert.equal(v.c, 12);
  assert.equal(v.d, 1.5e300);
  assert.equal(v.e, '12345678901234567890');
  for (const bad of ['{"a":1}x', '{"a":01234567890123456}', '[1,]', '{"a":12345678901234567', '"\\u12"']) {
    assert.throws(() => parseJson(bad), SyntaxError, bad);
  }
  assert.throws(() => parseJson('['.repeat(100000) + '12345678901234567' + ']'.repeat(100000)), SyntaxError);
  const proto = parseJson('{"__proto__":{"x":1},"n":12345678901234567}') as Record<string, unknown>;
  assert.equal(({} as Record<string, unknown>).x, undefined);
  assert.deepEqual(Object.keys(proto), ['__proto__', 'n']);
});

test('lines are bounded, the newline counted, and reading goes on after an oversized one', () => {
  const lines: string[] = [];
  let over = 0;
  const s = new LineSplitter(8, (l) => lines.push(l), () => over++);
  s.push(Buffer.from('1234567\n12345678'));
  s.push(Buffer.from('9\nab'));
  s.push(Buffer.from('c\n\ndef'));
  s.end();
  assert.deepEqual(lines, ['1234567', 'abc', '', 'def']);
  assert.equal(over, 1);
  // UTF-8 split across chunks stays intact.
  const utf: string[] = [];
  const u = new LineSplitter(100, (l) => utf.push(l), () => undefined);
  const bytes = Buffer.from('h\u00e9llo \u{1F600}\n');
  for (const b of bytes) u.push(Buffer.from([b]));
  assert.deepEqual(utf, ['h\u00e9llo \u{1F600}']);
});

test('log lines become records', () => {
  const r = parseLogLine('{"level":"warn","err_class":"BRIDGE_ERROR","rpc":"connect","message":"rpc failed"}');
  assert.equal(r.level, 'warn');
  assert.equal(r.message, 'rpc failed');
  assert.deepEqual(r.fields, { err_class: 'BRIDGE_ERROR', rpc: 'connect' });
  assert.deepEqual(parseLogLine('terminate called'), { level: '', message: 'terminate called', fields: {}, raw: 'terminate called' });
});

test('the file store replaces atomically, keeps 0600, and refuses a sequence going back', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'd.json');
  const store = new FileDeviceStore(file);
  assert.equal(await store.load(), null);
  await store.save('{"a":1}', 1n);
  await store.save('{"a":2}', 2n);
  await assert.rejects(store.save('{"a":0}', 2n), /does not follow/);
  assert.deepEqual(await new FileDeviceStore(file).load(), { deviceData: '{"a":2}', seq: 2n });
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(fs.readdirSync(dir), ['d.json']);
  // A fresh store knows the stored sequence, loaded or not.
  await assert.rejects(new FileDeviceStore(file).save('x', 1n), /does not follow/);
  const again = new FileDeviceStore(file);
  await again.load();
  await assert.rejects(again.save('x', 1n), /does not follow/);
  // Saves made at once land in order.
  const burst = new FileDeviceStore(path.join(dir, 'burst.json'));
  await Promise.all([1n, 2n, 3n, 4n].map((n) => burst.save(`{"n":${n}}`, n)));
  assert.deepEqual(await new FileDeviceStore(path.join(dir, 'burst.json')).load(), { deviceData: '{"n":4}', seq: 4n });
  fs.rmSync(path.join(dir, 'burst.json'));
  // A directory that cannot be written fails the save and keeps the old state.
  fs.chmodSync(dir, 0o500);
  try {
    if (process.getuid && process.getuid() !== 0) {
      await assert.rejects(again.save('x', 3n));
      assert.deepEqual(await new FileDeviceStore(file).load(), { deviceData: '{"a":2}', seq: 2n });
    }
  } finally {
    fs.chmodSync(dir, 0o700);
  }
  fs.writeFileSync(file, 'not json');
  await assert.rejects(new FileDeviceStore(file).load());
});

test('parameters are encoded by their shapes, bytes both ways', () => {
  assert.equal(
    encodeShaped({ threadId: 5n, data: new Uint8Array([1, 2, 3]), filename: 'a<b>', caption: '' }, 'SendImageOptions', 'params'),
    '{"threadId":5,"data":"AQID","filename":"a<b>","caption":""}',
  );
  assert.equal(encodeShaped({ url: 'u', extra: undefined } as never, 'DownloadMediaParams', 'p'), '{"url":"u"}');
  assert.throws(() => encodeShaped({ cookies: { a: 1 } }, 'ClientConfig', 'params'), /params\.cookies\.a: expected text/);
  const r = decodeShaped({ ok: true, declaredBytes: null, observedBytes: 3, data: 'AQID' }, 'BoundedMediaResult') as { data: Buffer };
  assert.ok(Buffer.isBuffer(r.data));
  assert.deepEqual([...r.data], [1, 2, 3]);
});

test('an event iterator that falls behind pauses the bridge instead of buffering', { timeout: 30000 }, async () => {
  const total = 20000;
  const client = BridgeClient.start({
    bridgePath: process.execPath,
    args: [path.join(KIT, 'test', 'fake-bridge.js'), String(total)],
    eventBufferSize: 50,
  });
  const blocked = new Promise<number>((resolve) =>
    client.on('log', (r) => {
      if (r.message === 'blocked') resolve(r.fields.written as number);
    }),
  );
  let delivered = 0;
  client.on('event', () => delivered++);
  const it = client.events();
  const written = await within(blocked, 10000, 'the fake bridge blocks');
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(written < total, 'the bridge had to wait');
  assert.ok(delivered < total / 2, `output paused after ${delivered} events`);
  // Draining the iterator lets everything through, in order.
  let next = 0;
  for await (const e of it) {
    assert.equal(e.type, 'typing');
    if (e.type === 'typing') assert.equal(e.data.threadId, next);
    next++;
    if (next === total) break;
  }
  assert.deepEqual(await client.isConnected(), { connected: false, e2eeConnected: false });
  assert.equal((await within(client.close(), 10000, 'exit')).code, 0);
});
