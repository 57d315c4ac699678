// A whole session through the real bridge against the simulator.
import { strict as assert } from 'assert';
import { test } from 'node:test';
import { BridgeError, BridgeEvent } from '../src';
import { ACCOUNT_ID, FRIEND_THREAD, startBridge, simulatorForFile, within } from './support';

const simulator = simulatorForFile();

test('a full session: new client, connect, send, receive, history, disconnect', { timeout: 90000 }, async () => {
  const bridge = startBridge();
  const seen: BridgeEvent[] = [];
  bridge.on('event', (e) => seen.push(e));
  try {
    assert.deepEqual(await bridge.isConnected(), { connected: false, e2eeConnected: false });
    await assert.rejects(bridge.connect(), (e: unknown) => e instanceof BridgeError && e.errorClass === 'BRIDGE_ERROR');

    assert.deepEqual(await bridge.newClient(simulator().config({ e2eeMemoryOnly: true })), { ready: true });
    const ready = bridge.waitForEvent('ready', 20000);
    const { user } = await bridge.connect();
    assert.equal(user.id, ACCOUNT_ID);
    await ready;
    assert.equal((await bridge.isConnected()).connected, true);

    const sent = await bridge.sendMessage({ threadId: FRIEND_THREAD, text: 'hello from node' });
    assert.equal(sent.confirmed, true);
    assert.match(sent.messageId, /^mid\./);

    // An inbound message arrives as a typed event, also through the iterator.
    const iter = bridge.events();
    const inbound = bridge.waitForEvent('message', 20000, (m) => m.text === 'hi from the friend');
    const [answer] = await simulator().command(`message ${FRIEND_THREAD} hi from the friend`);
    assert.match(answer, /^(pushed|queued) mid\./);
    const msg = await inbound;
    assert.equal(msg.threadId, FRIEND_THREAD);
    assert.notEqual(msg.senderId, ACCOUNT_ID);
    for await (const e of iter) {
      if (e.type === 'message' && e.data.text === 'hi from the friend') break;
    }

    await simulator().command(`seed ${FRIEND_THREAD} 30`);
    const history = await bridge.readThreadHistory({
      threadId: FRIEND_THREAD,
      sinceMs: Date.now() - 3 * 3600 * 1000,
      maxMessages: 100,
      maxPages: 3,
      timeoutMs: 10000,
      includeMessages: true,
    });
    assert.ok(history.coverage.pages >= 1);
    assert.ok(history.messages.length > 0);
    assert.ok(history.messages.every((m) => typeof m.id === 'string' && m.threadId === FRIEND_THREAD));

    assert.deepEqual(await bridge.disconnect(), {});
    assert.equal((await bridge.isConnected()).connected, false);
  } finally {
    const exit = await within(bridge.close(), 20000, 'bridge exit');
    assert.equal(exit.code, 0);
  }
  assert.ok(seen.some((e) => e.type === 'raw'));
});
