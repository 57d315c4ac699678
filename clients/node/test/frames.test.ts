// What the host sends: lines the bridge would refuse are refused here,
// before a byte is written, and the bridge's queue is never overrun.
import { strict as assert } from 'assert';
import { test } from 'node:test';
import { BridgeClient, ClientError, MAX_IN_FLIGHT, MethodName } from '../src';
import { FRIEND_THREAD, startBridge, simulatorForFile, within } from './support';

const simulator = simulatorForFile();

function sentLines(bridge: BridgeClient): string[] {
  const lines: string[] = [];
  (bridge as unknown as { opts: { trace: (d: string, l: string) => void } }).opts.trace = (d, l) => {
    if (d === 'send') lines.push(l);
  };
  return lines;
}

test('oversized and malformed requests are refused before they are sent', { timeout: 60000 }, async () => {
  const bridge = startBridge();
  const problems: unknown[] = [];
  bridge.on('protocolProblem', (p) => problems.push(p));
  const sent = sentLines(bridge);
  try {
    await bridge.newClient(simulator().config());
    const before = sent.length;
    const refusals: Array<[string, () => Promise<unknown>, string]> = [
      // The bridge takes at most 4 MiB a request (16 MiB a line).
      ['4 MiB text', () => bridge.sendMessage({ threadId: FRIEND_THREAD, text: 'x'.repeat(4 * 1024 * 1024) }), 'FRAME_TOO_LARGE'],
      ['17 MiB image', () => bridge.sendImage({ threadId: FRIEND_THREAD, data: new Uint8Array(17 << 20), filename: 'a.png', caption: '' }), 'FRAME_TOO_LARGE'],
      ['text for an integer', () => bridge.sendMessage({ threadId: '5' as unknown as number, text: 'x' }), 'INVALID_PARAMS'],
      ['fraction for an integer', () => bridge.sendMessage({ threadId: 5.5, text: 'x' }), 'INVALID_PARAMS'],
      ['NaN', () => bridge.markRead({ threadId: NaN, watermarkTs: 0 }), 'INVALID_PARAMS'],
      ['unsafe integer number', () => bridge.markRead({ threadId: 2 ** 60, watermarkTs: 0 }), 'INVALID_PARAMS'],
      ['integer beyond 64 bits', () => bridge.markRead({ threadId: 2n ** 63n, watermarkTs: 0 }), 'INVALID_PARAMS'],
      ['unknown member', () => bridge.sendMessage({ threadId: 5, text: 'x', threadID: 5 } as never), 'INVALID_PARAMS'],
      ['missing params', () => bridge.sendMessage(undefined as never), 'INVALID_PARAMS'],
      ['params where none are read', () => bridge.call('connect', {} as never), 'INVALID_PARAMS'],
      ['lone surrogate', () => bridge.sendMessage({ threadId: 5, text: 'a\uD800b' }), 'INVALID_PARAMS'],
      ['bytes not Base64', () => bridge.sendImage({ threadId: 5, data: 'not base64!', filename: 'a', caption: '' }), 'INVALID_PARAMS'],
      ['a function', () => bridge.sendMessage({ threadId: 5, text: (() => 'x') as never }), 'INVALID_PARAMS'],
      ['trace id in capitals', () => bridge.isConnected({ traceId: 'ABCDEF0123456789ABCDEF0123456789' }), 'INVALID_PARAMS'],
      ['unknown method', () => bridge.call('Connect' as MethodName, undefined as never), 'UNKNOWN_METHOD'],
    ];
    for (const [what, call, code] of refusals) {
      await assert.rejects(call(), (e: unknown) => e instanceof ClientError && e.code === code, what);
    }
    assert.equal(sent.length, before, 'nothing was written for a refused call');

    // 64-bit values travel exactly; a well-formed trace id goes along.
    await bridge.markRead({ threadId: 2n ** 62n, watermarkTs: 1 }, { traceId: '0123456789abcdef0123456789abcdef' }).catch(() => undefined);
    assert.match(sent[sent.length - 1], /"threadId":4611686018427387904,"watermarkTs":1\}/);
    assert.match(sent[sent.length - 1], /"traceId":"0123456789abcdef0123456789abcdef"/);
    assert.deepEqual(problems, [], 'the bridge refused no frame');
  } finally {
    await within(bridge.close(), 20000, 'exit');
  }
});

test('never more requests in flight than the bridge queues', { timeout: 60000 }, async () => {
  const bridge = startBridge({ maxQueuedCalls: 100 });
  let unanswered = 0;
  let most = 0;
  (bridge as unknown as { opts: { trace: (d: string, l: string) => void } }).opts.trace = (d, l) => {
    if (d === 'send') most = Math.max(most, ++unanswered);
    else if (/^\{"id":\d+,"ok"/.test(l)) unanswered--;
  };
  try {
    await bridge.newClient(simulator().config());
    const ready = bridge.waitForEvent('ready', 20000);
    await bridge.connect();
    await ready;
    // Sends take a round trip to the simulator each, so the queue fills.
    const calls = Array.from({ length: 40 }, (_, i) => bridge.sendMessage({ threadId: FRIEND_THREAD, text: `burst ${i}` }));
    // 8 sends in flight, 32 waiting; 68 more fill the 100 places.
    const over = Array.from({ length: 68 }, () => bridge.isConnected());
    await assert.rejects(bridge.isConnected(), (e: unknown) => e instanceof ClientError && e.code === 'QUEUE_FULL');
    const results = await within(Promise.all([...calls, ...over]), 45000, 'burst');
    assert.ok(results.slice(0, 40).every((r) => (r as { confirmed: boolean }).confirmed));
    assert.ok(most <= MAX_IN_FLIGHT, `at most ${MAX_IN_FLIGHT} unanswered, saw ${most}`);
    assert.equal(most, MAX_IN_FLIGHT);
  } finally {
    await within(bridge.close(), 20000, 'exit');
  }
});

test('close answers queued requests, then the bridge exits 0', { timeout: 60000 }, async () => {
  const bridge = startBridge();
  await bridge.newClient(simulator().config());
  // More calls than the bridge queues: the ones waiting here still go out.
  const calls = [...Array.from({ length: 20 }, () => bridge.isConnected()), bridge.disconnect()];
  const exit = await within(bridge.close(), 20000, 'exit');
  assert.equal(exit.code, 0);
  // Sent before close: answered. After close: refused without sending.
  for (const c of calls) await c;
  await assert.rejects(bridge.isConnected(), (e: unknown) => e instanceof ClientError && e.code === 'CLOSED');
});
